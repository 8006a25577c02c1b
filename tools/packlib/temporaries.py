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
raises: it runs on the way out, when nobody can act on an error.
"""
import atexit
import os
import shutil
import tempfile
from contextlib import contextmanager

from critical_section import critical
from user_paths import PathError

# path -> (owning pid, is a folder). Insertion order: folders made later,
# possibly inside earlier ones, are removed first.
_registered = {}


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
    with critical():
        try:
            handle, path = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=directory)
        except OSError as error:
            raise TemporaryError("file", directory, error) from None
        _register(path, False)
    os.close(handle)
    return path


def make_folder(prefix, directory=None):
    """A new private folder, registered; its path."""
    with critical():
        try:
            path = tempfile.mkdtemp(prefix=prefix, dir=directory)
        except OSError as error:
            raise TemporaryError("folder", directory, error) from None
        _register(path, True)
    return path


def remove(path):
    """Removes one registered temporary (file or folder) and forgets it."""
    with critical():
        entry = _registered.get(path)
        if entry is not None:
            _remove_entry(path, entry[1])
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


def _remove_entry(path, is_folder):
    try:
        if is_folder:
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except OSError:
        pass  # already gone, or not ours to remove any more: nothing to do on the way out


def remove_all():
    """Removes every temporary this process registered, newest first."""
    me = os.getpid()
    for path, (owner, is_folder) in reversed(list(_registered.items())):
        if owner == me:
            _remove_entry(path, is_folder)
        forget(path)


atexit.register(remove_all)
