"""The paths a user gives a release tool: the files it reads, and OUT.

An input must be a regular file. It is checked with stat before it is
opened, so a FIFO or a device is refused instead of blocking or streaming
forever, and opened without blocking and checked again on the open file, so
a file swapped in between is caught too. No input is read past the size its
format can carry.

OUT is resolved through symbolic links. It is refused when it exists and is
not a regular file (a directory, a device node, a FIFO, /dev/stdout), and
when it is the same file as an input (same device and inode: the same path,
./x, a hard link or a symbolic link all count; an input is looked up with
stat, so an input that is a link to OUT counts too), because writing it
would destroy that input. It is refused as well when it is one of the
tools' own files: anything in the tools' tree or the kit beside them, the
cabinet writer, and what a tool names (pack: the kit it uses), however it is
reached.

A new OUT gets the mode a linker gives its output: 0777 (an image) or 0666
(a cabinet) less the umask.
"""
import os
import stat
import sys
from dataclasses import dataclass

from . import locations

# A PE resource's size and a PE file's offsets are 32-bit fields.
PE_FIELD_LIMIT = 0xFFFFFFFF

_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO (named pipe)"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISSOCK, "a socket"))


class PathError(Exception):
    pass


def _kind(mode):
    for test, name in _KINDS:
        if test(mode):
            return name
    return "not a regular file"


def _not_regular(mode):
    return f"it is {_kind(mode)}, not a regular file"


def _named(what, path):
    return f"{what} {path}" if what else path


def open_input(path, what=""):
    """The regular file at path, open for reading in binary."""
    if path == "":
        raise PathError(f"{what or 'an input'} names no file: give the path of a file")
    try:
        before = os.stat(path)
    except OSError as error:
        raise PathError(f"cannot read {_named(what, path)}: {error.strerror}") from None
    if not stat.S_ISREG(before.st_mode):
        raise PathError(f"cannot read {_named(what, path)}: {_not_regular(before.st_mode)}")
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise PathError(f"cannot read {_named(what, path)}: {error.strerror}") from None
    opened = os.fstat(handle)
    if not stat.S_ISREG(opened.st_mode) or \
            (opened.st_dev, opened.st_ino) != (before.st_dev, before.st_ino):
        os.close(handle)
        raise PathError(f"cannot read {_named(what, path)}: it was replaced while being opened")
    return os.fdopen(handle, "rb")


def check_input(path, what=""):
    """Refuses, with the reason, a path that is not a readable regular file
    (for files that another program reads)."""
    open_input(path, what).close()


PE_LIMIT_REASON = "a PE resource holds at most 4 GiB - 1 bytes"


def checked_size(source, path, what="", limit=PE_FIELD_LIMIT, limit_reason=PE_LIMIT_REASON):
    """The size of the open input `source`, refused when over `limit`."""
    size = os.fstat(source.fileno()).st_size
    if size > limit:
        raise PathError(f"{_named(what, path)} is too large ({size:,} bytes): {limit_reason}")
    return size


def input_size(path, what="", limit=PE_FIELD_LIMIT, limit_reason=PE_LIMIT_REASON):
    """The size of the regular file at path (for an input read in pieces
    later), refused when over `limit`."""
    with open_input(path, what) as source:
        return checked_size(source, path, what, limit, limit_reason)


def read_prefix(path, count, what=""):
    """At most the first `count` bytes of the regular file at path."""
    with open_input(path, what) as source:
        try:
            return source.read(min(count, os.fstat(source.fileno()).st_size))
        except OSError as error:
            raise PathError(f"cannot read {_named(what, path)}: {error.strerror}") from None


def read_input(path, what="", limit=PE_FIELD_LIMIT, limit_reason=PE_LIMIT_REASON):
    """The bytes of the regular file at path, refused before reading when it
    is larger than `limit`."""
    with open_input(path, what) as source:
        size = checked_size(source, path, what, limit, limit_reason)
        try:
            # One byte more than the size, to see a file that grows meanwhile.
            data = source.read(size + 1)
        except MemoryError:
            raise PathError(f"cannot read {_named(what, path)} ({size:,} bytes): "
                            "not enough memory") from None
        except OSError as error:
            raise PathError(f"cannot read {_named(what, path)}: {error.strerror}") from None
    if len(data) > size:
        raise PathError(f"cannot read {_named(what, path)}: it grew while being read")
    return data


