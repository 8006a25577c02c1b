"""Hostile PE images, made from scratch: each shape is a small, well-formed
x64 GUI image (a code section, imports, resources) with one thing made
hostile, the way a careless or malicious file reaches inspect. A shape
takes a scale: the tests build each one small, the benchmark at the size
that once made the tools run for minutes. A large shape's bulk is zeros at
the end of its last section, written as a hole, so a 1.5 GB image costs no
disk.

shape(name, scale) gives a Built image; Built.write(path) writes it.
"""
import struct
import zlib
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Tuple

SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
HEADERS_SIZE = 0x400
PE_OFFSET = 0x40
OPTIONAL = PE_OFFSET + 24
OPTIONAL_SIZE = 240
SECTION_TABLE = OPTIONAL + OPTIONAL_SIZE
SUBDIRECTORY = 0x80000000

# Optional header fields (PE32+), offsets from its start.
FIELD_SECTION_ALIGNMENT = 32
FIELD_SIZE_OF_IMAGE = 56
FIELD_SIZE_OF_HEADERS = 60
FIELD_NUMBER_OF_RVA_AND_SIZES = 108
DIRECTORIES = 112
# File header fields, offsets from its start.
FILE_HEADER = PE_OFFSET + 4
FIELD_SECTION_COUNT = 2
FIELD_OPTIONAL_SIZE = 16
FIELD_CHARACTERISTICS = 18

DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
CHARACTERISTICS = 0x0022  # executable image, large address aware
DLL_CHARACTERISTICS = 0x8160  # high-entropy VA, ASLR, NX, terminal server aware


def align(value, alignment):
    return -(-value // alignment) * alignment


@dataclass
class SectionData:
    data: bytes
    hole: int = 0  # zeros after data, written as a hole in the file
    directories: Dict[int, Tuple[int, int]] = field(default_factory=dict)  # index: (rva, size)


@dataclass
class Built:
    data: bytearray
    length: int

    def section_header(self, index):
        return SECTION_TABLE + 40 * index

    def patch(self, offset, layout, *values):
        struct.pack_into(layout, self.data, offset, *values)
        return self

    def write(self, path):
        with open(path, "wb") as out:
            out.write(self.data)
            out.truncate(self.length)
        return path


def build(sections: List[Tuple[str, Callable[[int], SectionData]]]) -> Built:
    """An image of the named sections, each made by its function from the
    RVA it gets, laid out as a linker lays them out."""
    headers_size = max(HEADERS_SIZE, align(SECTION_TABLE + 40 * len(sections), FILE_ALIGNMENT))
    headers = bytearray(headers_size)
    headers[:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, PE_OFFSET)
    body = bytearray()
    table = []
    directories = {}
    rva, raw = align(headers_size, SECTION_ALIGNMENT), headers_size
    for index, (name, make) in enumerate(sections):
        made = make(rva)
        size = len(made.data) + made.hole
        raw_size = align(size, FILE_ALIGNMENT)
        table.append((name, size, rva, raw_size, raw))
        directories.update(made.directories)
        body += made.data
        if index < len(sections) - 1:  # the last one ends where the file ends
            body += bytes(raw_size - len(made.data))
        rva = align(rva + size, SECTION_ALIGNMENT)
        raw += raw_size
    headers[PE_OFFSET:PE_OFFSET + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", headers, PE_OFFSET + 4, 0x8664, len(table), 0, 0, 0,
                     OPTIONAL_SIZE, CHARACTERISTICS)
    struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", headers, OPTIONAL,
                     0x20B, 14, 0, FILE_ALIGNMENT, 0, 0, SECTION_ALIGNMENT, SECTION_ALIGNMENT,
                     0x140000000, SECTION_ALIGNMENT, FILE_ALIGNMENT, 6, 0, 0, 0, 6, 0, 0,
                     rva, headers_size, 0, 2, DLL_CHARACTERISTICS,
                     1 << 20, 1 << 12, 1 << 20, 1 << 12, 0, 16)
    for index, (directory_rva, size) in directories.items():
        struct.pack_into("<II", headers, OPTIONAL + DIRECTORIES + 8 * index, directory_rva, size)
    for index, (name, size, section_rva, raw_size, raw_offset) in enumerate(table):
        struct.pack_into("<8sIIIIIIHHI", headers, SECTION_TABLE + 40 * index, name.encode(),
                         size, section_rva, raw_size, raw_offset, 0, 0, 0, 0, 0x40000040)
    return Built(headers + body, raw)


