"""The header of a Microsoft Cabinet: CFHEADER, its CFFOLDER entries (the
compression method of each folder) and its CFFILE entries (the files it
holds). Only the header is read, and of its entries only the first LISTED
folders and files with their counts, so a header of 65,535 of each costs
no more than one of a few; the data blocks are left to a decoder.
"""
import struct
from dataclasses import dataclass, field
from typing import List

CABINET_SIGNATURE = b"MSCF"
CFHEADER_SIZE = 36
CFFOLDER_SIZE = 8
CFFILE_SIZE = 16
CFHEADER_RESERVE_FIELDS_SIZE = 4

# CFHEADER flags.
FLAG_PREVIOUS_CABINET = 0x0001
FLAG_NEXT_CABINET = 0x0002
FLAG_RESERVE_PRESENT = 0x0004

# CFFOLDER typeCompress: the method in the low four bits; LZX keeps its window
# size (as a power of two) in bits 8 to 12.
COMPRESSION_MASK = 0x000F
COMPRESSION_NONE = 0
COMPRESSION_MSZIP = 1
COMPRESSION_QUANTUM = 2
COMPRESSION_LZX = 3
LZX_WINDOW_SHIFT = 8
LZX_WINDOW_MASK = 0x1F
MSZIP_WINDOW_BITS = 15  # deflate's 32 KiB history
METHOD_NAMES = {COMPRESSION_NONE: "stored", COMPRESSION_MSZIP: "MSZIP",
                COMPRESSION_QUANTUM: "Quantum", COMPRESSION_LZX: "LZX"}

# CFFILE attribute: the name is UTF-8 rather than the system code page.
ATTRIBUTE_NAME_IS_UTF8 = 0x80
# The format's longest names (CB_MAX_FILENAME, CB_MAX_CABINET_NAME and
# CB_MAX_DISK_NAME are 256 bytes), so a name's terminator is looked for
# within that many bytes.
MAX_NAME = 256
# The folders and files read and listed; the rest are counted.
LISTED = 8


class CabinetError(Exception):
    pass


@dataclass
class Folder:
    method: str
    window_bits: int  # 0 when the method keeps no history
    data_blocks: int


@dataclass
class HeldFile:
    name: str
    size: int
    folder: int
    attributes: int


@dataclass
class CabinetHeader:
    size: int
    flags: int
    folders: List[Folder] = field(default_factory=list)  # the first LISTED
    files: List[HeldFile] = field(default_factory=list)  # the first LISTED
    declared_files: int = 0
    declared_folders: int = 0

    @property
    def in_a_set(self):
        return bool(self.flags & (FLAG_PREVIOUS_CABINET | FLAG_NEXT_CABINET))


def _unpack(layout, data, offset):
    try:
        return struct.unpack(layout, bytes(data[offset:offset + struct.calcsize(layout)]))
    except struct.error:
        raise CabinetError("its header is cut off") from None


def _string(data, offset):
    """The bytes of the NUL-terminated name at offset, and where it ends."""
    piece = bytes(data[offset:offset + MAX_NAME + 1])
    end = piece.find(b"\0")
    if end < 0:
        raise CabinetError("its header is cut off" if len(piece) <= MAX_NAME else
                           f"a name in its header is longer than {MAX_NAME} bytes")
    return piece[:end], offset + end


def _folder(type_compress, data_blocks):
    method = type_compress & COMPRESSION_MASK
    if method == COMPRESSION_LZX:
        window = (type_compress >> LZX_WINDOW_SHIFT) & LZX_WINDOW_MASK
    elif method == COMPRESSION_MSZIP:
        window = MSZIP_WINDOW_BITS
    else:
        window = 0
    return Folder(METHOD_NAMES.get(method, f"unknown method {method}"), window, data_blocks)


def read_cabinet_header(data) -> CabinetHeader:
    """The header of the cabinet in data (bytes, or a window of a file that
    slices give bytes of); only the bytes of the header are read."""
    if bytes(data[:len(CABINET_SIGNATURE)]) != CABINET_SIGNATURE:
        raise CabinetError("it does not begin with MSCF")
    (size, _, files_offset, _, _, _, folder_count, file_count,
     flags, _, _) = _unpack("<IIIIBBHHHHH", data, 8)
    header = CabinetHeader(size, flags, declared_files=file_count,
                           declared_folders=folder_count)
    at = CFHEADER_SIZE
    folder_reserve = 0
    if flags & FLAG_RESERVE_PRESENT:
        header_reserve, folder_reserve, _ = _unpack("<HBB", data, at)
        at += CFHEADER_RESERVE_FIELDS_SIZE + header_reserve
    # A cabinet in a set names its neighbours: cabinet and disk, each a string.
    for flag in (FLAG_PREVIOUS_CABINET, FLAG_NEXT_CABINET):
        if flags & flag:
            at = _string(data, _string(data, at)[1] + 1)[1] + 1
    for _ in range(min(folder_count, LISTED)):
        _, data_blocks, type_compress = _unpack("<IHH", data, at)
        header.folders.append(_folder(type_compress, data_blocks))
        at += CFFOLDER_SIZE + folder_reserve
    at = files_offset
    for _ in range(min(file_count, LISTED)):
        file_size, _, folder, _, _, attributes = _unpack("<IIHHHH", data, at)
        raw_name, name_end = _string(data, at + CFFILE_SIZE)
        encoding = "utf-8" if attributes & ATTRIBUTE_NAME_IS_UTF8 else "latin-1"
        header.files.append(HeldFile(raw_name.decode(encoding, "replace"), file_size, folder,
                                     attributes))
        at = name_end + 1
    return header
