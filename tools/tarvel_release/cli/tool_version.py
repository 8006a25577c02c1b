"""The project's version, as the tools report it with --version.

It has one source, res/version.h, which also gives the stub's version
resource: in a checkout it sits beside tools/, and the install puts a copy
at the same place relative to the installed tools.
"""
import argparse
import os
import re

from . import locations

VERSION_HEADER = os.path.join(locations.ROOT, "res", "version.h")
_VERSION_DEFINE = re.compile(r'^#define STUB_VERSION_TEXT "([^"]+)"$', re.MULTILINE)


class VersionUnknown(Exception):
    pass


def project_version(header=VERSION_HEADER):
    try:
        with open(header, encoding="utf-8") as source:
            match = _VERSION_DEFINE.search(source.read())
    except OSError as error:
        raise VersionUnknown(f"cannot read the version from {header}: {error.strerror}") from None
    if match is None:
        raise VersionUnknown(f"{header} defines no STUB_VERSION_TEXT")
    return match.group(1)


class _PrintVersion(argparse.Action):
    """--version: the version, read only when asked for."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            version = project_version()
        except VersionUnknown as error:
            parser.exit(1, f"{parser.prog}: {error}\n")
        parser.write_out(f"{parser.prog} {version}\n")
        parser.exit(0)


def add_version_option(parser):
    parser.add_argument("--version", action=_PrintVersion,
                        help="print the project's version and exit")