_user_umask = None  # the caller's umask, when keep_owner_bits() changed ours


def keep_owner_bits():
    """Clears the owner's bits from the umask, for the tools' temporaries
    and what their children write there: a umask such as 0377 or 0777 would
    make the tool's own folders unwritable to it. OUT still gets the
    caller's umask (new_file_mode())."""
    global _user_umask
    mask = os.umask(0)
    _user_umask = mask if _user_umask is None else _user_umask
    os.umask(mask & ~stat.S_IRWXU)


def user_umask():
    """The umask the tool was started with."""
    if _user_umask is not None:
        return _user_umask
    mask = os.umask(0)
    os.umask(mask)
    return mask


def new_file_mode(full=0o777):
    """full less the caller's umask: the mode open() or a linker gives a
    new file."""
    return full & ~user_umask()


def write_failure(error, given, temporary=None):
    """One line for an OSError met while OUT was made: the file it names,
    or OUT when it names none (a write) or names the temporary (a path the
    user never gave). An OSError made from one message is a whole reason."""
    if error.errno is None:
        return str(error)
    reason = error.strerror or str(error)
    named = error.filename
    if named is None or (temporary is not None and
                         os.path.abspath(os.fsdecode(named)).startswith(temporary)):
        return f"cannot write {given}: {reason}"
    return f"{os.fsdecode(named)}: {reason}"


def own_files():
    """(what, path) of what the tools are made of: their own tree, the
    version header's folder and the kit beside them (folders: nothing in
    them may be written), the cabinet writer, and the interpreter running
    the tool (as Python names it and as the kernel does)."""
    return [("one of the release tools' own files", locations.TOOLS_DIR),
            ("one of the release tools' own files", locations.RESOURCES_DIR),
            ("the stub kit", locations.default_kit())] + \
        [("the cabinet writer", path) for path in locations.writer_candidates()] + \
        [("the Python interpreter running this tool", path)
         for path in (sys.executable, locations.running_program())]


def _own_file(resolved, existing, protected):
    """What of `protected` OUT (resolved, and its stat when it exists) is,
    or None."""
    for what, path in protected:
        if not path:
            continue
        real = os.path.realpath(path)
        if resolved == real or resolved.startswith(real.rstrip("/") + "/"):
            return what
        if existing is not None:
            try:
                other = os.stat(path)
            except OSError:
                continue
            if (other.st_dev, other.st_ino) == (existing.st_dev, existing.st_ino):
                return what
    return None


@dataclass
class Output:
    given: str      # as the user wrote it, for messages
    path: str       # absolute, symbolic links resolved: what is replaced
    directory: str  # where its temporary goes, so the rename stays on one file system


def output_path(given, inputs=(), option="-o", protected=()):
    """OUT checked against the inputs, given as (what, path) pairs (a path
    may be None), and against the tools' own files and `protected`, more
    (what, path) pairs of files or folders never to write. Nothing is
    created."""
    if given == "":
        raise PathError(f"{option} names no file: give the path of the file to write")
    try:
        existing = os.stat(given)
    except FileNotFoundError:
        existing = None
    except OSError as error:
        raise PathError(f"cannot write {given}: {error.strerror}") from None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        raise PathError(f"cannot write {given}: {_not_regular(existing.st_mode)}")
    if existing is None and given.endswith("/"):
        raise PathError(f"cannot write {given}: it names a directory, not a file")
    resolved = os.path.realpath(given)
    directory = os.path.dirname(resolved)
    if not os.path.isdir(directory):
        shown = os.path.dirname(given.rstrip("/")) or "."
        problem = "is not a directory" if os.path.exists(directory) else "does not exist"
        raise PathError(f"cannot write {given}: directory {shown} {problem}")
    own = _own_file(resolved, existing, own_files() + list(protected))
    if own is not None:
        raise PathError(f"cannot write {given}: it is {own}, which would be destroyed")
    if existing is not None:
        for what, path in inputs:
            if path is None or path == "":
                continue
            try:
                read = os.stat(path)
            except OSError:
                continue  # refused where it is read
            if (read.st_dev, read.st_ino) == (existing.st_dev, existing.st_ino):
                raise PathError(f"cannot write {given}: it is the same file as "
                                f"{_named(what, path)}, which would be destroyed")
    return Output(given, resolved, directory)
