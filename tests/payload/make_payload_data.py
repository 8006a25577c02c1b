#!/usr/bin/env python3
"""Writes the resource contents that the payload test images carry.

    make_payload_data.py OUT_DIR

The bytes follow a pattern whose period (251) divides no chunk size, so a
chunk written twice, skipped or out of order shows in the output.
"""
import os
import sys

SEVEN_ZIP_SIGNATURE = b"7z\xbc\xaf\x27\x1c"
CHUNK = 8388608


def pattern(length, shift=0):
    period = bytes((i * 7 + shift) % 256 for i in range(251))
    repeats = length // len(period) + 1
    return (period * repeats)[:length]


FILES = {
    # A 7z signature in front, as the packing tool requires of an archive.
    "archive.7z": lambda: SEVEN_ZIP_SIGNATURE + pattern(2621440 - 6, 1),
    "patch.bin": lambda: b"patch for the installed setup program\r\n" * 100,
    "cabinet.bin": lambda: b"MSCF" + pattern(4096, 2),
    "readme.txt": lambda: b"not a payload resource\r\n",
    "empty.bin": lambda: b"",
    "small.bin": lambda: pattern(1000, 3),
    "exact_chunk.bin": lambda: pattern(CHUNK, 4),
    "chunk_plus_one.bin": lambda: pattern(CHUNK + 1, 5),
    "large_archive.7z": lambda: SEVEN_ZIP_SIGNATURE + pattern(67423538 - 6, 6),
}


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, make in FILES.items():
        with open(os.path.join(out_dir, name), "wb") as out:
            out.write(make())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_payload_data.py OUT_DIR")
    main(sys.argv[1])
