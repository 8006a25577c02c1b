"""Whether the stub can expand a setup cabinet: one file, standing alone,
and data that an independent decoder (cabextract) expands without error.

The stub hands the cabinet to the system's cabinet library and takes the
first file it completes; a second file would replace the first, and a
cabinet that continues into another one cannot be opened alone.
"""
import os
import subprocess
import threading

from ..cli import children
from ..cli import host_tools
from ..cli import temporaries
from .header import CabinetError, read_cabinet_header

DECODER = "cabextract"
# Enough of a cabinet to read its header (folders and file entries); the
# rest of a cabinet inside an image is not read to check it.
HEADER_WINDOW = 1 << 20


def _decoder():
    return host_tools.require(DECODER, "to test the setup cabinet")


def expansion_problem(path):
    """None when cabextract tests the cabinet at path clean, else its report."""
    # An absolute path, so a file name that begins with "-" is never an option.
    result = children.run([_decoder(), "-t", os.path.abspath(path)], text=True, errors="replace")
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
                              stdout=write_end, stderr=subprocess.PIPE)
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
        header = read_cabinet_header(bytes(data[:HEADER_WINDOW]))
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


def cabinet_problems(data, path=None):
    """(header or None, reasons) for a cabinet's bytes (or a window of them
    in an image file); path names a file that holds them already, else they
    are tested from a scratch copy, which the kernel copies from the image
    when they are a window."""
    header, problems = header_problems(data)
    if problems:
        return header, problems
    if path is not None:
        problem = expansion_problem(path)
    else:
        with temporaries.folder(prefix="cabinet-check-") as scratch:
            copy = os.path.join(scratch, "setup.cab")
            try:
                with open(copy, "wb") as out:
                    if hasattr(data, "copy_to"):
                        data.copy_to(out)
                    else:
                        out.write(data)
            except OSError as error:
                raise temporaries.ScratchError(copy, error) from None
            problem = expansion_problem(copy)
            if problem:
                problem = problem.replace(copy, "(the cabinet)")
    return header, [problem] if problem else []
