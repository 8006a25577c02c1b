"""The one judge of what runs: whether Windows maps a whole image (see
image.whole_image) and starts a program from it, as the installer (the stub
is an x64 GUI program) and as the setup program the stub starts with
CreateProcess (a GUI or console program). pack refuses, inspect reports and
sign warns on the same reasons.

Each reason is what the image is or has ("is marked as a DLL: ..."), so a
caller puts its own subject in front ("the image", a path).
"""
from .image import (IMAGE_FILE_DLL, IMAGE_FILE_EXECUTABLE_IMAGE, OPTIONAL_MAGIC_PE32,
                    OPTIONAL_MAGIC_PE32_PLUS, ImageError, whole_image)
from .properties import MACHINE_AMD64, SUBSYSTEM_WINDOWS_CONSOLE, SUBSYSTEM_WINDOWS_GUI, \
    machine_name, subsystem_name
from .relocations import relocation_problem

# Windows maps an executable image, and reads an image file, only below
# 2 GiB (so that 32-bit displacements reach all of its data): SizeOfImage
# and the file's size alike.
MAX_IMAGE_SIZE = 1 << 31

# Machine: (its name, the optional header magic its images carry), for the
# machines a 64-bit Windows starts programs for.
SETUP_MACHINES = {0x014C: ("x86", OPTIONAL_MAGIC_PE32),
                  MACHINE_AMD64: ("x64", OPTIONAL_MAGIC_PE32_PLUS),
                  0xAA64: ("ARM64", OPTIONAL_MAGIC_PE32_PLUS)}
# The subsystems CreateProcess starts a program of; a native program, an
# EFI application or a boot application is refused with
# ERROR_BAD_EXE_FORMAT or never reached.
STARTED_SUBSYSTEMS = (SUBSYSTEM_WINDOWS_GUI, SUBSYSTEM_WINDOWS_CONSOLE)


def program_problem(pe):
    """None when the headers mark a program Windows starts, else why not:
    a DLL, or an image its linker did not mark as executable."""
    if pe.characteristics & IMAGE_FILE_DLL:
        return "is marked as a DLL: Windows starts no program from it"
    if not pe.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return ("is not marked as an executable image (its linker left it unfinished): "
                "Windows refuses to load it")
    return None


def size_problems(pe, file_size):
    """What keeps Windows from mapping the image for its size: its file or
    its mapped size 2 GiB or more."""
    problems = []
    if file_size >= MAX_IMAGE_SIZE:
        problems.append(f"is {file_size:,} bytes: Windows maps an image file only below "
                        f"2 GiB ({MAX_IMAGE_SIZE:,} bytes)")
    if pe.size_of_image >= MAX_IMAGE_SIZE:
        problems.append(f"maps to {pe.size_of_image:,} bytes (SizeOfImage "
                        f"{pe.size_of_image:#x}): Windows maps an executable image only below "
                        f"2 GiB ({MAX_IMAGE_SIZE:,} bytes)")
    return problems


def is_x64_gui(pe):
    return (pe.machine == MACHINE_AMD64 and pe.magic == OPTIONAL_MAGIC_PE32_PLUS and
            pe.subsystem == SUBSYSTEM_WINDOWS_GUI)


def installer_problems(pe, file_size):
    """Every reason Windows would not start the image as the installer, an
    x64 GUI program it maps whole and relocates on every load (ASLR); empty
    when it would."""
    problems = [problem for problem in (program_problem(pe),) if problem is not None]
    if not is_x64_gui(pe):
        problems.append(f"is not an x64 GUI image ({machine_name(pe)}, {subsystem_name(pe)}): "
                        "the stub is a 64-bit Windows GUI program, so this is no installer "
                        "built from it")
    relocations = relocation_problem(pe)
    return problems + size_problems(pe, file_size) + ([] if relocations is None
                                                      else [relocations])


def setup_program_problems(pe, file_size):
    """Every reason the stub could not start the image as its setup program
    (CreateProcess of a GUI or console program for a machine 64-bit Windows
    runs); empty when it could."""
    problem = program_problem(pe)
    if problem is not None:
        return [problem]
    if pe.machine not in SETUP_MACHINES:
        return [f"is a program for machine {pe.machine:#06x}, not for x86, x64 or ARM64"]
    name, magic = SETUP_MACHINES[pe.machine]
    if pe.magic != magic:
        return [f"is not a valid {name} program: its optional header is of the wrong kind"]
    problems = []
    if pe.subsystem not in STARTED_SUBSYSTEMS:
        problems.append(f"is not a GUI or console program ({subsystem_name(pe)}): "
                        "CreateProcess starts only those")
    # Its base relocations are left to its own tests: they lie at its end,
    # past the head of a cabinet's expansion that is read to check it.
    return problems + size_problems(pe, file_size)


def runnable_installer(image, what):
    """The headers of the image `what` (bytes or an ImageFile) when it is
    whole and Windows starts it as an installer, else ImageError naming it
    and the first reason."""
    try:
        pe = whole_image(image)
    except ImageError as error:
        raise ImageError(f"{what} is not an image Windows loads: {error}") from None
    problems = installer_problems(pe, len(image))
    if problems:
        raise ImageError(f"{what} is not a program Windows starts: it {problems[0]}")
    return pe
