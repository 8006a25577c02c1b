#!/usr/bin/env python3
"""Makes the cabinets that the expansion tests read, and damages some of them.

    make_cabinets.py OUT_DIR TARVEL_CAB

Every cabinet is made here, from contents generated here, with gcab or with
the project's own cabinet writer (TARVEL_CAB, for the LZX ones); none is
shipped. Beside each cabinet NAME.cab that should expand, NAME.expected holds
the bytes that the destination must end up with.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

# Stored date and time written into every cabinet: 2021-03-04 05:06:08.
STORED_DATE = ((2021 - 1980) << 9) | (3 << 5) | 4
STORED_TIME = (5 << 11) | (6 << 5) | (8 // 2)

HEADER = struct.Struct("<4sIIIIIBBHHHHH")
FOLDER = struct.Struct("<IHH")
FILE_ENTRY = struct.Struct("<IIHHHH")
DATA_BLOCK = struct.Struct("<IHH")


def content(seed, length):
    """Bytes that compress somewhat but not to nothing: a simple generator."""
    state = seed * 2654435761 % 2**32 or 1
    out = bytearray()
    while len(out) < length:
        state = (state * 1103515245 + 12345) % 2**31
        # Runs of one byte now and then give the compressor something to do.
        out += bytes([state >> 23]) * (1 + (state >> 16) % 4)
    return bytes(out[:length])


def gcab(cabinet, files, compress, work):
    names = []
    for name, data in files:
        with open(os.path.join(work, name), "wb") as out:
            out.write(data)
        names.append(name)
    command = ["gcab", "-c"] + (["-z"] if compress else []) + [cabinet] + names
    subprocess.run(command, cwd=work, check=True, stdout=subprocess.DEVNULL)
    for name in names:
        os.unlink(os.path.join(work, name))
    with open(os.path.join(work, cabinet), "rb") as source:
        return bytearray(source.read())


def x86_like(seed, length):
    """An MZ header, then instruction-like bytes with many calls (E8 and a
    32-bit operand), so the writer turns the call translation on."""
    state = seed
    out = bytearray(b"MZ")
    while len(out) < length:
        state = (state * 1103515245 + 12345) % 2**31
        if state % 4 == 0:
            target = (state >> 8) % 2000 * 16 - len(out)
            out += b"\xe8" + (target & 0xFFFFFFFF).to_bytes(4, "little")
        else:
            out.append(b"\x48\x89\x8b\xc3\x90\x55\x5d\xff\x00"[(state >> 12) % 9])
    return bytes(out[:length])


def tarvel_cab(writer, method, data, work):
    source = os.path.join(work, "setup.exe")
    with open(source, "wb") as out:
        out.write(data)
    cabinet = os.path.join(work, "lzx.cab")
    environment = dict(os.environ, SOURCE_DATE_EPOCH="1614834368")  # 2021-03-04 05:06:08
    subprocess.run([writer, "-o", cabinet, "--method", method, source], check=True,
                   env=environment)
    os.unlink(source)
    with open(cabinet, "rb") as made:
        return bytearray(made.read())


def lzx_cabinets(writer, work):
    """LZX cabinets of the project's writer, one per path through its
    encoder that the system's library must follow."""
    piece = content(7, 600)
    far = piece + content(8, (1 << 16) - 4 - 600) + piece  # a match at 2^16 - 4
    incompressible = random.Random(10).randbytes(100000)  # uncompressed blocks
    return {
        "lzx15": ("lzx:15", content(4, 200000)),
        "lzx18_x86": ("lzx:18", x86_like(5, 300000)),
        "lzx21": ("lzx:21", content(6, 700000)),
        "lzx_longest_distance": ("lzx:16", far),
        "lzx_frame_and_one": ("lzx:18", content(9, 32769)),
        "lzx_one_byte": ("lzx:18", b"\x7f"),
        "lzx_incompressible": ("lzx:18", incompressible),
    }


def parse(cab):
    """Offsets of the CFFILE entries and of the CFDATA blocks of folder 0."""
    (_, _, _, _, files_offset, _, _, _, folders, file_count, flags, _, _) = \
        HEADER.unpack_from(cab, 0)
    assert flags == 0, "reserved areas and cabinet sets are not expected"
    folder_start, block_count, _ = FOLDER.unpack_from(cab, HEADER.size)
    entries = []
    offset = files_offset
    for _ in range(file_count):
        entries.append(offset)
        name_end = cab.index(b"\0", offset + FILE_ENTRY.size)
        offset = name_end + 1
    blocks = []
    offset = folder_start
    for _ in range(block_count):
        _, compressed, uncompressed = DATA_BLOCK.unpack_from(cab, offset)
        blocks.append((offset, compressed, uncompressed))
        offset += DATA_BLOCK.size + compressed
    return entries, blocks


