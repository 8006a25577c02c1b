"""Copies a payload file into the image being written, in pieces, and sums
its words for the image checksum, without holding more than one piece of it
in memory.

The copy is the kernel's (copy_file_range, else sendfile, else bounded reads
and writes); the words are summed from the source by a few worker processes
at the same time, since summing is the slow part in Python and the pieces
are independent. The workers die with pack, even when it is killed by
SIGKILL (children.die_with_parent).
"""
import os
from concurrent.futures import ProcessPoolExecutor
import multiprocessing

from ..cli import children
from .checksum import WORD_MODULUS, piece_sum

PIECE = 1 << 20              # what one read or sum holds in memory
COPY_STEP = 64 << 20         # the most one kernel copy call is asked for (progress steps)
SUM_SHARE_MIN = 32 << 20     # smaller payloads are summed in this process
SUM_WORKERS_MAX = 4


class PayloadChanged(OSError):
    """The payload file changed while it was copied: the image is not whole."""


def _sum_range(source, start, length):
    """The words' sum of length bytes of the open file source from start (an
    even start in the image is assumed; the caller weighs an odd one). The
    workers are forked with the file open, so they read the very file that
    is copied."""
    total = 0
    buffer = bytearray(PIECE)
    view = memoryview(buffer)
    done = 0
    while done < length:
        got = os.preadv(source, [view[:min(PIECE, length - done)]], start + done)
        if got == 0:
            raise PayloadChanged("the payload became shorter while it was packed")
        total = (total + piece_sum(view[:got], done)) % WORD_MODULUS
        done += got
    return total


def _shares(length):
    workers = min(SUM_WORKERS_MAX, os.cpu_count() or 1, max(1, length // SUM_SHARE_MIN))
    share = -(-length // workers)
    share += share % 2  # every share starts at an even offset of the payload
    return [(start, min(share, length - start)) for start in range(0, length, share)]


def _advance(progress, count):
    if progress is not None:
        progress.advance(count)


def _kernel_copy(source, out, length, out_offset, progress):
    """Copies with copy_file_range or sendfile; False when neither works
    here (then nothing was copied)."""
    for call in ("copy_file_range", "sendfile"):
        if not hasattr(os, call):
            continue
        done = 0
        try:
            while done < length:
                step = min(COPY_STEP, length - done)
                if call == "copy_file_range":
                    got = os.copy_file_range(source, out, step, done, out_offset + done)
                else:
                    os.lseek(out, out_offset + done, os.SEEK_SET)
                    got = os.sendfile(out, source, done, step)
                if got == 0:
                    raise PayloadChanged("the payload became shorter while it was packed")
                done += got
                _advance(progress, got)
            return True
        except OSError:
            if done:
                raise
    return False


def _bounded_copy(source, out, length, out_offset, progress):
    buffer = bytearray(PIECE)
    view = memoryview(buffer)
    done = 0
    while done < length:
        got = os.preadv(source, [view[:min(PIECE, length - done)]], done)
        if got == 0:
            raise PayloadChanged("the payload became shorter while it was packed")
        os.pwrite(out, view[:got], out_offset + done)
        done += got
        _advance(progress, got)


def copy_bytes(source, out, length, out_offset=0, progress=None):
    """Copies the first length bytes of the open file descriptor source to
    the open file descriptor out at out_offset: by the kernel where it can,
    else through one piece of memory at a time."""
    if not _kernel_copy(source, out, length, out_offset, progress):
        _bounded_copy(source, out, length, out_offset, progress)


def copy_payload(path, length, out, out_offset, progress=None, identity=None):
    """Copies the first length bytes of the file at path to the open file
    descriptor out at out_offset, counting the bytes copied on progress (a
    progress meter, or None); returns the words' sum of the bytes as they lie
    in the image. identity, when given, is the (device, inode) the file had
    when it was checked: another file in its place is refused."""
    if length == 0:
        return 0
    shares = _shares(length)
    with open(path, "rb", buffering=0) as source:
        status = os.fstat(source.fileno())
        if identity is not None and (status.st_dev, status.st_ino) != identity:
            raise PayloadChanged(f"{path} was replaced after it was checked")
        if len(shares) == 1:
            result = _sum_range(source.fileno(), 0, length)
            copy_bytes(source.fileno(), out, length, out_offset, progress)
        else:
            context = multiprocessing.get_context("fork")
            with ProcessPoolExecutor(len(shares), mp_context=context,
                                     initializer=children.die_with_parent,
                                     initargs=(os.getpid(),)) as workers:
                pending = [workers.submit(_sum_range, source.fileno(), start, size)
                           for start, size in shares]
                copy_bytes(source.fileno(), out, length, out_offset, progress)
                sums = [future.result() for future in pending]
            result = sum(sums) % WORD_MODULUS
        if os.fstat(source.fileno()).st_size != length:
            raise PayloadChanged(f"{path} changed size while it was packed")
    if out_offset % 2:
        result = result * 0x100 % WORD_MODULUS
    return result
