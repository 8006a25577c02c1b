"""The headers of a PE image: file and optional header fields, the data
directories and the section table, and the mapping from an RVA to a file
offset. Every later reader (resources, imports, load configuration,
signature) starts from here.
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

OPTIONAL_MAGIC_PE32 = 0x10B
OPTIONAL_MAGIC_PE32_PLUS = 0x20B
# Where the data directories start inside the optional header.
DIRECTORIES_OFFSET = {OPTIONAL_MAGIC_PE32: 96, OPTIONAL_MAGIC_PE32_PLUS: 112}
# Optional header offsets shared by PE32 and PE32+.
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
        if image[:2] != DOS_SIGNATURE or len(image) < DOS_PE_OFFSET_FIELD + 4:
            raise ImageError("not a PE image (no MZ header)")
        pe = self.u32(DOS_PE_OFFSET_FIELD)
        if image[pe:pe + 4] != PE_SIGNATURE:
            raise ImageError("not a PE image (no PE signature)")
        file_header = pe + 4
        (self.machine, section_count, _, _, _, optional_size,
         self.characteristics) = self.unpack("<HHIIIHH", file_header)
        self.optional = file_header + FILE_HEADER_SIZE
        self.magic = self.u16(self.optional)
        if self.magic not in DIRECTORIES_OFFSET:
            raise ImageError(f"unknown optional header magic {self.magic:#x}")
        self.checksum_offset = self.optional + CHECKSUM_OFFSET
        self.subsystem = self.u16(self.optional + SUBSYSTEM_OFFSET)
        self.dll_characteristics = self.u16(self.optional + DLL_CHARACTERISTICS_OFFSET)
        directory_count = self.u32(self.optional + NUMBER_OF_RVA_AND_SIZES[self.magic])
        first = self.optional + DIRECTORIES_OFFSET[self.magic]
        self.directories = [Directory(*self.unpack("<II", first + DATA_DIRECTORY_SIZE * index))
                            for index in range(directory_count)]
        table = self.optional + optional_size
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
            raise ImageError(f"image cut off at offset {offset:#x}") from None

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