def code(rva):
    return SectionData(b"\xC3" + bytes(15))  # ret


def imports(names=(b"KERNEL32.dll",), descriptors=None, name_bytes=None):
    """An import section: one descriptor per DLL name (or `descriptors`
    copies naming the first name), a null descriptor, then the names
    (name_bytes, when given, stands for the first name as it is stored)."""
    def make(rva):
        count = len(names) if descriptors is None else descriptors
        table_size = 20 * (count + 1)
        stored = [name_bytes if name_bytes is not None and index == 0 else name + b"\0"
                  for index, name in enumerate(names)]
        offsets, at = [], table_size
        for name in stored:
            offsets.append(at)
            at += len(name)
        data = bytearray()
        for index in range(count):
            name_at = offsets[index] if descriptors is None else offsets[0]
            data += struct.pack("<IIIII", 0, 0, 0, rva + name_at, 0)
        data += bytes(20)
        for name in stored:
            data += name
        return SectionData(bytes(data), directories={DIRECTORY_IMPORT: (rva, table_size)})
    return make


class ResourceTree:
    """A resource section's bytes built by hand: directories, data entries
    and names at offsets the caller chooses, so trees of any shape (shared,
    cyclic, too deep) can be written."""

    def __init__(self):
        self.data = bytearray()

    def reserve(self, size):
        at = len(self.data)
        self.data += bytes(align(size, 4))
        return at

    def directory(self, count, named=0):
        at = self.reserve(16 + 8 * count)
        struct.pack_into("<HH", self.data, at + 12, named, count - named)
        return at

    def entry(self, directory, index, ident, target):
        struct.pack_into("<II", self.data, directory + 16 + 8 * index, ident, target)

    def name(self, text, length=None):
        encoded = text.encode("utf-16-le")
        at = self.reserve(2 + len(encoded))
        struct.pack_into("<H", self.data, at, len(text) if length is None else length)
        self.data[at + 2:at + 2 + len(encoded)] = encoded
        return at | SUBDIRECTORY

    def data_entry(self, rva, size):
        at = self.reserve(16)
        struct.pack_into("<IIII", self.data, at, rva, size, 1252, 0)
        return at


def standard_tree(tree, rva, resources, hole_size=0):
    """The tree a resource compiler writes for (type, name, data) resources,
    data after the directories; the last one's data may be a hole of
    hole_size zeros. Gives the section's SectionData."""
    by_type = {}
    for resource_type, name, data in resources:
        by_type.setdefault(resource_type, []).append((name, data))
    root = tree.directory(len(by_type), named=sum(isinstance(t, str) for t in by_type))
    leaves = []
    for type_index, (resource_type, names) in enumerate(by_type.items()):
        names_at = tree.directory(len(names), named=sum(isinstance(n, str) for n, _ in names))
        ident = tree.name(resource_type) if isinstance(resource_type, str) else resource_type
        tree.entry(root, type_index, ident, names_at | SUBDIRECTORY)
        for name_index, (name, data) in enumerate(names):
            languages = tree.directory(1)
            ident = tree.name(name) if isinstance(name, str) else name
            tree.entry(names_at, name_index, ident, languages | SUBDIRECTORY)
            leaf = tree.data_entry(0, 0)
            tree.entry(languages, 0, 1033, leaf)
            leaves.append((leaf, data))
    for number, (leaf, data) in enumerate(leaves):
        at = tree.reserve(len(data))
        tree.data[at:at + len(data)] = data
        size = len(data)
        if number == len(leaves) - 1:
            size = len(tree.data) - at + hole_size  # the hole goes on from its data
        struct.pack_into("<II", tree.data, leaf, rva + at, size)
    return SectionData(bytes(tree.data), hole_size,
                       {DIRECTORY_RESOURCE: (rva, len(tree.data) + hole_size)})


