"""The payload forms that pack builds from a product's files.

A full payload is the archive ("B7" "TARVEL.PACKED.7Z") and the setup program
as a cabinet holding one file ("BL" "SETUP.EX_"); a differential payload is
the archive and a patch for the setup program ("B7" "SETUP.PATCH"), with the
version it was built against as RT_RCDATA 1.
"""
import os
import subprocess

import cab_writer
import cabinet_check
import children
import host_tools
from image_file import ImageFile
from image_writer import FileData
import seven_zip
from setup_program import setup_program_problem
import user_paths

ARCHIVE = ("B7", "TARVEL.PACKED.7Z")
SETUP_CABINET = ("BL", "SETUP.EX_")
SETUP_PATCH = ("B7", "SETUP.PATCH")
PREVIOUS_VERSION = (10, 1)

SEVEN_ZIP_SIGNATURE = seven_zip.SIGNATURE
# Enough of a ready cabinet to read its header (folders and file entries).
CABINET_HEADER_WINDOW = 1 << 20


class PayloadError(Exception):
    pass


def read_file(path, **limits):
    try:
        return user_paths.read_input(path, **limits)
    except user_paths.PathError as error:
        raise PayloadError(str(error)) from None


def read_head(path, count):
    """The first count bytes of the regular file at path."""
    try:
        with user_paths.open_input(path) as source:
            return source.read(count)
    except user_paths.PathError as error:
        raise PayloadError(str(error)) from None
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None


def file_data(path):
    """A file that pack copies into the image as it writes it: checked to
    be a readable regular file that a resource can hold now, read in pieces
    later (and refused then if it was replaced meanwhile)."""
    try:
        with user_paths.open_input(path) as source:
            status = os.fstat(source.fileno())
            source.read(1)
    except user_paths.PathError as error:
        raise PayloadError(str(error)) from None
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None
    if status.st_size > user_paths.PE_FIELD_LIMIT:
        raise PayloadError(f"{path} is too large ({status.st_size:,} bytes): a PE resource "
                           "holds at most 4 GiB - 1 bytes")
    return FileData(path, status.st_size, (status.st_dev, status.st_ino))


def archive(path):
    """The archive, checked whole from its two ends (the start header and
    the index it points to), never read whole."""
    data = file_data(path)
    try:
        with user_paths.open_input(path) as source:
            problem = seven_zip.archive_problem(ImageFile(source, data.size))
    except user_paths.PathError as error:
        raise PayloadError(str(error)) from None
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None
    if problem:
        raise PayloadError(f"{path} {problem}")
    return data


def setup_patch(path):
    data = file_data(path)
    if not data.size:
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
    try:
        cab_writer.check_setup_method(method)
        cab_writer.setup_date_epoch()
        data = read_file(path, limit=cab_writer.MAX_FOLDER_SIZE,
                         limit_reason="a cabinet folder holds at most "
                         f"{cab_writer.MAX_FOLDER_SIZE:,} bytes")
        problem = setup_program_problem(data)
        if problem:
            raise PayloadError(f"{path} {problem}")
        return cab_writer.setup_cabinet(data, method)
    except cab_writer.CabWriterError as error:
        raise PayloadError(str(error)) from None


def ready_cabinet(path):
    """A cabinet made elsewhere, checked to be one the stub can expand."""
    header = read_head(path, CABINET_HEADER_WINDOW)
    try:
        _, problems = cabinet_check.cabinet_problems(header, path)
    except host_tools.ToolMissing as error:
        raise PayloadError(str(error)) from None
    if problems:
        raise PayloadError(f"{path} {problems[0]}")
    problem = setup_program_problem(_held_file(path))
    if problem:
        raise PayloadError(f"the file in {path} {problem}")
    return file_data(path)


def _held_file(path):
    """The one file of a cabinet that cabextract tested clean, its bytes."""
    # An absolute path, so a file name that begins with "-" is never an option.
    result = children.run([host_tools.require(cabinet_check.DECODER, "to test the setup cabinet"),
                           "-q", "-p", os.path.abspath(path)], stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise PayloadError(f"{path} does not expand cleanly (cabextract -p):\n" +
                           result.stderr.decode("utf-8", "replace").strip())
    return result.stdout
