"""Whether a file can be the setup program the stub starts: a whole PE
image (see pe.image.whole_image) that Windows starts as a program of the GUI
or console subsystem (see pe.runnable.setup_program_problems), for a
machine Windows runs programs for (x86, x64 or ARM64), with the optional
header that machine's images carry.

Only the headers (and the base relocation table) are read, so a program is
checked from a file opened through a bounded window (ImageFile) or from the
first bytes of a cabinet's expansion (program_head_problem), never held
whole.
"""
import os

from ..cabinet import check as cabinet_check
from ..pe.image_file import ImageFile
from ..pe.image import ImageError, whole_image
from ..pe.runnable import setup_program_problems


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
    problems = setup_program_problems(pe, len(image))
    return problems[0] if problems else None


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


def cabinet_program_problems(path, header, deadline=None):
    """(what is wrong with the cabinet at path, what is wrong with the file
    it holds), each None when nothing is: whether it expands cleanly (within
    `deadline` seconds, when given) to a program the stub can start. Its
    header is read already and found usable; the program's headers come
    from the first bytes of the expansion as it streams."""
    problem = cabinet_check.expansion_problem(path, deadline)
    if problem:
        return problem, None
    size = header.files[0].size
    head, problem = cabinet_check.held_file_head(path, min(size, PROGRAM_HEAD))
    if problem is None and len(head) < min(size, PROGRAM_HEAD):
        problem = (f"does not expand cleanly: its file says {size:,} bytes, the expansion "
                   f"ends after {len(head):,}")
    if problem:
        return problem, None
    return None, program_head_problem(head, size)
