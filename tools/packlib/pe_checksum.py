"""The PE image checksum: the sum of the file's 16-bit little-endian words
with end-around carry (the checksum field itself counted as 0), plus the
file's length.

Written by pack so that an installer carries the same checksum that
osslsigncode writes when it signs, or when it removes a signature again: the
unsigned installer and a signed one stripped of its signature are then the
same bytes, which is what a rebuild is compared with.
"""
import struct

from pe_image import PeImage

WORD_MODULUS = 0xFFFF  # 2^16 - 1: adding with end-around carry is summing modulo it
CHECKSUM_FIELD_SIZE = 4


def pe_checksum(image: bytes, checksum_offset: int) -> int:
    data = bytearray(image)
    data[checksum_offset:checksum_offset + CHECKSUM_FIELD_SIZE] = bytes(CHECKSUM_FIELD_SIZE)
    if len(data) % 2:
        data.append(0)
    # Each word is worth 2^(16 k), and 2^16 is 1 modulo 2^16 - 1, so the
    # whole file read as one number has the words' sum as its remainder.
    number = int.from_bytes(data, "little")
    folded = number % WORD_MODULUS
    if folded == 0 and number != 0:
        folded = WORD_MODULUS  # end-around carry never folds a non-zero sum to 0
    return (folded + len(image)) & 0xFFFFFFFF


def set_checksum(path):
    with open(path, "r+b") as image_file:
        image = image_file.read()
        offset = PeImage(image).checksum_offset
        image_file.seek(offset)
        image_file.write(struct.pack("<I", pe_checksum(image, offset)))
