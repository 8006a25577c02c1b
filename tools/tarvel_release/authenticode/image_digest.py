"""The Authenticode digest of a PE image: the hash Windows compares with the
one its signature carries.

It covers every byte of the file except three places that signing itself
changes: the header's checksum field, the security (certificate table)
entry of the data directories, and the certificate table. The file is
hashed in its own order, as it lies, which for an image whose sections are
in file order (every linker's output) is the order Microsoft's document
gives (headers, sections by file offset, what follows). An unsigned image
whose length is not a multiple of 8 is hashed with the zero bytes a signer
appends before the table, so that the digest of the unsigned file is the
digest of the file once signed.

Bytes after the certificate table are not part of any signed file a signer
makes; they are reported (trailing_bytes) rather than hashed, and whoever
judges the signature decides what they mean.
"""
import hashlib
import os
from dataclasses import dataclass
from typing import List, Tuple

from ..pe.image import DIRECTORIES_OFFSET, DIRECTORY_SECURITY, DATA_DIRECTORY_SIZE, PeImage

# The digests a signature may name, by asn1crypto's algorithm names.
DIGESTS = {"md5": 16, "sha1": 20, "sha256": 32, "sha384": 48, "sha512": 64}
# The certificate table starts on an 8-byte boundary.
TABLE_ALIGNMENT = 8
PIECE = 1 << 20
CHECKSUM_SIZE = 4


@dataclass
class DigestLayout:
    """Where the hashed runs of a file lie."""
    runs: List[Tuple[int, int]]  # (start, end) file offsets, in order
    padding: int                 # zero bytes hashed after the last run
    table_start: int             # the certificate table's offset, or the file's size
    table_size: int
    trailing_bytes: int          # bytes after the certificate table


def digest_layout(pe: PeImage, file_size: int) -> DigestLayout:
    checksum = pe.checksum_offset
    entry = pe.optional + DIRECTORIES_OFFSET[pe.magic] + DIRECTORY_SECURITY * DATA_DIRECTORY_SIZE
    table = pe.directory(DIRECTORY_SECURITY)
    signed = table.rva != 0 and table.size != 0
    table_start = table.rva if signed else file_size
    table_end = table.rva + table.size if signed else file_size
    runs = [(0, checksum), (checksum + CHECKSUM_SIZE, entry)]
    if len(pe.directories) > DIRECTORY_SECURITY:
        runs.append((entry + DATA_DIRECTORY_SIZE, table_start))
    else:
        # No security entry in the header: nothing of it to leave out.
        runs = [(0, checksum), (checksum + CHECKSUM_SIZE, table_start)]
    padding = 0 if signed else -file_size % TABLE_ALIGNMENT
    return DigestLayout([(start, end) for start, end in runs if end > start], padding,
                        table_start, table.size if signed else 0,
                        max(file_size - table_end, 0))


def image_digest(source, layout: DigestLayout, algorithm: str) -> bytes:
    """The digest of the file open in source (read with pread, a piece at a
    time) over layout's runs."""
    return image_digests(source, layout, [algorithm])[algorithm]


def image_digests(source, layout: DigestLayout, algorithms) -> dict:
    """{algorithm: digest} for each of algorithms, in one pass over the file."""
    digests = {name: hashlib.new(name) for name in algorithms}
    descriptor = source.fileno()
    for start, end in layout.runs:
        at = start
        while at < end:
            piece = os.pread(descriptor, min(PIECE, end - at), at)
            if not piece:
                raise OSError(f"the file ends at byte {at:,}, inside what its signature covers")
            for digest in digests.values():
                digest.update(piece)
            at += len(piece)
    for digest in digests.values():
        digest.update(bytes(layout.padding))
    return {name: digest.digest() for name, digest in digests.items()}
