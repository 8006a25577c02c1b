"""The headers of a PE image, read with every offset checked: file and
optional header fields, the data directories and the section table, the
mapping from an RVA to a file offset, and bounded reads of what lies at an
RVA (a table, a string). Every later reader (resources, imports, load
configuration, signature) reads through here, so no field of a hostile
image can make a reader loop, allocate or read without bound.

whole_image() is the one definition of a whole PE image that pack, sign and
inspect share: headers, every section's data and the signature lie inside
the file, and the headers are consistent the way Windows' loader requires.
Whether Windows starts a program from it is runnable.py's question.
"""
import struct
from dataclasses import dataclass
from typing import List

from .image_file import unpack_at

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
SECTION_ALIGNMENT_OFFSET = 32
FILE_ALIGNMENT_OFFSET = 36
SIZE_OF_IMAGE_OFFSET = 56
SIZE_OF_HEADERS_OFFSET = 60
CHECKSUM_OFFSET = 64
SUBSYSTEM_OFFSET = 68
DLL_CHARACTERISTICS_OFFSET = 70
NUMBER_OF_RVA_AND_SIZES = {OPTIONAL_MAGIC_PE32: 92, OPTIONAL_MAGIC_PE32_PLUS: 108}

# The data directories that exist. A larger NumberOfRvaAndSizes is taken as
# 16, as the loader takes it: it never looks past the 16th entry, so the
# rest of such a header is neither read nor refused.
DIRECTORY_COUNT = 16
# The loader maps at most 96 sections (the PE format's own limit).
MAX_SECTIONS = 96

DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
DIRECTORY_SECURITY = 4
DIRECTORY_LOAD_CONFIG = 10
DIRECTORY_DELAY_IMPORT = 13

IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000

# The smallest page of the machines Windows runs: below it, file and
# section alignment must be equal.
PAGE_SIZE = 4096


class ImageError(Exception):
    pass


class CutOffImage(ImageError):
    """The image's headers say it goes on past the end of the file."""


class MalformedImage(ImageError):
    """The image's headers contradict each other; Windows refuses to load it."""


@dataclass
class Section:
    name: str
    rva: int
    virtual_size: int
    raw_offset: int
    raw_size: int

    @property
    def mapped_size(self):
        """The bytes the section takes in memory before alignment: its
        virtual size, or its raw size when the linker left that 0."""
        return self.virtual_size or self.raw_size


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
        self.section_alignment = self.u32(self.optional + SECTION_ALIGNMENT_OFFSET)
        self.file_alignment = self.u32(self.optional + FILE_ALIGNMENT_OFFSET)
        self.size_of_image = self.u32(self.optional + SIZE_OF_IMAGE_OFFSET)
        self.size_of_headers = self.u32(self.optional + SIZE_OF_HEADERS_OFFSET)
        self.subsystem = self.u16(self.optional + SUBSYSTEM_OFFSET)
        self.dll_characteristics = self.u16(self.optional + DLL_CHARACTERISTICS_OFFSET)
        count = min(self.u32(self.optional + NUMBER_OF_RVA_AND_SIZES[self.magic]),
                    DIRECTORY_COUNT)
        first = self.optional + DIRECTORIES_OFFSET[self.magic]
        fields = self.unpack(f"<{2 * count}I", first)
        self.directories = [Directory(fields[2 * index], fields[2 * index + 1])
                            for index in range(count)]
        if section_count > MAX_SECTIONS:
            raise MalformedImage(f"malformed: {section_count} sections, more than the "
                                 f"{MAX_SECTIONS} Windows loads")
        table = self.optional + optional_size
        self.headers_end = table + SECTION_HEADER_SIZE * section_count
        self.sections: List[Section] = []
        for index in range(section_count):
            at = table + SECTION_HEADER_SIZE * index
            name = self.read_at(at, 8).rstrip(b"\0").decode("ascii", "replace")
            virtual_size, rva, raw_size, raw_offset = self.unpack("<IIII", at + 8)
            self.sections.append(Section(name, rva, virtual_size, raw_offset, raw_size))

    def read_at(self, offset, size):
        """size bytes at the file offset, all of them inside the file."""
        data = bytes(self.image[offset:offset + size])
        if len(data) != size:
            raise CutOffImage(f"cut off: its headers go on past byte {offset:,}, the end of "
                              f"the file ({len(self.image):,} bytes)")
        return data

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

    def section_of(self, rva):
        for section in self.sections:
            if section.rva <= rva < section.rva + section.mapped_size:
                return section
        return None

    def offset(self, rva, size=1):
        """The file offset of the size bytes at rva, all of them inside one
        section's data in the file."""
        section = self.section_of(rva)
        if section is None:
            raise ImageError(f"RVA {rva:#x} is in no section")
        end = min(section.raw_size, section.mapped_size)
        if rva - section.rva + size > end:
            raise ImageError(f"RVA {rva:#x} ({size:,} bytes) runs outside section "
                             f"{section.name}'s data in the file")
        return section.raw_offset + rva - section.rva

    def fields(self, layout, rva):
        """The fields of layout at rva, inside one section's data."""
        return self.unpack(layout, self.offset(rva, struct.calcsize(layout)))

    def c_string(self, rva, limit):
        """The NUL-terminated text at rva, refused when it runs past `limit`
        bytes or past its section's data."""
        section = self.section_of(rva)
        start = self.offset(rva)
        data_end = section.raw_offset + min(section.raw_size, section.mapped_size)
        piece = bytes(self.image[start:min(start + limit + 1, data_end)])
        end = piece.find(b"\0")
        if end < 0:
            raise ImageError(f"string at RVA {rva:#x} is not terminated within "
                             f"{min(limit, len(piece)):,} bytes")
        return piece[:end].decode("ascii", "replace")

    def table(self, rva, entry_size, limit, what):
        """The entries (bytes) of a table at rva that ends with an entry of
        zeros, as the loader walks it; refused when it holds more than
        `limit` entries or runs past its section's data."""
        entries = []
        at = rva
        while True:
            try:
                start = self.offset(at, entry_size)
            except ImageError:
                raise MalformedImage(f"malformed: {what} runs out of its section before its "
                                     "closing entry of zeros") from None
            entry = bytes(self.image[start:start + entry_size])
            if not any(entry):
                return entries
            if len(entries) == limit:
                raise MalformedImage(f"malformed: {what} holds more than {limit:,} entries")
            entries.append(entry)
            at += entry_size


