"""Whether a file can be the setup program the stub starts: a whole PE
image (see pe_image.whole_image) marked as an executable, not a DLL, for a
machine Windows runs programs for (x86, x64 or ARM64), with the optional
header that machine's images carry.
"""
from pe_image import OPTIONAL_MAGIC_PE32, OPTIONAL_MAGIC_PE32_PLUS, ImageError, whole_image

IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000

# Machine: (its name, the optional header magic its images carry).
MACHINES = {0x014C: ("x86", OPTIONAL_MAGIC_PE32),
            0x8664: ("x64", OPTIONAL_MAGIC_PE32_PLUS),
            0xAA64: ("ARM64", OPTIONAL_MAGIC_PE32_PLUS)}


def setup_program_problem(image):
    """None when `image` (bytes) is a program the stub can start, else why not."""
    try:
        pe = whole_image(image)
    except ImageError as error:
        return f"is not a whole Windows program: {error}"
    if pe.characteristics & IMAGE_FILE_DLL:
        return "is a DLL, not a program: the stub starts a program"
    if not pe.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "is not marked as an executable image (the linker left it unfinished)"
    if pe.machine not in MACHINES:
        return (f"is a program for machine {pe.machine:#06x}, not for x86, x64 or ARM64")
    name, magic = MACHINES[pe.machine]
    if pe.magic != magic:
        return f"is not a valid {name} program: its optional header is of the wrong kind"
    return None
