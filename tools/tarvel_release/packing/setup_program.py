"""Whether a file can be the setup program the stub starts: a whole PE
image (see pe.image.whole_image) marked as an executable, not a DLL, for a
machine Windows runs programs for (x86, x64 or ARM64), with the optional
header that machine's images carry.

Only the headers are read, so a program is checked from a file opened
through a bounded window (ImageFile) or from the first bytes of a cabinet's
expansion (program_head_problem), never held whole.
"""
import os

from ..pe.image_file import ImageFile
from ..pe.image import (IMAGE_FILE_DLL, IMAGE_FILE_EXECUTABLE_IMAGE, OPTIONAL_MAGIC_PE32,
                        OPTIONAL_MAGIC_PE32_PLUS, ImageError, whole_image)

# Machine: (its name, the optional header magic its images carry).
MACHINES = {0x014C: ("x86", OPTIONAL_MAGIC_PE32),
            0x8664: ("x64", OPTIONAL_MAGIC_PE32_PLUS),
            0xAA64: ("ARM64", OPTIONAL_MAGIC_PE32_PLUS)}


# How much of a program's expansion is read to check its headers: far more
# than they take (a few KiB even with the 96 sections Windows loads at most).
PROGRAM_HEAD = 1 << 20


def setup_program_problem(image):
    """None when `image` (bytes, or an ImageFile) is a program the stub can
    start, else why not."""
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


class _Head(ImageFile):
    """The first bytes of a longer file, as an ImageFile of the whole file's
    size: a read past them finds nothing and is noted."""

    def __init__(self, source, size, available):
        super().__init__(source, size)
        self.available = available
        self.read_past = False

    def read(self, start, end):
        if min(end, self.size) > self.available:
            self.read_past = True
        return super().read(start, end)


def program_head_problem(head, size):
    """setup_program_problem for a program of `size` bytes of which only the
    first bytes, `head`, are at hand; headers that reach past them are
    refused as such."""
    # The head in memory as a file, so that the bounded reader takes it as
    # it takes an installer; nothing is left on disk.
    with os.fdopen(os.memfd_create("setup-program-head", os.MFD_CLOEXEC), "w+b") as source:
        source.write(head)
        source.flush()
        image = _Head(source, size, len(head))
        problem = setup_program_problem(image)
    if problem and image.read_past:
        return (f"has headers that reach past its first {len(head):,} bytes, further than a "
                "program's headers go")
    return problem
