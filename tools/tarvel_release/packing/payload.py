"""The payload forms that pack builds from a product's files.

A full payload is the archive ("B7" "TARVEL.PACKED.7Z") and the setup program
as a cabinet holding one file ("BL" "SETUP.EX_"); a differential payload is
the archive and a patch for the setup program ("B7" "SETUP.PATCH"), with the
version it was built against as RT_RCDATA 1.
"""
import os

from ..cabinet import writer as cab_writer
from ..cabinet import check as cabinet_check
from ..cli import host_tools
from ..pe.image_file import ImageFile
from ..pe.image_writer import FileData
from ..archive import seven_zip
from .previous_version import version_problem
from .setup_program import cabinet_program_problems, setup_program_problem
from ..cli import user_paths

ARCHIVE = ("B7", "TARVEL.PACKED.7Z")
SETUP_CABINET = ("BL", "SETUP.EX_")
SETUP_PATCH = ("B7", "SETUP.PATCH")
PREVIOUS_VERSION = (10, 1)

SEVEN_ZIP_SIGNATURE = seven_zip.SIGNATURE


class PayloadError(Exception):
    pass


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


def _read_through_window(path, check, **limits):
    """(check's verdict on the regular file at path, read through a bounded
    window, never whole; the file's status)."""
    try:
        with user_paths.open_input(path) as source:
            size = user_paths.checked_size(source, path, **limits)
            return check(ImageFile(source, size)), os.fstat(source.fileno())
    except user_paths.PathError as error:
        raise PayloadError(str(error)) from None
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None


def archive(path):
    """The archive, checked whole from its two ends (the start header and
    the index it points to), never read whole."""
    data = file_data(path)
    problem, _ = _read_through_window(path, seven_zip.archive_problem)
    if problem:
        raise PayloadError(f"{path} {problem}")
    return data


def setup_patch(path):
    data = file_data(path)
    if not data.size:
        raise PayloadError(f"{path} is empty: the stub refuses an empty setup patch")
    return data


def previous_version(text):
    """The resource's bytes: the text in UTF-16LE with its terminator."""
    # Only a differential payload carries one.
    problem = version_problem(text, ARCHIVE[1], differential=True)
    if problem:
        raise PayloadError(f"--previous-version {problem}")
    return text.encode("utf-16-le") + b"\0\0"


def compress_setup(path, method, scratch):
    """The setup program as a cabinet holding one file, "setup.exe", written
    by tarvel-cab with `method` from the file itself (its headers checked
    first through a bounded window): the cabinet, a file that lives until
    `scratch`, an ExitStack, closes."""
    try:
        cab_writer.check_setup_method(method)
        cab_writer.setup_date_epoch()
        checked = _checked_setup_program(path)
        cabinet = scratch.enter_context(cab_writer.setup_cabinet(path, method))
    except cab_writer.CabWriterError as error:
        raise PayloadError(str(error)) from None
    # The writer opened the path again: it must have found the file checked.
    if _current_identity(path) != checked:
        raise PayloadError(f"{path} changed while it was compressed: give a setup program "
                           "that nothing writes to meanwhile")
    # Tested here, from its file, so that the image's own check need not
    # test it again from memory.
    problem = cabinet_check.expansion_problem(cabinet)
    if problem:
        raise PayloadError(f"the cabinet made of {path} {problem}")
    return file_data(cabinet)


def _identity(status):
    """What changes when a file is replaced or written to."""
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


def _current_identity(path):
    try:
        return _identity(os.stat(path))
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None


def _checked_setup_program(path):
    """Refuses a setup program that is too large for a cabinet folder or is
    not one the stub can start, reading only its headers; the identity of
    the file checked."""
    problem, status = _read_through_window(
        path, setup_program_problem, limit=cab_writer.MAX_FOLDER_SIZE,
        limit_reason=f"a cabinet folder holds at most {cab_writer.MAX_FOLDER_SIZE:,} bytes")
    if problem:
        raise PayloadError(f"{path} {problem}")
    return _identity(status)


def ready_cabinet(path):
    """A cabinet made elsewhere, checked to be one the stub can expand: its
    header, its whole expansion tested by cabextract as it streams, and the
    headers of the program it holds, from the first bytes of the expansion."""
    try:
        with user_paths.open_input(path) as source:
            size = user_paths.checked_size(source, path)
            header, problems = cabinet_check.header_problems(ImageFile(source, size))
    except user_paths.PathError as error:
        raise PayloadError(str(error)) from None
    except OSError as error:
        raise PayloadError(f"cannot read {path}: {error.strerror}") from None
    if problems:
        raise PayloadError(f"{path} {problems[0]}")
    try:
        problem, program_problem = cabinet_program_problems(path, header)
    except host_tools.ToolMissing as error:
        raise PayloadError(str(error)) from None
    if problem:
        raise PayloadError(f"{path} {problem}")
    if program_problem:
        raise PayloadError(f"the file in {path} {program_problem}")
    return file_data(path)
