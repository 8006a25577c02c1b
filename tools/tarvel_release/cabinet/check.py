"""Whether the stub can expand a setup cabinet: one file, standing alone,
and data that an independent decoder (cabextract) expands without error.

The stub hands the cabinet to the system's cabinet library and takes the
first file it completes; a second file would replace the first, and a
cabinet that continues into another one cannot be opened alone.

A cabinet inside an image is tested from memory (in_memory), never from a
copy in TMPDIR, and only within a budget: at most MAX_TESTED_CABINET bytes
of cabinet whose file expands to at most MAX_TESTED_EXPANSION bytes, in at
most TEST_SECONDS. What lies past the budget is reported as not checked.
"""
import contextlib
import os
import subprocess
import threading

from ..cli import children
from ..cli import host_tools
from ..cli import temporaries
from .header import CabinetError, read_cabinet_header

DECODER = "cabextract"
# The budget of a cabinet tested from an image: what cabextract tests in
# about a second (LZX and MSZIP expand at some hundreds of MiB a second), a
# deadline for a cabinet that takes longer all the same, and a copy in
# memory no larger than a setup program's cabinet is.
MAX_TESTED_CABINET = 64 << 20
MAX_TESTED_EXPANSION = 256 << 20
TEST_SECONDS = 3
NOT_CHECKED = "was not checked"


def _decoder():
    return host_tools.require(DECODER, "to test the setup cabinet")


def expansion_problem(path, deadline=None):
    """None when cabextract tests the cabinet at path clean (within
    `deadline` seconds, when given), else its report."""
    # An absolute path, so a file name that begins with "-" is never an option.
    try:
        result = children.run([_decoder(), "-t", os.path.abspath(path)], text=True,
                              errors="replace", timeout=deadline, pass_fds=_inherited(path))
    except subprocess.TimeoutExpired:
        return (f"{NOT_CHECKED}: cabextract did not finish testing it within {deadline} s, "
                "the time inspect gives it")
    if result.returncode != 0 or "no errors" not in result.stdout:
        return "does not expand cleanly (cabextract -t):\n" + result.stdout.strip()
    return None


def held_file_head(path, count):
    """(the first `count` bytes of the one file that cabextract expands from
    the cabinet at path, None), or (what it got, cabextract's report) when
    the expansion fails before them. The expansion streams through a pipe
    and is stopped once they are in (cabextract ends on the closed pipe), so
    no more than `count` bytes are ever held."""
    head = bytearray()
    read_end, write_end = os.pipe()

    def take():
        with open(read_end, "rb", buffering=0) as source:
            while len(head) < count:
                piece = source.read(min(count - len(head), 1 << 16))
                if not piece:
                    break
                head.extend(piece)

    reader = threading.Thread(target=take, daemon=True)
    reader.start()
    try:
        # An absolute path, so a file name that begins with "-" is never an option.
        result = children.run([_decoder(), "-q", "-p", os.path.abspath(path)],
                              stdout=write_end, stderr=subprocess.PIPE,
                              pass_fds=_inherited(path))
    finally:
        os.close(write_end)
        reader.join()
    if len(head) < count and result.returncode != 0:
        return bytes(head), ("does not expand cleanly (cabextract -p):\n" +
                             result.stderr.decode("utf-8", "replace").strip())
    return bytes(head), None


def header_problems(data):
    """(header or None, reasons): what in the header the stub cannot use."""
    try:
        header = read_cabinet_header(data)
    except CabinetError as error:
        return None, [f"is not a cabinet: {error}"]
    problems = []
    if header.declared_files != 1:
        problems.append(f"holds {header.declared_files} files: the stub expands a cabinet "
                        "holding exactly one file, the setup program")
    if header.in_a_set:
        problems.append("is part of a cabinet set: the stub expands a cabinet that stands alone")
    if not header.folders:
        problems.append("has no folder for its file")
    return header, problems


def budget_problem(header, size):
    """Why a cabinet of `size` bytes with this header is past the budget of
    a test from memory, or None."""
    if size > MAX_TESTED_CABINET:
        return (f"{NOT_CHECKED}: it is {size:,} bytes, more than the "
                f"{MAX_TESTED_CABINET >> 20} MiB inspect tests of a setup cabinet")
    expansion = header.files[0].size
    if expansion > MAX_TESTED_EXPANSION:
        return (f"{NOT_CHECKED}: its file expands to {expansion:,} bytes, more than the "
                f"{MAX_TESTED_EXPANSION >> 20} MiB inspect tests of a setup program")
    return None


_FD_PREFIX = "/dev/fd/"
MEMORY_FILE = "setup-cabinet"


def _inherited(path):
    """The descriptor a child must inherit to open path, for in_memory's."""
    return (int(path[len(_FD_PREFIX):]),) if path.startswith(_FD_PREFIX) else ()


@contextlib.contextmanager
def in_memory(data):
    """A path that a child (cabextract) opens to read the cabinet's bytes
    (bytes, or a window of an image file), which are copied into an
    anonymous file in memory: nothing goes to TMPDIR, and it is gone when
    the block ends, whatever ends it."""
    descriptor = os.memfd_create(MEMORY_FILE, os.MFD_CLOEXEC)
    try:
        try:
            with open(descriptor, "wb", closefd=False) as out:
                if hasattr(data, "copy_to"):
                    data.copy_to(out)
                else:
                    out.write(data)
        except OSError as error:
            # A file-size limit holds for a file in memory too; the copy is
            # to blame, not the installer it is read from.
            raise temporaries.ScratchError(f"{MEMORY_FILE} (a file in memory)", error) from None
        yield f"{_FD_PREFIX}{descriptor}"
    finally:
        os.close(descriptor)
