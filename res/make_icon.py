#!/usr/bin/env python3
"""Writes the stub's icon: one 32x32 image with 16 colours (4 bits a pixel).

The picture is a parcel (a box with a band and an arrow), drawn here so the
icon is ours and reproducible: the same bytes on every build.
"""
import struct
import sys

SIZE = 32

# The standard 16-colour palette, as RGB triples.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, BROWN, GREY, RED, YELLOW, WHITE = 0, 3, 8, 9, 11, 15


def pixel(x, y):
    """Colour index at (x, y), or None for transparent; y = 0 is the top."""
    if 4 <= x <= 27 and 8 <= y <= 29:
        if x in (4, 27) or y in (8, 29):
            return BLACK
        if 14 <= x <= 17:
            return YELLOW
        return BROWN if y > 12 else GREY
    # An arrow pointing down into the box.
    if 13 <= x <= 18 and 0 <= y <= 4:
        return RED
    if y in (5, 6, 7) and abs(x - 15.5) <= 7 - y + 2.5:
        return RED
    return None


def icon_bytes():
    rows_xor = []
    rows_and = []
    for y in reversed(range(SIZE)):  # DIBs are stored bottom-up
        xor = bytearray()
        and_bits = 0
        for x in range(0, SIZE, 2):
            left, right = pixel(x, y), pixel(x + 1, y)
            xor.append(((left or 0) << 4) | (right or 0))
        for x in range(SIZE):
            and_bits = (and_bits << 1) | (1 if pixel(x, y) is None else 0)
        rows_xor.append(bytes(xor))
        rows_and.append(struct.pack(">I", and_bits))
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    image = header + palette + b"".join(rows_xor) + b"".join(rows_and)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    with open(sys.argv[1], "wb") as out:
        out.write(icon_bytes())


if __name__ == "__main__":
    main()
