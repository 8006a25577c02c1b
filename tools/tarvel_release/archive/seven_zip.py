"""Whether an archive is a whole 7z archive, judged from its start header
without decoding anything: the signature, a format version this reader
knows, the start header's CRC, and the next header (the archive's index,
written last) lying inside the file with its own CRC holding. An archive
cut short or damaged at either end fails one of these.
"""
import struct
import zlib

SIGNATURE = b"7z\xbc\xaf\x27\x1c"
START_HEADER_SIZE = 32
# After the signature and the version: the CRC of the 20 bytes that follow
# it, the next header's offset (from the end of the start header), its size
# and its CRC.
START_HEADER_LAYOUT = "<BBIQQI"
START_HEADER_CRC_START = 12
KNOWN_MAJOR_VERSION = 0
CRC_PIECE = 1 << 20


def _crc32(data, start, end):
    """The CRC-32 of data[start:end], read a piece at a time: the index of
    a hostile archive may claim the whole file."""
    crc = 0
    for at in range(start, end, CRC_PIECE):
        crc = zlib.crc32(bytes(data[at:min(at + CRC_PIECE, end)]), crc)
    return crc


def archive_problem(data):
    """None when `data` (bytes, or a window of a file: only the start header
    and the index are read) is a whole 7z archive, else the reason it is
    not."""
    if bytes(data[:len(SIGNATURE)]) != SIGNATURE:
        return ("is not a 7z archive: it does not begin with the 7z signature "
                "37 7A BC AF 27 1C")
    if len(data) < START_HEADER_SIZE:
        return (f"is cut off: {len(data)} bytes, shorter than a 7z start header "
                f"({START_HEADER_SIZE} bytes)")
    (major, _, start_crc, next_offset, next_size,
     next_crc) = struct.unpack_from(START_HEADER_LAYOUT, bytes(data[:START_HEADER_SIZE]),
                                    len(SIGNATURE))
    if major != KNOWN_MAJOR_VERSION:
        return f"is a 7z archive of an unknown format version {major}"
    if zlib.crc32(data[START_HEADER_CRC_START:START_HEADER_SIZE]) != start_crc:
        return "is a damaged 7z archive: its start header's CRC does not hold"
    next_start = START_HEADER_SIZE + next_offset
    if next_start + next_size > len(data):
        return (f"is cut off: its index (the next header) ends at byte "
                f"{next_start + next_size:,}, but the file has {len(data):,} bytes")
    if _crc32(data, next_start, next_start + next_size) != next_crc:
        return "is a damaged 7z archive: its index (the next header) fails its CRC"
    return None