def resources(resources_list=(("B7", "TARVEL.PACKED.7Z", b"not an archive"),), hole_size=0):
    return lambda rva: standard_tree(ResourceTree(), rva, list(resources_list), hole_size)


def custom_tree(make_tree):
    """A resource section whose tree make_tree(tree, rva) writes."""
    def make(rva):
        tree = ResourceTree()
        make_tree(tree, rva)
        return SectionData(bytes(tree.data),
                           directories={DIRECTORY_RESOURCE: (rva, len(tree.data))})
    return make


def image(resource_section=None, import_section=None):
    return build([(".text", code), (".idata", import_section or imports()),
                  (".rsrc", resource_section or resources())])


# The shapes. Each function takes a scale (1 for the tests, larger in the
# benchmark) and gives a Built image.

def shared_tree(entries):
    """Three levels of `entries` entries, each level's entries all pointing
    to the one directory below: entries**3 leaves in a few kilobytes."""
    def make(tree, rva):
        levels = [tree.directory(entries) for _ in range(3)]
        leaf = tree.data_entry(rva, 4)
        for level, directory in enumerate(levels):
            target = levels[level + 1] | SUBDIRECTORY if level < 2 else leaf
            for index in range(entries):
                tree.entry(directory, index, index + 1, target)
    return image(custom_tree(make))


def cyclic_tree(_scale):
    def make(tree, rva):
        root = tree.directory(1)
        tree.entry(root, 0, 3, root | SUBDIRECTORY)
    return image(custom_tree(make))


def deep_tree(_scale):
    def make(tree, rva):
        levels = [tree.directory(1) for _ in range(4)]
        for level in range(3):
            tree.entry(levels[level], 0, 1, levels[level + 1] | SUBDIRECTORY)
        tree.entry(levels[3], 0, 1, tree.data_entry(rva, 4))
    return image(custom_tree(make))


def wide_directory(_scale):
    """A root that claims 65535 named and 65535 numbered entries."""
    def make(tree, rva):
        root = tree.directory(1)
        struct.pack_into("<HH", tree.data, root + 12, 0xFFFF, 0xFFFF)
    return image(custom_tree(make))


def long_name(_scale):
    def make(tree, rva):
        root = tree.directory(1, named=1)
        tree.entry(root, 0, tree.name("B7", length=0xFFFF), 0)
    return image(custom_tree(make))


def shared_data(_scale):
    """Two resources whose data entries point at the same bytes."""
    def make(tree, rva):
        root, names, one, two = (tree.directory(1), tree.directory(2), tree.directory(1),
                                 tree.directory(1))
        tree.entry(root, 0, 10, names | SUBDIRECTORY)
        tree.entry(names, 0, 1, one | SUBDIRECTORY)
        tree.entry(names, 1, 2, two | SUBDIRECTORY)
        data = tree.reserve(64)
        tree.entry(one, 0, 1033, tree.data_entry(rva + data, 64))
        tree.entry(two, 0, 1033, tree.data_entry(rva + data + 32, 32))
    return image(custom_tree(make))


def shared_data_entry(_scale):
    """Two languages of one resource whose leaves are one data entry."""
    def make(tree, rva):
        root, names, languages = tree.directory(1), tree.directory(1), tree.directory(2)
        tree.entry(root, 0, 10, names | SUBDIRECTORY)
        tree.entry(names, 0, 1, languages | SUBDIRECTORY)
        leaf = tree.data_entry(rva + tree.reserve(16), 16)
        tree.entry(languages, 0, 1033, leaf)
        tree.entry(languages, 1, 1031, leaf)
    return image(custom_tree(make))


