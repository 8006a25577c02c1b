"""The resource section of an image: read it back.

An image given as bytes gives each resource's data as bytes; one opened
from its file (open_image) gives windows into the file, so that only the
bytes a reader looks at are read, whatever the size of the payload.
"""
import os
import struct
from contextlib import contextmanager
from dataclasses import dataclass
from typing import List, Union

from image_file import ImageFile, unpack_at
from pe_image import DIRECTORY_RESOURCE, ImageError, PeImage
import user_paths

ResourceId = Union[int, str]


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


def _name_at(image, base, offset):
    length = unpack_at(image, "<H", base + offset)[0]
    start = base + offset + 2
    return bytes(image[start:start + 2 * length]).decode("utf-16-le")


def _entries(image, base, directory):
    named, numbered = unpack_at(image, "<HH", base + directory + 12)
    for index in range(named + numbered):
        ident, target = unpack_at(image, "<II", base + directory + 16 + 8 * index)
        key = _name_at(image, base, ident & 0x7FFFFFFF) if ident & 0x80000000 else ident
        yield key, target


def _read_tree(pe, image, base):
    found = []
    for type_id, type_target in _entries(image, base, 0):
        for name, name_target in _entries(image, base, type_target & 0x7FFFFFFF):
            for language, entry in _entries(image, base, name_target & 0x7FFFFFFF):
                if entry & 0x80000000:
                    raise ImageError("resource tree deeper than three levels")
                data_rva, size, code_page, _ = unpack_at(image, "<IIII", base + entry)
                start = pe.offset(data_rva) if size else 0
                data = image.window(start, max(0, min(size, len(image) - start))) \
                    if isinstance(image, ImageFile) else image[start:start + size]
                if len(data) != size:
                    raise ImageError(f"resource {type_id} {name} is cut off")
                found.append(ImageResource(type_id, name, language, code_page, data,
                                           data_rva))
    return found


def read_resources(image) -> List[ImageResource]:
    """Every resource of the image (bytes, or open_image's file), in
    directory order."""
    pe = PeImage(image)
    directory = pe.directory(DIRECTORY_RESOURCE)
    if directory.rva == 0:
        return []
    try:
        return _read_tree(pe, image, pe.offset(directory.rva))
    except (struct.error, UnicodeDecodeError):
        raise ImageError("the resource directory is cut off or malformed") from None
