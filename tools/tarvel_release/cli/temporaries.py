"""Temporary files and folders that a release tool makes, and their removal
on every way out: a normal return, an error, the interpreter's exit, and
the signal handlers in stopping.py.

Every temporary is registered in the same step that makes it, with the
process that owns it; only the owner removes it, so a forked child never
deletes its parent's work. A temporary that becomes OUT is renamed into
place and forgotten in one step.

A signal can arrive between any two lines, so making, renaming and
removing a temporary happen inside `critical()` (critical_section.py):
while one is open a signal is only recorded, and it is acted on when the
section closes. Each entry of the
registry is in one of these states:

  absent      not in the registry; nothing on disk is ours under that name
  registered  in the registry; the file or folder may exist (it is made,
              or about to be, inside the same critical section) and is
              removed by remove_all()
  committed   renamed onto its final path and dropped from the registry in
              one critical section; nothing left to remove

remove_all() tolerates entries whose file is already gone, and never
raises: it runs on the way out, when nobody can act on an error. A
temporary it cannot remove is named on stderr with the reason.

A process killed by SIGKILL removes nothing, so every temporary's name
carries its owner: the pid and the start time of the process that made it
(".pack-1234-987654-k2j4x8aq.exe"), the start time so that a later process
given the same pid is not taken for the owner. Every tool removes, once in
each folder it makes temporaries in (and under TMPDIR as it starts), those
of the tools' temporaries whose owner is gone, and says so in one line:
beside OUT ".pack-*.exe", ".pack-sign-*", ".sign-*", ".tarvel-cab-*"
(the cabinet writer's, which does the same beside its own OUT), under
TMPDIR "pack-archive-*", "pack-setup-*", "cabinet-check-*",
"inspect-signature-*" (which inspect made before it checked signatures in
itself). Only regular
files and folders of the user running the tool are touched.
"""
import atexit
import errno
import os
import re
import shutil
import stat
import sys
import tempfile
from contextlib import contextmanager

from .critical_section import critical
from .user_paths import PathError

# A removal that fails for want of a descriptor is tried again as the tool
# ends.
OUT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE)

# path -> (owning pid, is a folder). Insertion order: folders made later,
# possibly inside earlier ones, are removed first.
_registered = {}
_swept = set()  # folders cleared of earlier runs' leftovers by this process
_tool = "tool"  # named in messages; set by stopping.install()

# Every prefix a tool's temporary starts with (the cabinet writer's too).
PREFIXES = (".pack-sign-", ".pack-", ".sign-", ".tarvel-cab-", "pack-archive-", "pack-setup-",
            "cabinet-check-", "inspect-signature-")
LEFTOVER_NAME = re.compile("(?:" + "|".join(re.escape(prefix) for prefix in PREFIXES) +
                           r")(?P<pid>[0-9]+)-(?P<start>[0-9]+)-[A-Za-z0-9_]{6,}(?:\.exe)?")


def set_tool(name):
    global _tool
    _tool = name