def data_past_section(_scale):
    def make(tree, rva):
        root, names, languages = tree.directory(1), tree.directory(1), tree.directory(1)
        tree.entry(root, 0, 10, names | SUBDIRECTORY)
        tree.entry(names, 0, 1, languages | SUBDIRECTORY)
        tree.entry(languages, 0, 1033, tree.data_entry(rva + 16, 1 << 30))
    return image(custom_tree(make))


def directory_past_section(_scale):
    def make(tree, rva):
        root = tree.directory(1)
        tree.entry(root, 0, 10, 0x7FFFFFF0 | SUBDIRECTORY)
    return image(custom_tree(make))


def many_directories(scale):
    """NumberOfRvaAndSizes = 0xFFFFFFFF on an image whose archive resource
    is 1.5 GB times scale / 1000 (a hole)."""
    built = image(resources(hole_size=max(scale * 1536 * 1000, 4096)))
    return built.patch(OPTIONAL + FIELD_NUMBER_OF_RVA_AND_SIZES, "<I", 0xFFFFFFFF)


def huge_archive_index(scale):
    """A 7z start header whose index claims the whole archive, 1.5 GB
    times scale / 1000 of zeros."""
    length = max(scale * 1536 * 1000, 4096)
    tail = struct.pack("<QQI", 0, length, 0)
    header = b"7z\xbc\xaf\x27\x1c\0\4" + struct.pack("<I", zlib.crc32(tail)) + tail
    return image(resources([("B7", "TARVEL.PACKED.7Z", header)], hole_size=length))


def zero_cabinet(scale):
    """A setup cabinet whose header holds one file of 1 GiB in one folder,
    and whose data, 1.5 GB times scale / 1000, are zeros."""
    length = max(scale * 1536 * 1000, 4096)
    files_at = 36 + 8
    cabinet = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, length + 64, 0, files_at, 0, 3, 1, 1, 1,
                                    0, 0, 0)
    cabinet += struct.pack("<IHH", 0x100, 50000, 1)  # the folder: 50000 MSZIP blocks
    cabinet += struct.pack("<IIHHHH", 1 << 30, 0, 0, 0x21, 0, 0x20) + b"setup.exe\0"
    tail = struct.pack("<QQI", 0, 40, zlib.crc32(bytes(40)))
    archive = b"7z\xbc\xaf\x27\x1c\0\4" + struct.pack("<I", zlib.crc32(tail)) + tail + bytes(40)
    return image(resources([("B7", "TARVEL.PACKED.7Z", archive), ("BL", "SETUP.EX_", cabinet)],
                           hole_size=length))


def import_flood(scale):
    """Import descriptors filling 10 KiB times scale, all naming one name of
    as many bytes with no terminator."""
    size = 10240 * scale
    return image(import_section=imports(descriptors=size // 20,
                                        name_bytes=b"A" * size))


def many_imports(scale):
    return image(import_section=imports(descriptors=2000 * scale))


def unterminated_imports(_scale):
    """An import table with no null descriptor: it runs off its section."""
    def make(rva):
        made = imports()(rva)
        return SectionData(made.data[:20], directories={DIRECTORY_IMPORT: (rva, 20)})
    return image(import_section=make)


def field_patch(offset, layout, value):
    return lambda _scale: image().patch(offset, layout, value)


def section_field(index, field_offset, value):
    return lambda _scale: image().patch(SECTION_TABLE + 40 * index + field_offset, "<I", value)


def swapped_sections(_scale):
    built = image()
    first, second = built.section_header(1), built.section_header(2)
    one, two = bytes(built.data[first:first + 40]), bytes(built.data[second:second + 40])
    built.data[first:first + 40], built.data[second:second + 40] = two, one
    return built


def directory_outside_section(_scale):
    built = image()
    import_rva, = struct.unpack_from("<I", built.data, OPTIONAL + DIRECTORIES + 8)
    return built.patch(OPTIONAL + DIRECTORIES + 8, "<II", import_rva, SECTION_ALIGNMENT + 8)


