"""The resource section of a linked image: read it back, and set the code
page that its data entries carry.

The linker builds the resource directory from the .res file; the .res format
has no field for a data entry's code page, so every entry comes out with code
page 0. The payload's resources are declared with code page 1252, which
set_code_pages writes into the image afterwards.
"""
import struct
from dataclasses import dataclass
from typing import List, Union

from pe_image import DIRECTORY_RESOURCE, ImageError, PeImage  # noqa: F401 (ImageError re-exported)

ResourceId = Union[int, str]

CODE_PAGE_WESTERN = 1252


@dataclass
class ImageResource:
    type: ResourceId
    name: ResourceId
    language: int
    code_page: int
    data: bytes
    entry_offset: int  # file offset of its IMAGE_RESOURCE_DATA_ENTRY


def _name_at(image, base, offset):
    length = struct.unpack_from("<H", image, base + offset)[0]
    start = base + offset + 2
    return image[start:start + 2 * length].decode("utf-16-le")


def _entries(image, base, directory):
    named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
    for index in range(named + numbered):
        ident, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * index)
        key = _name_at(image, base, ident & 0x7FFFFFFF) if ident & 0x80000000 else ident
        yield key, target


def _read_tree(pe, image, base):
    found = []
    for type_id, type_target in _entries(image, base, 0):
        for name, name_target in _entries(image, base, type_target & 0x7FFFFFFF):
            for language, entry in _entries(image, base, name_target & 0x7FFFFFFF):
                if entry & 0x80000000:
                    raise ImageError("resource tree deeper than three levels")
                data_rva, size, code_page, _ = struct.unpack_from("<IIII", image, base + entry)
                start = pe.offset(data_rva) if size else 0
                data = bytes(image[start:start + size])
                if len(data) != size:
                    raise ImageError(f"resource {type_id} {name} is cut off")
                found.append(ImageResource(type_id, name, language, code_page, data,
                                           base + entry))
    return found


def read_resources(image: bytes) -> List[ImageResource]:
    """Every resource of the image, in directory order."""
    pe = PeImage(image)
    directory = pe.directory(DIRECTORY_RESOURCE)
    if directory.rva == 0:
        return []
    try:
        return _read_tree(pe, image, pe.offset(directory.rva))
    except (struct.error, UnicodeDecodeError):
        raise ImageError("the resource directory is cut off or malformed") from None


def set_code_pages(path, code_page=CODE_PAGE_WESTERN):
    """Writes code_page into every resource data entry of the image at path."""
    with open(path, "r+b") as image_file:
        image = bytearray(image_file.read())
        for resource in read_resources(image):
            struct.pack_into("<I", image, resource.entry_offset + 8, code_page)
        image_file.seek(0)
        image_file.write(image)
