"""Moves a 64-bit PE image to another base the way Windows' loader does when
it maps a DYNAMIC_BASE image at a random address, so that Wine, which loads
an image at its preferred base, runs relocated code: every entry of the
image's own base-relocation directory (found through the data directory, as
the loader finds it, never by a section's name) is applied for the new
base, and ImageBase and the checksum are changed to match.

Read from the headers independently of the tools' own PE reader, so that a
fault there is not repeated here. Only the entry types an x64 image holds
are applied (IMAGE_REL_BASED_DIR64, and IMAGE_REL_BASED_ABSOLUTE, which
pads a block); any other type, a block that runs past the directory and a
field outside the file's data are refused, as the loader refuses them.
"""
import struct

PE32_PLUS = 0x20B
IMAGE_BASE = 24              # optional header offsets (PE32+)
CHECKSUM = 64
DLL_CHARACTERISTICS = 70
NUMBER_OF_RVA_AND_SIZES = 108
DATA_DIRECTORIES = 112
DIRECTORY_RESOURCE = 2
DIRECTORY_SECURITY = 4
DIRECTORY_BASE_RELOCATION = 5
DYNAMIC_BASE = 0x0040
BLOCK_HEADER = 8
REL_BASED_ABSOLUTE = 0
REL_BASED_DIR64 = 10
# Windows maps images on 64 KiB boundaries (the allocation granularity).
ALLOCATION_GRANULARITY = 1 << 16


class RebaseError(Exception):
    pass


class _Headers:
    def __init__(self, image):
        self.image = image
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
            raise RebaseError("not a PE image")
        sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
        self.optional = pe + 24
        if struct.unpack_from("<H", image, self.optional)[0] != PE32_PLUS:
            raise RebaseError("not a PE32+ image")
        self.dll_characteristics = self.u16(self.optional + DLL_CHARACTERISTICS)
        self.image_base = struct.unpack_from("<Q", image, self.optional + IMAGE_BASE)[0]
        self.directory_count = self.u32(self.optional + NUMBER_OF_RVA_AND_SIZES)
        table = self.optional + optional_size
        # (name, rva, virtual size, raw size, raw offset) of each section.
        self.sections = []
        for index in range(sections):
            at = table + 40 * index
            name = image[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            self.sections.append((name,) + struct.unpack_from("<IIII", image, at + 8))

    def u16(self, offset):
        return struct.unpack_from("<H", self.image, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.image, offset)[0]

    def directory(self, index):
        """(rva, size) of a data directory; (0, 0) past the ones the image has."""
        if index >= self.directory_count:
            return 0, 0
        return struct.unpack_from("<II", self.image, self.optional + DATA_DIRECTORIES + 8 * index)

    def offset(self, rva, length):
        """The file offset of length bytes at rva, which must lie in one
        section's data in the file."""
        for name, virtual_size, start, raw_size, raw_offset in self.sections:
            if start <= rva < start + max(virtual_size, raw_size):
                mapped = min(virtual_size, raw_size) if virtual_size else raw_size
                if rva + length > start + mapped:
                    raise RebaseError(f"{length} bytes at RVA {rva:#x} run past the data of "
                                      f"section {name}")
                return raw_offset + rva - start
        raise RebaseError(f"RVA {rva:#x} is in no section")


def relocations(image):
    """The RVA of every field that IMAGE_REL_BASED_DIR64 entries of the
    image's base-relocation directory name, in the directory's order."""
    headers = _Headers(image)
    rva, size = headers.directory(DIRECTORY_BASE_RELOCATION)
    if not size:
        raise RebaseError("the image has no base-relocation directory")
    start = headers.offset(rva, size)
    fields = []
    at = start
    while at < start + size:
        if start + size - at < BLOCK_HEADER:
            raise RebaseError(f"a block header at {at - start} is cut off by the directory's end")
        page, block_size = struct.unpack_from("<II", image, at)
        if block_size < BLOCK_HEADER or block_size % 2 or at + block_size > start + size:
            raise RebaseError(f"the block at {at - start} has size {block_size}, which does "
                              f"not fit the directory of {size} bytes")
        for (entry,) in struct.iter_unpack("<H", image[at + BLOCK_HEADER:at + block_size]):
            kind, offset = entry >> 12, entry & 0xFFF
            if kind == REL_BASED_DIR64:
                fields.append(page + offset)
            elif kind != REL_BASED_ABSOLUTE:
                raise RebaseError(f"the block for page {page:#x} holds an entry of type {kind}, "
                                  "which an x64 image never carries")
        at += block_size
    return fields


def rebase(image, new_base, apply_relocations=True):
    """The image moved to new_base (bytes). apply_relocations=False changes
    only ImageBase: an image that runs there anyway was not relocated."""
    headers = _Headers(image)
    if not headers.dll_characteristics & DYNAMIC_BASE:
        raise RebaseError("the image is not DYNAMIC_BASE: Windows loads it where it says")
    if headers.directory(DIRECTORY_SECURITY)[1]:
        raise RebaseError("the image is signed: moving it would break the signature")
    if new_base % ALLOCATION_GRANULARITY:
        raise RebaseError(f"{new_base:#x} is not on a 64 KiB boundary")
    delta = new_base - headers.image_base
    moved = bytearray(image)
    if apply_relocations:
        for rva in relocations(image):
            at = headers.offset(rva, 8)
            value = struct.unpack_from("<Q", moved, at)[0]
            struct.pack_into("<Q", moved, at, (value + delta) & 0xFFFFFFFFFFFFFFFF)
    struct.pack_into("<Q", moved, headers.optional + IMAGE_BASE, new_base)
    struct.pack_into("<I", moved, headers.optional + CHECKSUM, pe_checksum(moved))
    return bytes(moved)


def image_base(image):
    return _Headers(image).image_base


def directory_places(image):
    """For each data directory the image has (other than the security one,
    which holds a file offset), where it points: (the name of its section,
    its offset in that section, its size); an empty one is left out."""
    headers = _Headers(image)
    found = {}
    for index in range(min(headers.directory_count, 16)):
        rva, size = headers.directory(index)
        if index == DIRECTORY_SECURITY or not size:
            continue
        found[index] = (None, rva, size)
        for name, virtual_size, start, raw_size, _ in headers.sections:
            if start <= rva < start + max(virtual_size, raw_size):
                found[index] = (name, rva - start, size)
    return found


def section_bytes(image, name):
    for section, _, _, raw_size, raw_offset in _Headers(image).sections:
        if section == name:
            return bytes(image[raw_offset:raw_offset + raw_size])
    raise RebaseError(f"the image has no section {name}")


def pe_checksum(image):
    """The PE checksum of the whole image at once, as a reader would take it:
    16-bit words with end-around carry, the field counted as 0, plus the
    length."""
    offset = _Headers(image).optional + CHECKSUM
    data = bytearray(image)
    data[offset:offset + 4] = bytes(4)
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF
