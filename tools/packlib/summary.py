"""The summary pack and sign print on stdout on success (--quiet silences
it): one "key: value" a line, as tarvel-cab prints its own, so a script can
read it. The output's path as given, its size and its SHA-256; for pack also
the payload form and the setup cabinet's method and size.
"""
import hashlib
import os
import sys

import progress
from payload_check import CABINET_TYPE, FORM_NONE, SETUP_PREFIX, starts_with_no_case

CHUNK_SIZE = 1 << 20
# The cabinet header's method names, as --setup-method and tarvel-cab spell them.
METHOD_OPTIONS = {"stored": "none", "MSZIP": "mszip", "Quantum": "quantum"}


def file_sha256(path):
    """The file's SHA-256 in hexadecimal, read in chunks (with a progress
    line on a terminal for a large file)."""
    digest = hashlib.sha256()
    with open(path, "rb") as source, \
            progress.Meter(f"hashing {path}", os.fstat(source.fileno()).st_size) as meter:
        while True:
            chunk = source.read(CHUNK_SIZE)
            if not chunk:
                break
            digest.update(chunk)
            meter.advance(len(chunk))
    return digest.hexdigest()


def output_lines(shown_path, path):
    return [("wrote", shown_path), ("size", f"{os.stat(path).st_size} bytes"),
            ("sha256", file_sha256(path))]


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


def print_summary(lines, stream=None):
    stream = stream if stream is not None else sys.stdout
    stream.write("".join(f"{key}: {value}\n" for key, value in lines))
    stream.flush()
