"""The summary pack and sign print on stdout on success (--quiet silences
it): one "key: value" a line, as tarvel-cab prints its own, so a script can
read it. The output's path as given, its size and its SHA-256 (of the
finished temporary, before it is renamed onto OUT, so that runs writing one
OUT at once each describe their own file); for pack also the payload form
and the setup cabinet's method and size.

The summary is printed once OUT is in place: a summary that cannot be
written (stdout full, closed, or a pipe nobody reads) is a warning on
stderr and leaves the exit status 0, since OUT was written.
"""
import hashlib
import os

from . import progress
from . import terminal_text
from . import tool_main
from .terminal_text import escaped
from ..inspection.payload_check import CABINET_TYPE, FORM_NONE, SETUP_PREFIX, starts_with_no_case

CHUNK_SIZE = 1 << 20
# The cabinet header's method names, as --setup-method and tarvel-cab spell them.
METHOD_OPTIONS = {"stored": "none", "MSZIP": "mszip", "Quantum": "quantum"}


def file_sha256(path, shown=None):
    """The file's SHA-256 in hexadecimal, read in chunks (with a progress
    line on a terminal for a large file, naming it as `shown`)."""
    digest = hashlib.sha256()
    with open(path, "rb") as source, \
            progress.Meter(f"hashing {shown or path}", os.fstat(source.fileno()).st_size) as meter:
        while True:
            chunk = source.read(CHUNK_SIZE)
            if not chunk:
                break
            digest.update(chunk)
            meter.advance(len(chunk))
    return digest.hexdigest()


def output_lines(shown_path, path):
    """The lines for the file at path (the finished temporary), which is
    written to shown_path."""
    return [("wrote", shown_path), ("size", f"{os.stat(path).st_size} bytes"),
            ("sha256", file_sha256(path, shown_path))]


def method_text(folder):
    if folder["method"] == "LZX":
        return f"lzx:{folder['window_bits']}"
    return METHOD_OPTIONS.get(folder["method"], folder["method"].lower())


def payload_lines(report):
    """The payload form and the setup cabinet (or patch) from the payload
    check's report of the image written (None for a plain stub)."""
    if report is None or report.form == FORM_NONE:
        return [("payload", FORM_NONE)]
    lines = [("payload", report.form)]
    for entry in report.entries:
        if entry.cabinet is not None and entry.type == CABINET_TYPE and \
                starts_with_no_case(entry.name, SETUP_PREFIX):
            methods = "+".join(method_text(folder) for folder in entry.cabinet["folders"])
            lines.append(("setup cabinet", f"{methods}, {entry.size} bytes"))
        elif entry.kind == "setup patch":
            lines.append(("setup patch", f"{entry.size} bytes"))
    return lines


def print_summary(lines, tool):
    """Prints the lines on stdout; says on stderr when they cannot be."""
    reason = tool_main.write_stdout("".join(f"{key}: {escaped(value)}\n" for key, value in lines))
    if reason is not None:
        terminal_text.say(tool, f"warning: the summary could not be written ({reason}); "
                                f"{lines[0][1]} was written")
