"""The headers of a PE image: file and optional header fields, the data
directories and the section table, and the mapping from an RVA to a file
offset. Every later reader (resources, imports, load configuration,
signature) starts from here.

whole_image() is the one definition of a whole PE image that pack, sign and
inspect share: headers, every section's data and the signature all lie
inside the file. Windows refuses to load an image cut anywhere in them.
"""
import struct
from dataclasses import dataclass
from typing import List

from image_file import unpack_at

DOS_SIGNATURE = b"MZ"
PE_SIGNATURE = b"PE\0\0"
DOS_PE_OFFSET_FIELD = 0x3C
FILE_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
DATA_DIRECTORY_SIZE = 8

DOS_HEADER_SIZE = 64

OPTIONAL_MAGIC_PE32 = 0x10B
OPTIONAL_MAGIC_PE32_PLUS = 0x20B
# Where the data directories start inside the optional header.
DIRECTORIES_OFFSET = {OPTIONAL_MAGIC_PE32: 96, OPTIONAL_MAGIC_PE32_PLUS: 112}
# Optional header offsets shared by PE32 and PE32+.
SIZE_OF_HEADERS_OFFSET = 60
CHECKSUM_OFFSET = 64
SUBSYSTEM_OFFSET = 68
DLL_CHARACTERISTICS_OFFSET = 70
NUMBER_OF_RVA_AND_SIZES = {OPTIONAL_MAGIC_PE32: 92, OPTIONAL_MAGIC_PE32_PLUS: 108}

DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
DIRECTORY_SECURITY = 4
DIRECTORY_LOAD_CONFIG = 10
DIRECTORY_DELAY_IMPORT = 13


class ImageError(Exception):
    pass


class CutOffImage(ImageError):
    """The image's headers say it goes on past the end of the file."""


@dataclass
class Section:
    name: str
    rva: int
    virtual_size: int
    raw_offset: int
    raw_size: int


@dataclass
class Directory:
    rva: int  # a file offset, not an RVA, for the security directory
    size: int


class PeImage:
    def __init__(self, image: bytes):
        self.image = image
        if image[:2] != DOS_SIGNATURE:
            raise ImageError("not a PE image (no MZ header)")
        if len(image) < DOS_HEADER_SIZE:
            raise CutOffImage(f"cut off: {len(image)} bytes, shorter than the "
                              f"{DOS_HEADER_SIZE}-byte DOS header")
        pe = self.u32(DOS_PE_OFFSET_FIELD)
        if pe + len(PE_SIGNATURE) > len(image):
            raise CutOffImage(f"cut off: its PE header would start at byte {pe:,}, "
                              f"past the end of the file ({len(image):,} bytes)")
        if image[pe:pe + 4] != PE_SIGNATURE:
            raise ImageError("not a PE image (no PE signature)")
        file_header = pe + 4
        (self.machine, section_count, _, _, _, optional_size,
         self.characteristics) = self.unpack("<HHIIIHH", file_header)
        self.optional = file_header + FILE_HEADER_SIZE
        self.optional_size = optional_size
        self.magic = self.u16(self.optional)
        if self.magic not in DIRECTORIES_OFFSET:
            raise ImageError(f"unknown optional header magic {self.magic:#x}")
        self.checksum_offset = self.optional + CHECKSUM_OFFSET
        self.size_of_headers = self.u32(self.optional + SIZE_OF_HEADERS_OFFSET)
        self.subsystem = self.u16(self.optional + SUBSYSTEM_OFFSET)
        self.dll_characteristics = self.u16(self.optional + DLL_CHARACTERISTICS_OFFSET)
        directory_count = self.u32(self.optional + NUMBER_OF_RVA_AND_SIZES[self.magic])
        first = self.optional + DIRECTORIES_OFFSET[self.magic]
        self.directories = [Directory(*self.unpack("<II", first + DATA_DIRECTORY_SIZE * index))
                            for index in range(directory_count)]
        table = self.optional + optional_size
        self.headers_end = table + SECTION_HEADER_SIZE * section_count
        self.sections: List[Section] = []
        for index in range(section_count):
            at = table + SECTION_HEADER_SIZE * index
            name = image[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            virtual_size, rva, raw_size, raw_offset = self.unpack("<IIII", at + 8)
            self.sections.append(Section(name, rva, virtual_size, raw_offset, raw_size))

    def unpack(self, layout, offset):
        try:
            return unpack_at(self.image, layout, offset)
        except struct.error:
            raise CutOffImage(f"cut off: its headers go on past byte {offset:,}, the end of "
                              f"the file ({len(self.image):,} bytes)") from None

    def u16(self, offset):
        return self.unpack("<H", offset)[0]

    def u32(self, offset):
        return self.unpack("<I", offset)[0]

    def directory(self, index) -> Directory:
        if index < len(self.directories):
            return self.directories[index]
        return Directory(0, 0)

    def offset(self, rva):
        for section in self.sections:
            if section.rva <= rva < section.rva + max(section.virtual_size, section.raw_size):
                if rva - section.rva >= section.raw_size:
                    raise ImageError(f"RVA {rva:#x} lies outside the file's data")
                return section.raw_offset + rva - section.rva
        raise ImageError(f"RVA {rva:#x} is in no section")

    def c_string(self, rva):
        start = self.offset(rva)
        end = self.image.find(b"\0", start)
        if end < 0:
            raise ImageError(f"string at RVA {rva:#x} is not terminated")
        return bytes(self.image[start:end]).decode("ascii", "replace")


def _cut_off(what, end, size):
    return CutOffImage(f"cut off: {what} ends at byte {end:,}, but the file has {size:,} bytes")


def whole_image(image) -> PeImage:
    """The image's headers, when the image is whole: its headers, every
    section's data and its signature lie inside the file. Raises ImageError
    (CutOffImage when the file ends too soon) with the reason."""
    pe = PeImage(image)
    size = len(image)
    directories_end = DIRECTORIES_OFFSET[pe.magic] + DATA_DIRECTORY_SIZE * len(pe.directories)
    if pe.optional_size < directories_end:
        raise ImageError(f"not a valid PE image: its optional header ({pe.optional_size} bytes) "
                         f"is shorter than the {directories_end} bytes its fields take")
    for what, end in (("its section table", pe.headers_end),
                      ("its headers (SizeOfHeaders)", pe.size_of_headers)):
        if end > size:
            raise _cut_off(what, end, size)
    for section in pe.sections:
        end = section.raw_offset + section.raw_size
        if section.raw_size and end > size:
            raise _cut_off(f"section {section.name}'s data", end, size)
    security = pe.directory(DIRECTORY_SECURITY)
    if security.rva and security.rva + security.size > size:
        raise _cut_off("its signature", security.rva + security.size, size)
    return pe
