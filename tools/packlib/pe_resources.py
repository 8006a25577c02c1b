"""The resource section of an image: read it back.

An image given as bytes gives each resource's data as bytes; one mapped
from its file (open_image) gives views into the mapping, so that only the
pages a reader looks at are read, whatever the size of the payload.
"""
import mmap
import struct
from contextlib import contextmanager
from dataclasses import dataclass
from typing import List, Union

from pe_image import DIRECTORY_RESOURCE, DIRECTORY_SECURITY, ImageError, PeImage  # noqa: F401

ResourceId = Union[int, str]


@dataclass
class ImageResource:
    type: ResourceId
    name: ResourceId
    language: int
    code_page: int
    data: bytes  # or a memoryview of a mapped image
    data_rva: int


@contextmanager
def open_image(path):
    """The image file at path, mapped read-only (an empty file gives b"")."""
    with open(path, "rb") as source:
        try:
            mapped = mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ)
        except ValueError:  # an empty file cannot be mapped
            yield b""
            return
        try:
            yield mapped
        finally:
            try:
                mapped.close()
            except BufferError:
                pass  # a view is still held; the mapping goes with it


def _name_at(image, base, offset):
    length = struct.unpack_from("<H", image, base + offset)[0]
    start = base + offset + 2
    return bytes(image[start:start + 2 * length]).decode("utf-16-le")


def _entries(image, base, directory):
    named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
    for index in range(named + numbered):
        ident, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * index)
        key = _name_at(image, base, ident & 0x7FFFFFFF) if ident & 0x80000000 else ident
        yield key, target


def _read_tree(pe, image, base):
    found = []
    view = image if isinstance(image, (bytes, bytearray)) else memoryview(image)
    for type_id, type_target in _entries(image, base, 0):
        for name, name_target in _entries(image, base, type_target & 0x7FFFFFFF):
            for language, entry in _entries(image, base, name_target & 0x7FFFFFFF):
                if entry & 0x80000000:
                    raise ImageError("resource tree deeper than three levels")
                data_rva, size, code_page, _ = struct.unpack_from("<IIII", image, base + entry)
                start = pe.offset(data_rva) if size else 0
                data = view[start:start + size]
                if len(data) != size:
                    raise ImageError(f"resource {type_id} {name} is cut off")
                found.append(ImageResource(type_id, name, language, code_page, data,
                                           data_rva))
    return found


def read_resources(image) -> List[ImageResource]:
    """Every resource of the image (bytes, or a mapping), in directory order."""
    pe = PeImage(image)
    directory = pe.directory(DIRECTORY_RESOURCE)
    if directory.rva == 0:
        return []
    try:
        return _read_tree(pe, image, pe.offset(directory.rva))
    except (struct.error, UnicodeDecodeError):
        raise ImageError("the resource directory is cut off or malformed") from None