def start_time(pid):
    """When the process began (clock ticks since boot), or None when there is
    no such process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as source:
            fields = source.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[19])  # the 22nd field, counted from the pid


def _owner_tag():
    pid = os.getpid()
    return f"{pid}-{start_time(pid) or 0}-"


class TemporaryError(PathError):
    """A temporary could not be made; names the folder, not the made-up name."""

    def __init__(self, kind, directory, error):
        self.reason = error.strerror
        where = directory or tempfile.gettempdir()
        super().__init__(f"cannot make a temporary {kind} in {where}: {self.reason}")


def _register(path, is_folder):
    _registered[path] = (os.getpid(), is_folder)


def forget(path):
    _registered.pop(path, None)


def make_file(prefix, suffix="", directory=None):
    """A new empty file (closed), registered; its path."""
    remove_leftovers(directory)
    with critical():
        try:
            handle, path = tempfile.mkstemp(prefix=prefix + _owner_tag(), suffix=suffix,
                                            dir=directory)
        except OSError as error:
            raise TemporaryError("file", directory, error) from None
        _register(path, False)
    os.close(handle)
    return path


def make_folder(prefix, directory=None):
    """A new private folder, registered; its path."""
    remove_leftovers(directory)
    with critical():
        try:
            path = tempfile.mkdtemp(prefix=prefix + _owner_tag(), dir=directory)
        except OSError as error:
            raise TemporaryError("folder", directory, error) from None
        _register(path, True)
    return path


def remove(path):
    """Removes one registered temporary (file or folder) and forgets it."""
    with critical():
        entry = _registered.get(path)
        if entry is None:
            return
        error = _remove_entry(path, entry[1])
        if error is not None and error.errno in OUT_OF_DESCRIPTORS:
            # Listing a folder takes a descriptor, and the tool's own files
            # may hold the last ones now: it stays registered, and
            # remove_all() tries again as the tool ends, with them closed.
            return
        _report(path, error)
        forget(path)


@contextmanager
def folder(prefix, directory=None):
    """A registered temporary folder for the length of a with block."""
    path = make_folder(prefix, directory)
    try:
        yield path
    finally:
        remove(path)


def commit(path, final_path):
    """Renames the registered file at path onto final_path and forgets it,
    so a reader of final_path sees the old file or the whole new one."""
    with critical():
        os.replace(path, final_path)
        forget(path)


def _remove_by_path(path):
    """Removes the folder at path and what it holds, with one descriptor
    open at a time (for a tool near its limit of open files)."""
    for name in os.listdir(path):
        inner = os.path.join(path, name)
        if stat.S_ISDIR(os.lstat(inner).st_mode):
            _remove_by_path(inner)
        else:
            os.unlink(inner)
    os.rmdir(path)


def _remove_entry(path, is_folder):
    """Removes a file or folder; None when it is gone (or was already), else
    the OSError that says why it is not."""
    try:
        if not is_folder:
            os.unlink(path)
            return None
        try:
            shutil.rmtree(path)
        except FileNotFoundError:
            return None
        except OSError:
            # rmtree holds a descriptor for each level; try by path.
            _remove_by_path(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        return error
    return None


def _say(text):
    try:
        print(f"{_tool}: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError, AttributeError):
        pass  # stderr is gone: nobody to tell


def _reason(error):
    return error.strerror or str(error)


def _report(path, error):
    if error is not None:
        _say(f"cannot remove the temporary {path}: {_reason(error)}")


def remove_all():
    """Removes every temporary this process registered, newest first; names
    each that could not be removed."""
    me = os.getpid()
    for path, (owner, is_folder) in reversed(list(_registered.items())):
        if owner == me:
            _report(path, _remove_entry(path, is_folder))
        forget(path)


def _owner_gone(match):
    pid, start = int(match.group("pid")), int(match.group("start"))
    return start_time(pid) != start


def remove_leftovers(directory=None):
    """Removes, once per folder, the temporaries that killed runs of the
    tools left in directory (TMPDIR when None), and says what it removed in
    one line; a leftover that cannot be removed is named with the reason."""
    try:
        directory = directory or tempfile.gettempdir()
    except OSError:
        return  # no temporary folder at all: nothing can have been left there
    key = os.path.abspath(directory)
    if key in _swept or start_time(os.getpid()) is None:
        return  # done here already, or no /proc to tell a live owner by
    _swept.add(key)
    try:
        names = os.listdir(directory)
    except OSError:
        return  # refused, with the reason, where the tool writes there
    removed = []
    for name in sorted(names):
        match = LEFTOVER_NAME.fullmatch(name)
        if match is None or not _owner_gone(match):
            continue
        path = os.path.join(directory, name)
        try:
            status = os.lstat(path)
        except OSError:
            continue  # gone meanwhile
        if status.st_uid != os.geteuid() or not (stat.S_ISREG(status.st_mode) or
                                                  stat.S_ISDIR(status.st_mode)):
            continue  # not a temporary of ours
        error = _remove_entry(path, stat.S_ISDIR(status.st_mode))
        if error is None:
            removed.append(path)
        else:
            _say(f"cannot remove {path}, which a run that was killed left: {_reason(error)}")
    if removed:
        _say(f"removed what runs that were killed left: {', '.join(removed)}")


atexit.register(remove_all)
