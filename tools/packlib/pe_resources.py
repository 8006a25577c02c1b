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

ResourceId = Union[int, str]

CODE_PAGE_WESTERN = 1252
_RESOURCE_DIRECTORY = 2


class ImageError(Exception):
    pass


@dataclass
class ImageResource:
    type: ResourceId
    name: ResourceId
    language: int
    code_page: int
    data: bytes
    entry_offset: int  # file offset of its IMAGE_RESOURCE_DATA_ENTRY


class _Image:
    def __init__(self, image: bytes):
        self.image = image
        if image[:2] != b"MZ":
            raise ImageError("not a PE image (no MZ header)")
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[pe:pe + 4] != b"PE\0\0":
            raise ImageError("not a PE image (no PE signature)")
        sections = struct.unpack_from("<H", image, pe + 6)[0]
        optional_size = struct.unpack_from("<H", image, pe + 20)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", image, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.rsrc_rva, self.rsrc_size = struct.unpack_from(
            "<II", image, directories + 8 * _RESOURCE_DIRECTORY)
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            (virtual_size, rva, raw_size, raw_offset) = struct.unpack_from(
                "<IIII", image, table + 40 * index + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset, raw_size))

    def offset(self, rva):
        for start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + size:
                if rva - start >= raw_size:
                    raise ImageError(f"RVA {rva:#x} lies outside the file's data")
                return raw_offset + rva - start
        raise ImageError(f"RVA {rva:#x} is in no section")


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


def read_resources(image: bytes) -> List[ImageResource]:
    """Every resource of the image, in directory order."""
    pe = _Image(image)
    if pe.rsrc_rva == 0:
        return []
    base = pe.offset(pe.rsrc_rva)
    found = []
    for type_id, type_target in _entries(image, base, 0):
        for name, name_target in _entries(image, base, type_target & 0x7FFFFFFF):
            for language, entry in _entries(image, base, name_target & 0x7FFFFFFF):
                if entry & 0x80000000:
                    raise ImageError("resource tree deeper than three levels")
                data_rva, size, code_page, _ = struct.unpack_from("<IIII", image, base + entry)
                start = pe.offset(data_rva) if size else 0
                found.append(ImageResource(type_id, name, language, code_page,
                                           bytes(image[start:start + size]), base + entry))
    return found


def set_code_pages(path, code_page=CODE_PAGE_WESTERN):
    """Writes code_page into every resource data entry of the image at path."""
    with open(path, "r+b") as image_file:
        image = bytearray(image_file.read())
        for resource in read_resources(image):
            struct.pack_into("<I", image, resource.entry_offset + 8, code_page)
        image_file.seek(0)
        image_file.write(image)
