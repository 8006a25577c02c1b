"""The payload forms that pack builds from a product's files.

A full payload is the archive ("B7" "TARVEL.PACKED.7Z") and the setup program
as a cabinet holding one file ("BL" "SETUP.EX_"); a differential payload is
the archive and a patch for the setup program ("B7" "SETUP.PATCH"), with the
version it was built against as RT_RCDATA 1.
"""
import os
import subprocess
import tempfile

import cabinet_check
import host_tools

ARCHIVE = ("B7", "TARVEL.PACKED.7Z")
SETUP_CABINET = ("BL", "SETUP.EX_")
SETUP_PATCH = ("B7", "SETUP.PATCH")
PREVIOUS_VERSION = (10, 1)

SEVEN_ZIP_SIGNATURE = b"7z\xbc\xaf\x27\x1c"


class PayloadError(Exception):
    pass


def read_file(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None


def _tool(name, purpose):
    try:
        return host_tools.require(name, purpose)
    except host_tools.ToolMissing as error:
        raise PayloadError(str(error)) from None


def archive(path):
    data = read_file(path)
    if not data.startswith(SEVEN_ZIP_SIGNATURE):
        raise PayloadError(f"{path} is not a 7z archive: it does not begin with the 7z "
                           "signature 37 7A BC AF 27 1C")
    return data


def setup_patch(path):
    data = read_file(path)
    if not data:
        raise PayloadError(f"{path} is empty: the stub refuses an empty setup patch")
    return data


def previous_version(text):
    if text == "":
        raise PayloadError("--previous-version is empty")
    if "\0" in text:
        raise PayloadError("--previous-version holds a NUL character")
    return text.encode("utf-16-le") + b"\0\0"


def compress_setup(path):
    """The setup program as a cabinet holding one file, "setup.exe" (MSZIP)."""
    data = read_file(path)
    if not data.startswith(b"MZ"):
        raise PayloadError(f"{path} is not a Windows program: it does not begin with MZ")
    gcab = _tool("gcab", "to compress the setup program (--setup)")
    with tempfile.TemporaryDirectory(prefix="pack-setup-") as work:
        staged = os.path.join(work, "setup.exe")
        with open(staged, "wb") as out:
            out.write(data)
        # The cabinet stores the file's time: the program's own, not now.
        stat = os.stat(path)
        os.utime(staged, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        result = subprocess.run([gcab, "--create", "--zip", "setup.cab", "setup.exe"],
                                cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        if result.returncode != 0:
            raise PayloadError("gcab could not compress the setup program:\n" +
                               result.stdout.strip())
        with open(os.path.join(work, "setup.cab"), "rb") as cabinet:
            return cabinet.read()


def ready_cabinet(path):
    """A cabinet made elsewhere, checked to be one the stub can expand."""
    data = read_file(path)
    try:
        _, problems = cabinet_check.cabinet_problems(data, path)
    except host_tools.ToolMissing as error:
        raise PayloadError(str(error)) from None
    if problems:
        raise PayloadError(f"{path} {problems[0]}")
    return data