def set_stored_details(cab, attributes=None):
    entries, _ = parse(cab)
    for entry in entries:
        size, start, folder, _, _, stored = FILE_ENTRY.unpack_from(cab, entry)
        if attributes is not None:
            stored = attributes
        FILE_ENTRY.pack_into(cab, entry, size, start, folder, STORED_DATE, STORED_TIME, stored)


def set_first_attributes(cab, attributes):
    entries, _ = parse(cab)
    size, start, folder, date, time, _ = FILE_ENTRY.unpack_from(cab, entries[0])
    FILE_ENTRY.pack_into(cab, entries[0], size, start, folder, date, time, attributes)


def damage_block(cab, index):
    """Damages an MSZIP data block so that it cannot be decoded: its first
    deflate block header gets the reserved block type. The checksum is left
    as it was. (Scattered flipped bytes are no good here: a library that skips
    the checksums may inflate them into wrong bytes of the right length.)"""
    _, blocks = parse(cab)
    offset = blocks[index][0] + DATA_BLOCK.size
    assert cab[offset:offset + 2] == b"CK", "an MSZIP block starts with CK"
    cab[offset + 2] |= 0x06


def empty_cabinet():
    """One folder, no data, no files: gcab refuses to write it."""
    size = HEADER.size + FOLDER.size
    header = HEADER.pack(b"MSCF", 0, size, 0, size, 0, 3, 1, 1, 0, 0, 0x1234, 0)
    return header + FOLDER.pack(size, 0, 1)


def main(out_dir, writer):
    os.makedirs(out_dir, exist_ok=True)
    setup = content(1, 200000)       # several 32 KiB data blocks
    first = content(2, 50000)
    second = content(3, 120000)
    outputs = {}
    with tempfile.TemporaryDirectory(prefix="cabinets-") as work:
        for compress, suffix in ((True, "mszip"), (False, "stored")):
            cab = gcab("one.cab", [("setup.exe", setup)], compress, work)
            set_stored_details(cab)
            outputs[f"single_{suffix}"] = (cab, setup)
        cab = gcab("renamed.cab", [("other.bin", setup)], True, work)
        set_stored_details(cab)
        outputs["renamed"] = (cab, setup)
        two = gcab("two.cab", [("first.bin", first), ("second.bin", second)], True, work)
        set_stored_details(two)
        outputs["two_files"] = (two, second)
        # The first file stored read-only: it must not keep the second from
        # replacing it, nor a failed second file from being removed.
        first_read_only = bytearray(two)
        set_first_attributes(first_read_only, 0x21)
        outputs["two_files_first_read_only"] = (first_read_only, second)

        single = outputs["single_mszip"][0]
        _, blocks = parse(single)
        middle = blocks[len(blocks) // 2][0] + 20
        outputs["truncated"] = (single[:middle], None)
        damaged = bytearray(single)
        damage_block(damaged, len(blocks) // 2)
        outputs["damaged_only"] = (damaged, None)
        damaged = bytearray(two)
        damage_block(damaged, len(parse(damaged)[1]) - 1)  # wholly in second.bin
        outputs["damaged_second"] = (damaged, None)
        damaged = bytearray(first_read_only)
        damage_block(damaged, len(parse(damaged)[1]) - 1)
        outputs["damaged_second_first_read_only"] = (damaged, None)
        for attributes in (0x21, 0x00):
            cab = bytearray(single)
            set_stored_details(cab, attributes)
            outputs[f"attributes_{attributes:02x}"] = (cab, setup)
        no_folder = bytearray(single)
        struct.pack_into("<H", no_folder, 26, 0)  # the header's folder count
        outputs["no_folder"] = (no_folder, None)
        outputs["empty"] = (empty_cabinet(), None)
        outputs["not_a_cabinet"] = (b"This is plain text, not a cabinet.\r\n" * 40, None)
        for name, (method, data) in lzx_cabinets(writer, work).items():
            outputs[name] = (tarvel_cab(writer, method, data, work), data)

    for name, (cab, expected) in outputs.items():
        with open(os.path.join(out_dir, name + ".cab"), "wb") as out:
            out.write(cab)
        if expected is not None:
            with open(os.path.join(out_dir, name + ".expected"), "wb") as out:
                out.write(expected)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_cabinets.py OUT_DIR TARVEL_CAB")
    main(sys.argv[1], sys.argv[2])