SECTION_VIRTUAL_SIZE, SECTION_RVA, SECTION_RAW_SIZE, SECTION_RAW_OFFSET = 8, 12, 16, 20

DIRECTORY_BASE_RELOCATION = 5
FIELD_SUBSYSTEM = 68
SUBSYSTEM_EFI_APPLICATION = 10
DLL_CHARACTERISTICS_FLAGS = CHARACTERISTICS | 0x2000
PAGE = 0x1000
DIR64 = 0xA000


def relocation_block(page_rva, entries):
    """One base relocation block: its header and 16-bit entries."""
    return struct.pack(f"<II{len(entries)}H", page_rva, 8 + 2 * len(entries), *entries)


def relocations(make_blocks):
    """A .reloc section whose table make_blocks(rva) gives as bytes."""
    def make(rva):
        table = make_blocks(rva)
        return SectionData(table, directories={DIRECTORY_BASE_RELOCATION: (rva, len(table))})
    return make


def with_relocations(make_blocks):
    """The well-formed image with a .reloc section after its resources."""
    return build([(".text", code), (".idata", imports()), (".rsrc", resources()),
                  (".reloc", relocations(make_blocks))])


def seven_zip_archive():
    """The smallest whole 7z archive as the tools check one: a start header
    pointing at an index of 40 zeros."""
    tail = struct.pack("<QQI", 0, 40, zlib.crc32(bytes(40)))
    return b"7z\xbc\xaf\x27\x1c\0\4" + struct.pack("<I", zlib.crc32(tail)) + tail + bytes(40)


def stored_cabinet(name, data, folders=1):
    """A cabinet holding data as one stored file (no checksums, which a
    decoder then does not test), with `folders` folders of which the first
    holds the file and the rest are empty."""
    blocks = [data[at:at + 0x8000] for at in range(0, len(data), 0x8000)] or [b""]
    files_at = 36 + 8 * folders
    entry = struct.pack("<IIHHHH", len(data), 0, 0, 0x21, 0, 0x20) + name.encode() + b"\0"
    data_at = files_at + len(entry)
    size = data_at + sum(8 + len(block) for block in blocks)
    cabinet = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, size, 0, files_at, 0, 3, 1, folders, 1,
                                    0, 0, 0)
    cabinet += struct.pack("<IHH", data_at, len(blocks), 0)
    cabinet += struct.pack("<IHH", size, 0, 0) * (folders - 1)
    cabinet += entry
    for block in blocks:
        cabinet += struct.pack("<IHH", 0, len(block), len(block)) + block
    return cabinet


def full_payload(cabinet, extra=()):
    """An image with a full payload: the archive and this setup cabinet."""
    return image(resources([("B7", "TARVEL.PACKED.7Z", seven_zip_archive()),
                            ("BL", "SETUP.EX_", cabinet), *extra]))


def differential_payload(version):
    # A manifest last, as the last resource's size is rounded up.
    return image(resources([("B7", "TARVEL.PACKED.7Z", seven_zip_archive()),
                            ("B7", "SETUP.PATCH", b"a patch"),
                            (10, 1, (version + "\0").encode("utf-16-le")),
                            (24, 1, b"<assembly/>")]))


def setup_image(characteristics=CHARACTERISTICS, subsystem=2):
    """A program (or DLL) of the given subsystem to put in a setup cabinet."""
    built = image().patch(FILE_HEADER + FIELD_CHARACTERISTICS, "<H", characteristics)
    built.patch(OPTIONAL + FIELD_SUBSYSTEM, "<H", subsystem)
    return bytes(built.data) + bytes(built.length - len(built.data))