def _cut_off(what, end, size):
    return CutOffImage(f"cut off: {what} ends at byte {end:,}, but the file has {size:,} bytes")


def _align(value, alignment):
    return -(-value // alignment) * alignment


def _power_of_two(value):
    return value > 0 and value & (value - 1) == 0


def _check_cut_off(pe, size):
    for what, end in (("its section table", pe.headers_end),
                      ("its headers (SizeOfHeaders)", pe.size_of_headers)):
        if end > size:
            raise _cut_off(what, end, size)
    for section in pe.sections:
        end = section.raw_offset + section.raw_size
        if section.raw_size and end > size:
            raise _cut_off(f"section {section.name}'s data", end, size)
    # The whole certificate table, not only its start, must be in the file.
    security = pe.directory(DIRECTORY_SECURITY)
    if security.rva and security.rva + security.size > size:
        raise _cut_off("its signature (the certificate table)", security.rva + security.size,
                       size)


def _check_layout(pe):
    """What the loader checks of the headers' layout, taken literally from
    the PE format's rules: the alignments, SizeOfHeaders and SizeOfImage,
    and sections in ascending, adjacent order, each on its alignment."""
    section_alignment, file_alignment = pe.section_alignment, pe.file_alignment
    if not (_power_of_two(section_alignment) and _power_of_two(file_alignment)):
        raise MalformedImage(f"malformed: SectionAlignment {section_alignment:#x} and "
                             f"FileAlignment {file_alignment:#x} must be powers of two")
    if section_alignment < file_alignment or (
            section_alignment < PAGE_SIZE and section_alignment != file_alignment):
        raise MalformedImage(f"malformed: SectionAlignment {section_alignment:#x} does not fit "
                             f"FileAlignment {file_alignment:#x}")
    # SizeOfHeaders is the headers rounded up to FileAlignment. Larger
    # multiples (room a linker keeps for more section headers) are what
    # linkers write and the loader maps, so only a multiple is required.
    if pe.size_of_headers < pe.headers_end or pe.size_of_headers % file_alignment:
        raise MalformedImage(f"malformed: SizeOfHeaders {pe.size_of_headers:#x} is not the "
                             f"headers ({pe.headers_end:#x} bytes) rounded up to FileAlignment "
                             f"{file_alignment:#x}")
    mapped_end = _align(pe.size_of_headers, section_alignment)
    for section in pe.sections:
        # Sections follow one another in memory in ascending order, each
        # where the one before it ends, rounded up to SectionAlignment.
        if section.rva != mapped_end:
            raise MalformedImage(
                f"malformed: section {section.name} is at RVA {section.rva:#x}, but the "
                f"headers and sections before it end at {mapped_end:#x} (sections must be in "
                f"ascending order, adjacent, and must not overlap)")
        if section.raw_size and (section.raw_offset % file_alignment or
                                 section.raw_size % file_alignment or
                                 section.raw_offset < pe.size_of_headers):
            raise MalformedImage(f"malformed: section {section.name}'s data (at byte "
                                 f"{section.raw_offset:#x}, {section.raw_size:#x} bytes) is not "
                                 f"on FileAlignment {file_alignment:#x} after the headers")
        mapped_end = _align(section.rva + section.mapped_size, section_alignment)
    if pe.size_of_image != mapped_end:
        raise MalformedImage(f"malformed: SizeOfImage {pe.size_of_image:#x} is not where the "
                             f"last section ends, rounded up to SectionAlignment "
                             f"({mapped_end:#x})")


def _check_directories(pe):
    """Every data directory (but the certificate table, which is no part of
    the mapped image) lies inside the headers or inside one section."""
    for index, directory in enumerate(pe.directories):
        if index == DIRECTORY_SECURITY or directory.size == 0:
            continue
        end = directory.rva + directory.size
        if end <= pe.size_of_headers:
            continue
        section = pe.section_of(directory.rva)
        if section is None or end > section.rva + section.mapped_size:
            raise MalformedImage(f"malformed: data directory {index} ({directory.rva:#x}, "
                                 f"{directory.size:,} bytes) lies outside its section")


def whole_image(image) -> PeImage:
    """The image's headers, when the image is whole and Windows' loader
    would take its layout: its headers, every section's data and its
    signature lie inside the file, and headers, sections and data
    directories agree. Raises ImageError (CutOffImage when the file ends
    too soon, MalformedImage when the headers disagree) with the reason."""
    pe = PeImage(image)
    directories_end = DIRECTORIES_OFFSET[pe.magic] + DATA_DIRECTORY_SIZE * len(pe.directories)
    if pe.optional_size < directories_end:
        raise MalformedImage(f"malformed: its optional header ({pe.optional_size} bytes) is "
                             f"shorter than the {directories_end} bytes its fields and "
                             f"{len(pe.directories)} data directories take")
    _check_cut_off(pe, len(image))
    _check_layout(pe)
    _check_directories(pe)
    return pe
