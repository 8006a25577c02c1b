"""The PE image checksum: the sum of the file's 16-bit little-endian words
with end-around carry (the checksum field itself counted as 0), plus the
file's length.

Written by pack so that an installer carries the same checksum that
osslsigncode writes when it signs, or when it removes a signature again: the
unsigned installer and a signed one stripped of its signature are then the
same bytes, which is what a rebuild is compared with.

The sum is taken piece by piece as the image is written: each word is worth
2^(16 k) and 2^16 is 1 modulo 2^16 - 1, so a piece read as one little-endian
number has the sum of its words as its remainder, and a piece that starts at
an odd offset is worth 2^8 times its number.
"""
WORD_MODULUS = 0xFFFF  # 2^16 - 1: adding with end-around carry is summing modulo it
ODD_OFFSET_WEIGHT = 0x100


def piece_sum(piece, offset):
    """The words' sum (modulo 2^16 - 1) of bytes that lie at offset."""
    number = int.from_bytes(piece, "little") % WORD_MODULUS
    return number * ODD_OFFSET_WEIGHT % WORD_MODULUS if offset % 2 else number


class PeChecksum:
    """The checksum of an image given in pieces, in any order, each with its
    offset; the checksum field must be given as zeros."""

    def __init__(self):
        self.total = 0
        self.length = 0
        self.nonzero = False

    def add_sum(self, words_sum, end, nonzero=True):
        self.total = (self.total + words_sum) % WORD_MODULUS
        self.length = max(self.length, end)
        self.nonzero = self.nonzero or nonzero

    def add(self, piece, offset):
        self.add_sum(piece_sum(piece, offset), offset + len(piece),
                     self.nonzero or any(piece))

    def value(self):
        folded = self.total
        if folded == 0 and self.nonzero:
            folded = WORD_MODULUS  # end-around carry never folds a non-zero sum to 0
        return (folded + self.length) & 0xFFFFFFFF

