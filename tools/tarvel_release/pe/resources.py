"""The resource section of an image: read it back.

An image given as bytes gives each resource's data as bytes; one opened
from its file (open_image) gives windows into the file, so that only the
bytes a reader looks at are read, whatever the size of the payload.

The tree is read within bounds whatever the image says: each directory is
visited once (a directory reached a second time makes the tree malformed,
not a loop), the tree holds at most MAX_ENTRIES entries and each name at
most MAX_NAME_UNITS UTF-16 units, every directory, name and data entry lies
inside the resource section's data, and no two resources share bytes (a
resource compiler never writes that, and a reader would otherwise pass over
the same bytes once per resource).
"""
import os
import struct
from contextlib import contextmanager
from dataclasses import dataclass
from typing import List, Union

from .image_file import ImageFile
from .image import DIRECTORY_RESOURCE, ImageError, MalformedImage, PeImage
from ..cli import user_paths

ResourceId = Union[int, str]

# What an installer can need, with room to spare: the stub's own resources,
# the payload and every --resource a release engineer adds, each named with
# at most the 255 characters pack takes.
MAX_ENTRIES = 4096
MAX_NAME_UNITS = 512
DIRECTORY_HEADER_SIZE = 16
SUBDIRECTORY = 0x80000000


@dataclass
class ImageResource:
    type: ResourceId
    name: ResourceId
    language: int
    code_page: int
    data: bytes  # or, from open_image, a window into the file
    data_rva: int


@contextmanager
def open_image(path, limit_reason="a PE file's offsets are 32-bit"):
    """The image file at path (a regular file that 32-bit offsets reach),
    read through a bounded window."""
    with user_paths.open_input(path) as source:
        size = os.fstat(source.fileno()).st_size
        if size > user_paths.PE_FIELD_LIMIT:
            raise user_paths.PathError(f"{path} is too large ({size:,} bytes): {limit_reason}")
        yield ImageFile(source, size)


def _malformed(reason):
    return MalformedImage(f"malformed resource tree: {reason}")


class _Tree:
    """One walk of the resource tree at RVA root, within its bounds."""

    def __init__(self, pe, root):
        self.pe = pe
        self.root = root
        self.visited = set()
        self.entries = 0

    def fields(self, layout, offset):
        """The fields at offset (from the tree's root), inside the section."""
        return self.pe.fields(layout, self.root + offset)

    def name(self, offset):
        length = self.fields("<H", offset)[0]
        if length > MAX_NAME_UNITS:
            raise _malformed(f"a name of {length:,} characters, more than {MAX_NAME_UNITS}")
        units = self.fields(f"<{length}H", offset + 2) if length else ()
        return struct.pack(f"<{length}H", *units).decode("utf-16-le")

    def directory(self, offset):
        """The (key, target) entries of the directory at offset."""
        if offset in self.visited:
            raise _malformed(f"the directory at offset {offset:#x} is reached twice")
        self.visited.add(offset)
        named, numbered = self.fields("<HH", offset + 12)
        count = named + numbered
        self.entries += count
        if self.entries > MAX_ENTRIES:
            raise _malformed(f"more than {MAX_ENTRIES:,} entries; no installer needs that many")
        if count == 0:
            return []
        words = self.fields(f"<{2 * count}I", offset + DIRECTORY_HEADER_SIZE)
        found = []
        for index in range(count):
            ident, target = words[2 * index], words[2 * index + 1]
            key = self.name(ident & ~SUBDIRECTORY) if ident & SUBDIRECTORY else ident
            found.append((key, target))
        return found

    def below(self, target, level):
        """The directory offset an entry at level (1 to 3) points to."""
        if not target & SUBDIRECTORY:
            raise _malformed(f"a data entry at level {level}, where a directory belongs")
        return target & ~SUBDIRECTORY


def _data(pe, image, rva, size):
    if size == 0:
        return image[0:0] if not isinstance(image, ImageFile) else image.window(0, 0)
    start = pe.offset(rva, size)
    return image.window(start, size) if isinstance(image, ImageFile) else \
        image[start:start + size]


def _read_tree(pe, root):
    tree = _Tree(pe, root)
    image = pe.image
    found = []
    for type_id, type_target in tree.directory(0):
        for name, name_target in tree.directory(tree.below(type_target, 1)):
            for language, entry in tree.directory(tree.below(name_target, 2)):
                if entry & SUBDIRECTORY:
                    raise ImageError("resource tree deeper than three levels")
                data_rva, size, code_page, _ = tree.fields("<IIII", entry)
                try:
                    data = _data(pe, image, data_rva, size)
                except ImageError as error:
                    raise ImageError(f"resource {type_id} {name} is cut off: {error}") from None
                found.append(ImageResource(type_id, name, language, code_page, data, data_rva))
    _refuse_shared_bytes(found)
    return found


def _refuse_shared_bytes(found):
    placed = sorted((r for r in found if len(r.data)), key=lambda r: r.data_rva)
    for first, second in zip(placed, placed[1:]):
        if second.data_rva < first.data_rva + len(first.data):
            raise _malformed(f"resources {first.type} {first.name} and {second.type} "
                             f"{second.name} share bytes")


def read_resources(image) -> List[ImageResource]:
    """Every resource of the image (bytes, open_image's file, or its
    PeImage), in directory order."""
    pe = image if isinstance(image, PeImage) else PeImage(image)
    directory = pe.directory(DIRECTORY_RESOURCE)
    if directory.rva == 0:
        return []
    try:
        return _read_tree(pe, directory.rva)
    except UnicodeDecodeError:
        raise _malformed("a name is not UTF-16 text") from None