def manifest_flood(scale):
    """A manifest of "requestedExecutionLevel " repeated with no ">", 256 KiB
    times scale (a pattern that backtracks took minutes at 1 MiB)."""
    text = b"<?xml version='1.0'?><assembly><requestedExecutionLevel " + \
        b"requestedExecutionLevel " * (256 * 1024 * scale // 24)
    return image(resources([("B7", "TARVEL.PACKED.7Z", b"not an archive"), (24, 1, text)]))


def huge_virtual_size(_scale):
    """A small image whose .rsrc virtual size makes SizeOfImage 0x90008000."""
    built = image()
    rsrc = built.section_header(2)
    rsrc_rva, = struct.unpack_from("<I", built.data, rsrc + SECTION_RVA)
    built.patch(rsrc + SECTION_VIRTUAL_SIZE, "<I", 0x90008000 - rsrc_rva)
    return built.patch(OPTIONAL + FIELD_SIZE_OF_IMAGE, "<I", 0x90008000)


def file_past_2_gib(scale):
    """An image followed by zeros (a hole) to 2 GiB and a page, times scale
    / 1000 for the benchmark's 3.9 GiB."""
    built = image()
    built.length = max((1 << 31) + PAGE, scale * 3900 * 1000 * 1000 // 1000)
    return built


def relocations_into_resources(_scale):
    """The base relocation table pointed at the resource section's bytes."""
    built = image()
    rsrc_rva, rsrc_size = struct.unpack_from("<II", built.data,
                                             OPTIONAL + DIRECTORIES + 8 * DIRECTORY_RESOURCE)
    return built.patch(OPTIONAL + DIRECTORIES + 8 * DIRECTORY_BASE_RELOCATION, "<II",
                       rsrc_rva, min(rsrc_size, 64))


def stored_setup_cabinet(scale):
    """A stored setup cabinet of 80 MiB (1.9 GB for the benchmark) of zeros,
    more than inspect copies anywhere to test it."""
    length = max(scale * 1900 * 1000, 80 << 20)
    header = stored_cabinet("setup.exe", b"")
    files_at = 36 + 8
    cabinet = bytearray(header[:files_at]) + struct.pack("<IIHHHH", length, 0, 0, 0x21, 0,
                                                          0x20) + b"setup.exe\0"
    struct.pack_into("<I", cabinet, 8, len(cabinet) + length)
    struct.pack_into("<IHH", cabinet, 36, len(cabinet), -(-length // 0x8000), 0)
    return image(resources([("B7", "TARVEL.PACKED.7Z", seven_zip_archive()),
                            ("BL", "SETUP.EX_", bytes(cabinet))], hole_size=length))


def sections_96(_scale):
    """96 sections, the most Windows loads: 93 small ones after the three."""
    extra = [(f".s{index}", lambda rva: SectionData(bytes(16))) for index in range(93)]
    return build([(".text", code), (".idata", imports())] + extra + [(".rsrc", resources())])


def few_directories(_scale):
    """NumberOfRvaAndSizes 3: the imports and resources, no later directory."""
    return image().patch(OPTIONAL + FIELD_NUMBER_OF_RVA_AND_SIZES, "<I", 3)


def directory_from_the_headers(_scale):
    """The exception directory (read by no tool) starting inside the
    headers and running on into the first section."""
    return image().patch(OPTIONAL + DIRECTORIES + 8 * 3, "<II", HEADERS_SIZE - 8,
                         SECTION_ALIGNMENT)


def imports_past_raw_data(_scale):
    """The import table placed past .idata's data in the file, inside its
    virtual size, where memory holds zeros and the file the next section."""
    built = image()
    idata = built.section_header(1)
    idata_rva, = struct.unpack_from("<I", built.data, idata + SECTION_RVA)
    raw_size, = struct.unpack_from("<I", built.data, idata + SECTION_RAW_SIZE)
    built.patch(idata + SECTION_VIRTUAL_SIZE, "<I", SECTION_ALIGNMENT)
    return built.patch(OPTIONAL + DIRECTORIES + 8 * DIRECTORY_IMPORT, "<II",
                       idata_rva + raw_size, 40)

# name: (make, exit status, a fragment of the reason)
SHAPES = {
    "well formed (no payload but an odd archive)": (lambda _s: image(), 1, "not a 7z archive"),
    "three levels of entries sharing directories": (lambda s: shared_tree(3 * s), 2,
                                                    "reached twice"),
    "a directory that contains itself": (cyclic_tree, 2, "reached twice"),
    "a tree four levels deep": (deep_tree, 2, "deeper than three levels"),
    "a directory of 131070 entries": (wide_directory, 2, "more than 4,096 entries"),
    "a name of 65535 characters": (long_name, 2, "a name of 65,535 characters"),
    "two resources sharing bytes": (shared_data, 2, "share bytes"),
    "two leaves of one data entry": (shared_data_entry, 2, "share bytes"),
    "resource data past its section": (data_past_section, 2, "cut off"),
    "a directory offset past its section": (directory_past_section, 2, "is in no section"),
    "NumberOfRvaAndSizes 0xFFFFFFFF": (many_directories, 1, "not a 7z archive"),
    "a 7z index claiming the whole archive": (huge_archive_index, 1, "damaged 7z archive"),
    "a setup cabinet of zeros claiming a 1 GiB file": (zero_cabinet, 1, "BL SETUP.EX_"),
    "import descriptors naming one unterminated name": (import_flood, 2, "not terminated"),
    "a DLL name longer than a file name can be": (
        lambda _s: image(import_section=imports(names=(b"A" * 300 + b".dll",))), 2,
        "not terminated within 260 bytes"),
    "more import descriptors than any program has": (many_imports, 2,
                                                      "more than 1,024 entries"),
    "imports without a null descriptor": (unterminated_imports, 2, "before its closing entry"),
    "a short optional header": (field_patch(FILE_HEADER + FIELD_OPTIONAL_SIZE, "<H", 224), 2,
                                "optional header (224 bytes) is shorter"),
    "65535 sections": (field_patch(FILE_HEADER + FIELD_SECTION_COUNT, "<H", 0xFFFF), 2,
                       "more than the 96"),
    "two sections at one address": (section_field(2, SECTION_RVA, 2 * SECTION_ALIGNMENT), 2,
                                    "must not overlap"),
    "sections out of order": (swapped_sections, 2, "ascending order"),
    "a section not on SectionAlignment": (section_field(1, SECTION_RVA, 0x2100), 2,
                                          "ascending order"),
    "section data past the end of the file": (section_field(2, SECTION_RAW_OFFSET, 0xFFFFF000),
                                              2, "cut off"),
    "section data not on FileAlignment": (section_field(1, SECTION_RAW_OFFSET, 0x610), 2,
                                          "not on FileAlignment"),
    "SizeOfImage short of the last section": (
        field_patch(OPTIONAL + FIELD_SIZE_OF_IMAGE, "<I", 3 * SECTION_ALIGNMENT), 2,
        "SizeOfImage"),
    "SizeOfImage past the last section": (
        field_patch(OPTIONAL + FIELD_SIZE_OF_IMAGE, "<I", 9 * SECTION_ALIGNMENT), 2,
        "SizeOfImage"),
    "SizeOfHeaders shorter than the headers": (
        field_patch(OPTIONAL + FIELD_SIZE_OF_HEADERS, "<I", 0), 2, "SizeOfHeaders"),
    "SizeOfHeaders not on FileAlignment": (
        field_patch(OPTIONAL + FIELD_SIZE_OF_HEADERS, "<I", 0x3F0), 2, "SizeOfHeaders"),
    "SectionAlignment not a power of two": (
        field_patch(OPTIONAL + FIELD_SECTION_ALIGNMENT, "<I", 0x1800), 2, "powers of two"),
    "a data directory running out of its section": (directory_outside_section, 2,
                                                    "lies outside its section"),
    "the DLL flag set": (field_patch(FILE_HEADER + FIELD_CHARACTERISTICS, "<H", 0x2022), 1,
                         "marked as a DLL"),
    "the executable-image flag cleared": (
        field_patch(FILE_HEADER + FIELD_CHARACTERISTICS, "<H", 0x0020), 1,
        "not marked as an executable image"),
    "96 sections": (sections_96, 1, "not a 7z archive"),
    "three data directories": (few_directories, 1, "not a 7z archive"),
    "a directory from the headers into a section": (directory_from_the_headers, 2,
                                                    "lies outside its section"),
    "imports past their section's data in the file": (imports_past_raw_data, 2,
                                                      "runs out of its section"),
}

# The third round's shapes: each must be refused within the budget of one
# inspect run (ROUND_TIME seconds, ROUND_MEMORY bytes).
ROUND = {
    "a manifest repeating requestedExecutionLevel": (manifest_flood, 1, "not a 7z archive"),
    "SizeOfImage 0x90008000": (huge_virtual_size, 1,
                               "Windows maps an executable image only below 2 GiB"),
    "a file past 2 GiB": (file_past_2_gib, 1, "Windows maps an image file only below 2 GiB"),
    "base relocations pointed into .rsrc": (relocations_into_resources, 1,
                                            "shares bytes with the resource tree"),
    "a setup cabinet holding a 6-byte text file": (
        lambda _s: full_payload(stored_cabinet("setup.exe", b"hello\n")), 1,
        "holds a file that is not a whole Windows program"),
    "a setup cabinet holding a DLL": (
        lambda _s: full_payload(stored_cabinet("setup.exe", setup_image(
            DLL_CHARACTERISTICS_FLAGS))), 1, "holds a file that is marked as a DLL"),
    "a setup cabinet holding an EFI application": (
        lambda _s: full_payload(stored_cabinet("setup.exe", setup_image(
            subsystem=SUBSYSTEM_EFI_APPLICATION))), 1, "not a GUI or console program"),
    "a setup cabinet of 65,535 folders": (
        lambda _s: full_payload(stored_cabinet("setup.exe", b"hello\n", folders=0xFFFF)), 1,
        "holds a file that is not a whole Windows program"),
    "a stored setup cabinet too large to test": (stored_setup_cabinet, 1,
                                                  "was not checked: it is"),
    "a setup cabinet claiming a 1 GiB file": (
        lambda s: SHAPES["a setup cabinet of zeros claiming a 1 GiB file"][0](s), 1,
        "was not checked: its file expands to"),
    "a previous version that opens new arguments": (
        lambda _s: differential_payload('1.2.3.4" --system-level --tarvel-frame="x'), 1,
        "not a dotted version of digits"),
    "a previous version of 3,000 characters": (
        lambda _s: differential_payload("1." * 1499 + "12"), 1, "room for 454"),
    "a previous version longer than an uninstall path": (
        lambda _s: differential_payload("1" * 300), 1, "holds at most 259"),
    "a full payload's previous version past the command line": (
        lambda _s: full_payload(stored_cabinet("setup.exe", setup_image()), extra=(
            (10, 1, ("1" * 455 + "\0").encode("utf-16-le")), (24, 1, b"<assembly/>"))), 1,
        "room for 454"),
}
ROUND_TIME = 5.0
ROUND_MEMORY = 64 << 20

# The shapes the benchmark runs at full size, with the scale that gives it.
FULL_SIZE = {
    "three levels of entries sharing directories": 100,   # 300 entries a level
    "NumberOfRvaAndSizes 0xFFFFFFFF": 1000,               # a 1.5 GB installer
    "a 7z index claiming the whole archive": 1000,        # 1.5 GB
    "a setup cabinet of zeros claiming a 1 GiB file": 1000,  # 1.5 GB
    "import descriptors naming one unterminated name": 1024,  # 10 MiB and 10 MiB
    "more import descriptors than any program has": 100,
    "a manifest repeating requestedExecutionLevel": 4,    # 1 MiB
    "a file past 2 GiB": 1000,                            # 3.9 GB
    "a stored setup cabinet too large to test": 1000,     # 1.9 GB
}


def shape(name, scale=1) -> Built:
    return {**SHAPES, **ROUND}[name][0](scale)
