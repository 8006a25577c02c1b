"""The certificate table of a signed PE image, written as osslsigncode
writes it: the image (without any table it had) padded with zeros to 8
bytes, then one WIN_CERTIFICATE entry (its length, which counts its header
and the padding, revision 2.0, type PKCS#7 SignedData) holding the
signature's DER padded with zeros to 8 bytes; the security directory entry
names the table's offset and size, and the header's checksum is the sum of
the whole signed file.
"""
import os
import struct

from .checksum import PeChecksum
from .image import DATA_DIRECTORY_SIZE, DIRECTORIES_OFFSET, DIRECTORY_SECURITY, PeImage
from .payload_copy import copy_bytes

WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
ENTRY_HEADER = struct.Struct("<IHH")
ALIGNMENT = 8
PIECE = 1 << 20


class TableError(Exception):
    pass


def _padded(data):
    return data + bytes(-len(data) % ALIGNMENT)


def table_entry(signature: bytes) -> bytes:
    body = _padded(signature)
    return ENTRY_HEADER.pack(ENTRY_HEADER.size + len(body), WIN_CERT_REVISION_2_0,
                             WIN_CERT_TYPE_PKCS_SIGNED_DATA) + body


def read_signature(source, pe: PeImage, file_size) -> bytes:
    """The DER of the signature in the first entry of the image's table
    (with the zeros that pad it), or TableError saying why there is none."""
    table = pe.directory(DIRECTORY_SECURITY) if len(pe.directories) > DIRECTORY_SECURITY \
        else None
    if table is None or table.rva == 0 or table.size == 0:
        raise TableError("it is not signed")
    if table.size < ENTRY_HEADER.size or table.rva + table.size > file_size:
        raise TableError("its certificate table lies outside the file")
    header = os.pread(source.fileno(), ENTRY_HEADER.size, table.rva)
    length, revision, kind = ENTRY_HEADER.unpack(header)
    if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA or not ENTRY_HEADER.size < length <= table.size:
        raise TableError("its certificate table holds no Authenticode signature")
    return os.pread(source.fileno(), length - ENTRY_HEADER.size,
                    table.rva + ENTRY_HEADER.size)


def _security_entry(pe: PeImage):
    if len(pe.directories) <= DIRECTORY_SECURITY:
        raise TableError("its header has no security directory entry to name a signature")
    return pe.optional + DIRECTORIES_OFFSET[pe.magic] + DIRECTORY_SECURITY * DATA_DIRECTORY_SIZE


def write_signed(source, image_end, pe: PeImage, signature: bytes, destination):
    """Writes the new file destination: the first image_end bytes of the
    open source (the image without its table), then the table holding
    signature, with the header's security entry and checksum set."""
    entry_at = _security_entry(pe)
    with open(destination, "x+b") as out:
        copy_bytes(source.fileno(), out.fileno(), image_end)
        table_at = image_end + -image_end % ALIGNMENT
        entry = table_entry(signature)
        os.pwrite(out.fileno(), entry, table_at)
        os.pwrite(out.fileno(), struct.pack("<II", table_at, len(entry)), entry_at)
        os.pwrite(out.fileno(), bytes(4), pe.checksum_offset)
        os.pwrite(out.fileno(), struct.pack("<I", _file_checksum(out.fileno())),
                  pe.checksum_offset)


def _file_checksum(descriptor):
    checksum = PeChecksum()
    at = 0
    while True:
        piece = os.pread(descriptor, PIECE, at)
        if not piece:
            return checksum.value()
        checksum.add(piece, at)
        at += len(piece)
