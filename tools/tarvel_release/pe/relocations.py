"""The base relocation table, read as Windows' loader applies it when it
maps an image away from its preferred base (on every load of an image that
asks for ASLR).

What is checked follows the PE format's description of the table: a run of
blocks, each a page RVA and a block size (8 bytes) followed by 16-bit
entries, a type in the top four bits and an offset into the page in the
rest. The block size counts the header; a block must hold whole entries and
end inside the table. On x64 the loader's entry types are ABSOLUTE (padding,
skipped) and DIR64 (an 8-byte address). Every page and every fixup lies
inside the image. The same document says that no table is bound to a
section of a given name, so the table's place is judged by what it shares:
a table that shares bytes with the resource tree is garbage to one of them.
"""
import struct

from .image import DIRECTORY_RESOURCE, ImageError

DIRECTORY_BASE_RELOCATION = 5
BLOCK_HEADER_SIZE = 8
ENTRY_SIZE = 2
TYPE_SHIFT = 12
OFFSET_MASK = 0x0FFF
RELOCATION_ABSOLUTE = 0
RELOCATION_DIR64 = 10
KNOWN_TYPES = {RELOCATION_ABSOLUTE: "ABSOLUTE", RELOCATION_DIR64: "DIR64"}
DIR64_SIZE = 8
PAGE_SPAN = OFFSET_MASK + 1

# An image's table is a small part of it (a few hundred KiB for a large
# program); past this, reading it would cost more than inspect's budget.
MAX_TABLE_SIZE = 8 << 20

# The high byte of an entry (little-endian, so its second byte) holds the
# type in its top four bits: the bytes whose type the loader knows.
_KNOWN_HIGH_BYTES = bytes(byte for byte in range(256) if byte >> 4 in KNOWN_TYPES)


def _overlaps(start, size, other):
    return other.size and start < other.rva + other.size and other.rva < start + size


def _unknown_type(entries):
    """The first entry type outside KNOWN_TYPES among the entries, or None;
    the check runs in one pass over the entries' high bytes."""
    unknown = entries[1::ENTRY_SIZE].translate(None, _KNOWN_HIGH_BYTES)
    return unknown[0] >> 4 if unknown else None


def _fixup_past_image(page_rva, entries, image_size):
    """The RVA of the first DIR64 fixup that ends past the image, or None.
    Only a page that ends near the image's end can hold one."""
    if page_rva + PAGE_SPAN + DIR64_SIZE <= image_size:
        return None
    for entry, in struct.iter_unpack("<H", entries):
        if entry >> TYPE_SHIFT == RELOCATION_DIR64:
            rva = page_rva + (entry & OFFSET_MASK)
            if rva + DIR64_SIZE > image_size:
                return rva
    return None


def _block(what, at):
    return f"has {what} that the loader cannot apply: the block at offset {at:#x}"


def relocation_problem(pe):
    """None when the loader can apply the image's base relocations (or it
    has none), else why not, as what the image has ("has a base relocation
    table that ...")."""
    directory = pe.directory(DIRECTORY_BASE_RELOCATION)
    if directory.size == 0:
        return None
    what = f"a base relocation table ({directory.rva:#x}, {directory.size:,} bytes)"
    if directory.size > MAX_TABLE_SIZE:
        return (f"has {what} that was not checked: it is larger than the "
                f"{MAX_TABLE_SIZE >> 20} MiB the tools read of it")
    if pe.section_of(directory.rva) is None:
        return f"has {what} in no section"
    if _overlaps(directory.rva, directory.size, pe.directory(DIRECTORY_RESOURCE)):
        return (f"has {what} that shares bytes with the resource tree: the loader would "
                "apply resource data as relocations")
    try:
        table = pe.read_at(pe.offset(directory.rva, directory.size), directory.size)
    except ImageError as error:
        return f"has {what} that the loader cannot read: {error}"
    at = 0
    while at < directory.size:
        if directory.size - at < BLOCK_HEADER_SIZE:
            return f"{_block(what, at)} is cut off inside its 8-byte header"
        page_rva, block_size = struct.unpack_from("<II", table, at)
        if block_size < BLOCK_HEADER_SIZE or block_size % ENTRY_SIZE:
            return (f"{_block(what, at)} says it is {block_size:,} bytes: a block is its 8-byte "
                    "header and whole 2-byte entries")
        if block_size > directory.size - at:
            return f"{_block(what, at)} ({block_size:,} bytes) runs past the end of the table"
        if page_rva >= pe.size_of_image:
            return f"{_block(what, at)} is for page {page_rva:#x}, outside the image"
        entries = table[at + BLOCK_HEADER_SIZE:at + block_size]
        unknown = _unknown_type(entries)
        if unknown is not None:
            return (f"{_block(what, at)} holds an entry of type {unknown}; the loader applies only "
                    "ABSOLUTE (0) and DIR64 (10) on x64")
        fixup = _fixup_past_image(page_rva, entries, pe.size_of_image)
        if fixup is not None:
            return f"{_block(what, at)} fixes up {fixup:#x}, whose 8 bytes end outside the image"
        at += block_size
    return None
