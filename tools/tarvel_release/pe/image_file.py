"""An image file read through a bounded window: the bytes a reader asks for
(headers, the resource directory, the first bytes of a resource) are read
when asked, a page at a time, and only the last few pages are kept. Reading
a 2 GiB installer's structure takes a few dozen pages of memory and no
mapping of the file, so no memory limit stands in the way.

Readers use it as they use bytes: len(), slices (which give bytes), find(),
and unpack_at() for fixed-size fields. A resource's data is a DataWindow:
its size, slices of it, and a copy into another file by the kernel.
"""
import hashlib
import os
import struct

PAGE = 4096
KEPT_PAGES = 256     # at most 1 MiB of the file is kept
FIND_STEP = 1 << 16
COPY_STEP = 64 << 20
HASH_PIECE = 1 << 20


class ImageFile:
    def __init__(self, source, size):
        self.source = source  # an open file (binary), read with pread
        self.size = size
        self._pages = {}

    def __len__(self):
        return self.size

    def _page(self, number):
        page = self._pages.get(number)
        if page is None:
            if len(self._pages) >= KEPT_PAGES:
                self._pages.clear()
            page = os.pread(self.source.fileno(), PAGE, number * PAGE)
            self._pages[number] = page
        return page

    def read(self, start, end):
        start, end = max(start, 0), min(end, self.size)
        if start >= end:
            return b""
        if end - start > KEPT_PAGES * PAGE // 4:
            return os.pread(self.source.fileno(), end - start, start)
        first, last = start // PAGE, (end - 1) // PAGE
        joined = b"".join(self._page(number) for number in range(first, last + 1))
        return joined[start - first * PAGE:end - first * PAGE]

    def __getitem__(self, key):
        if isinstance(key, slice):
            start, stop, step = key.indices(self.size)
            if step != 1:
                raise ValueError("an image file is read in runs of bytes")
            return self.read(start, stop)
        index = key + self.size if key < 0 else key
        if not 0 <= index < self.size:
            raise IndexError("offset outside the image file")
        return self.read(index, index + 1)[0]

    def find(self, wanted, start=0, end=None):
        end = self.size if end is None else min(end, self.size)
        at = start
        while at < end:
            chunk = self.read(at, min(at + FIND_STEP + len(wanted) - 1, end))
            found = chunk.find(wanted)
            if found >= 0:
                return at + found
            at += FIND_STEP
        return -1

    def window(self, start, size):
        return DataWindow(self, start, size)


class DataWindow:
    """size bytes of an image file from start: a resource's data."""

    def __init__(self, image, start, size):
        self.image, self.start, self.size = image, start, size

    def __len__(self):
        return self.size

    def __getitem__(self, key):
        if not isinstance(key, slice):
            raise TypeError("a resource's data is read in slices")
        start, stop, step = key.indices(self.size)
        if step != 1:
            raise ValueError("a resource's data is read in runs of bytes")
        return self.image.read(self.start + start, self.start + max(stop, start))

    def __bytes__(self):
        return self[:]

    def __eq__(self, other):
        return bytes(self) == bytes(other)

    def copy_to(self, out):
        """Copies the bytes into the open file out, by the kernel where it
        can, never more than a piece at a time through memory."""
        source, target = self.image.source.fileno(), out.fileno()
        out.flush()
        done = 0
        while done < self.size:
            step = min(COPY_STEP, self.size - done)
            try:
                got = os.copy_file_range(source, target, step, self.start + done)
            except (AttributeError, OSError):
                piece = os.pread(source, min(step, 1 << 20), self.start + done)
                got = os.write(target, piece) if piece else 0
            if got == 0:
                raise OSError(f"the image ends inside a resource at {self.start + done}")
            done += got


def unpack_at(image, layout, offset):
    """The fields of layout at offset, from bytes, a buffer or an ImageFile."""
    if isinstance(image, ImageFile):
        if offset < 0:
            raise struct.error("negative offset")
        return struct.unpack(layout, image.read(offset, offset + struct.calcsize(layout)))
    return struct.unpack_from(layout, image, offset)


def file_sha256(data):
    """The SHA-256 (hexadecimal) of bytes, an ImageFile or a DataWindow, the
    last two read a piece at a time."""
    if isinstance(data, ImageFile):
        data = data.window(0, len(data))
    if not isinstance(data, DataWindow):
        return hashlib.sha256(data).hexdigest()
    digest = hashlib.sha256()
    source = data.image.source.fileno()
    done = 0
    while done < data.size:
        piece = os.pread(source, min(HASH_PIECE, data.size - done), data.start + done)
        if not piece:
            raise OSError(f"the file ends at {data.start + done} inside what is hashed")
        digest.update(piece)
        done += len(piece)
    return digest.hexdigest()
