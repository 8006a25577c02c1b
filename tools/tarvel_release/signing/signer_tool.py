"""The osslsigncode on this machine: where it is, its version and the
options it knows, read from what it prints (`--version`, and the usage that
`-h` prints), not assumed from a version number.

The tools work with every osslsigncode from 2.5 on (Debian 12's own; the
machines that build carry newer ones from backports). Versions differ in
what they accept: 2.5 reads `-readpass FILE` as a file name only, and its
verify knows no `-ignore-cdp` or `-ignore-crl` (it never fetches a
revocation list), where newer ones fetch lists named in a certificate unless
told not to. Callers ask knows() and choose. Everything the tools use works
from 2.5 on; an older one is refused in one line naming both versions.
"""
import functools
import re
import subprocess
from dataclasses import dataclass
from typing import FrozenSet, Tuple

from ..cli import children
from ..cli import host_tools

NAME = "osslsigncode"
OLDEST = (2, 5)
# Saying its version or its usage takes a working osslsigncode milliseconds.
ASK_SECONDS = 30.0
VERSION_LINE = re.compile(r"^osslsigncode (\d+)\.(\d+)", re.MULTILINE)
USAGE_OPTION = re.compile(r"(?<![\w-])-[A-Za-z][\w-]*")


class SignerUnusable(Exception):
    """This osslsigncode cannot be used: too old, or it does not answer."""


def version_text(version):
    return ".".join(str(part) for part in version)


@dataclass(frozen=True)
class SignerTool:
    path: str
    version: Tuple[int, int]
    options: FrozenSet[str]

    def knows(self, option):
        return option in self.options


def _printed(path, option):
    try:
        return children.run([path, option], text=True, errors="replace",
                            timeout=ASK_SECONDS).stdout
    except subprocess.TimeoutExpired:
        raise SignerUnusable(f"{path} {option} did not answer within {ASK_SECONDS:g} s") \
            from None


@functools.lru_cache(maxsize=None)
def _read(path):
    printed = _printed(path, "--version")
    found = VERSION_LINE.search(printed)
    if found is None:
        # One that does not say (a wrapper, say) is used as the oldest is.
        return SignerTool(path, OLDEST, frozenset())
    version = (int(found.group(1)), int(found.group(2)))
    if version < OLDEST:
        raise SignerUnusable(f"osslsigncode {version_text(version)} ({path}) is too old: the "
                           f"tools need {version_text(OLDEST)} or newer (Debian 12's)")
    usage = _printed(path, "-h")
    return SignerTool(path, version, frozenset(USAGE_OPTION.findall(usage)))


def find(purpose) -> SignerTool:
    """The osslsigncode on PATH; ToolMissing or SignerUnusable with the reason."""
    return _read(host_tools.require(NAME, purpose))
