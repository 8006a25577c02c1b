"""The payload forms that pack builds from a product's files.

A full payload is the archive ("B7" "TARVEL.PACKED.7Z") and the setup program
as a cabinet holding one file ("BL" "SETUP.EX_"); a differential payload is
the archive and a patch for the setup program ("B7" "SETUP.PATCH"), with the
version it was built against as RT_RCDATA 1.
"""
import os
import shutil
import struct
import subprocess

import cab_writer

ARCHIVE = ("B7", "TARVEL.PACKED.7Z")
SETUP_CABINET = ("BL", "SETUP.EX_")
SETUP_PATCH = ("B7", "SETUP.PATCH")
PREVIOUS_VERSION = (10, 1)

SEVEN_ZIP_SIGNATURE = b"7z\xbc\xaf\x27\x1c"
CABINET_SIGNATURE = b"MSCF"
# CFHEADER flags: the cabinet continues from, or into, another cabinet file.
_PREVIOUS_CABINET = 0x0001
_NEXT_CABINET = 0x0002


class PayloadError(Exception):
    pass


def read_file(path):
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None


def _tool(name, purpose):
    found = shutil.which(name)
    if found is None:
        raise PayloadError(f"{name} is needed {purpose} but was not found "
                           f"(Debian: apt-get install {name})")
    return found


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


def compress_setup(path, method=cab_writer.DEFAULT_SETUP_METHOD):
    """The setup program as a cabinet holding one file, "setup.exe", written
    by tarvel-cab with `method` (LZX with a 2^18 window by default)."""
    data = read_file(path)
    if not data.startswith(b"MZ"):
        raise PayloadError(f"{path} is not a Windows program: it does not begin with MZ")
    try:
        return cab_writer.setup_cabinet(data, method)
    except cab_writer.CabWriterError as error:
        raise PayloadError(str(error)) from None


def _cabinet_header(path, data):
    if not data.startswith(CABINET_SIGNATURE):
        raise PayloadError(f"{path} is not a cabinet: it does not begin with MSCF")
    if len(data) < 36:
        raise PayloadError(f"{path} is not a cabinet: its header is cut off")
    folders, files, flags = struct.unpack_from("<HHH", data, 26)
    return folders, files, flags


def ready_cabinet(path):
    """A cabinet made elsewhere, checked to be one the stub can expand."""
    data = read_file(path)
    folders, files, flags = _cabinet_header(path, data)
    if files != 1:
        raise PayloadError(f"{path} holds {files} files: the stub expands a cabinet holding "
                           "exactly one file, the setup program")
    if flags & (_PREVIOUS_CABINET | _NEXT_CABINET):
        raise PayloadError(f"{path} is part of a cabinet set: the stub expands a cabinet "
                           "that stands alone")
    if folders == 0:
        raise PayloadError(f"{path} has no folder for its file")
    cabextract = _tool("cabextract", "to test the cabinet (--setup-cab)")
    # An absolute path, so a file name that begins with "-" is never an option.
    result = subprocess.run([cabextract, "-t", os.path.abspath(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0 or "no errors" not in result.stdout:
        raise PayloadError(f"{path} does not expand cleanly (cabextract -t):\n" +
                           result.stdout.strip())
    return data
