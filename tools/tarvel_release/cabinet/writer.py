"""The cabinet writer (tarvel-cab): where it is, and running it for pack.

The tools find it relative to their own real path: host/bin/tarvel-cab beside
tools/ when installed, build/host/bin/tarvel-cab in a checkout. $TARVEL_CAB
names another (a build tree elsewhere).
"""
import os
import signal
import subprocess
import sys
from contextlib import contextmanager

from ..cli import children
from ..cli import locations
from ..cli import source_date
from ..cli import temporaries
from ..cli import terminal_text

# The date stored for the setup program when SOURCE_DATE_EPOCH is unset:
# 1980-01-01T00:00:00Z, the first date a cabinet can hold, so an installer's
# bytes never depend on when its setup program was built or copied.
DEFAULT_SOURCE_DATE_EPOCH = "315532800"
DEFAULT_SETUP_METHOD = "lzx:18"
SETUP_METHODS = tuple(f"lzx:{bits}" for bits in range(15, 22)) + ("mszip", "none")
# 65,535 data blocks of 32 KiB.
MAX_FOLDER_SIZE = 65535 * 32768


class CabWriterError(Exception):
    pass


def check_setup_method(method):
    """The writer takes a few more spellings; pack names each method exactly."""
    if method not in SETUP_METHODS:
        raise CabWriterError(f"--setup-method {method}: give lzx:15 to lzx:21 (a window of "
                             "2^15 to 2^21 bytes), mszip or none")


def setup_date_epoch():
    """SOURCE_DATE_EPOCH for the setup cabinet, checked; 1980-01-01 when unset."""
    try:
        date = source_date.source_date_epoch()
    except source_date.SourceDateError as error:
        raise CabWriterError(str(error)) from None
    return DEFAULT_SOURCE_DATE_EPOCH if date is None else str(date)


def writer_path():
    candidates = locations.writer_candidates()
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    raise CabWriterError("the cabinet writer tarvel-cab was not found (looked for "
                         + ", ".join(os.path.normpath(c) for c in candidates)
                         + "): build the project first (./run-tests.sh or cmake --build build)")


def _failure(binary, status, reason, to_terminal):
    """Why the writer failed: its own reason when it gave one, else how it
    ended (on a terminal its messages went straight there)."""
    if reason:
        return terminal_text.with_lines("the setup program could not be compressed:",
                                        reason.splitlines())
    if status > 0:
        how = f"exited with status {status}"
    else:
        how = f"was killed by signal {-status}"
        if -status in signal.valid_signals():
            how += f" ({signal.Signals(-status).name})"
    said = "; its messages, if it printed any, are above" if to_terminal else \
        ", without giving a reason"
    return f"the setup program could not be compressed: {binary} {how}{said}"


@contextmanager
def setup_cabinet(path, method):
    """The setup program at `path` as a cabinet holding one file,
    "setup.exe": the path of the cabinet, in a temporary folder that lives
    for the with block. The writer reads the program itself, a piece at a
    time. Its stored date is SOURCE_DATE_EPOCH from the environment, or
    1980-01-01 when unset, never the file's own time."""
    check_setup_method(method)
    date = setup_date_epoch()
    binary = writer_path()
    environment = dict(os.environ, **{source_date.VARIABLE: date})
    with temporaries.folder(prefix="pack-setup-") as work:
        cabinet = os.path.join(work, "setup.cab")
        # On a terminal the writer's progress line (and any reason it
        # gives) goes straight there; elsewhere its reason is kept for ours.
        # After "--", a program whose name begins with "-" is never an option.
        to_terminal = sys.stderr.isatty()
        result = children.run([binary, "--quiet", "-o", cabinet, "--method", method,
                               "--name", "setup.exe", "--", path], env=environment,
                              stderr=None if to_terminal else subprocess.STDOUT, text=True,
                              errors="replace")
        if result.returncode != 0:
            raise CabWriterError(_failure(binary, result.returncode, result.stdout.strip(),
                                          to_terminal))
        yield cabinet
