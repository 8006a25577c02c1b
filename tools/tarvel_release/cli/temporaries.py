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
carries its owner: the pid and the start time of the process that made it,
and where that pid means something: the host's boot and the PID namespace
(".pack-1234-987654-h3f2a9c1b5d6en4026531836-k2j4x8aq.exe"). The start
time keeps a later process given the same pid from being taken for the
owner; the boot and namespace keep a run in a container, or on another
host sharing the folder over NFS, from having its live temporaries taken
for a dead run's, since its pids are not ours to look up. A name whose
owner may live elsewhere (another boot or namespace, or a name without
them, as older versions made) is never removed. Every tool removes, once in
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
import tempfile
from contextlib import contextmanager

from . import terminal_text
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
# The owner's place: 12 hexadecimal digits of the boot id, the PID
# namespace's inode number.
PLACE = r"h[0-9a-f]{12}n[0-9]+"
LEFTOVER_NAME = re.compile("(?:" + "|".join(re.escape(prefix) for prefix in PREFIXES) +
                           r")(?P<pid>[0-9]+)-(?P<start>[0-9]+)-(?:(?P<place>" + PLACE +
                           r")-)?[A-Za-z0-9_]{6,}(?:\.exe)?")
BOOT_ID = "/proc/sys/kernel/random/boot_id"
PID_NAMESPACE = "/proc/self/ns/pid"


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


def owner_place():
    """Where this process's pids mean something: "h" and 12 hexadecimal
    digits of the boot id (one host, one boot), "n" and the PID namespace's
    inode number; None when /proc does not tell, or tells of another
    namespace than ours (a /proc mounted for another)."""
    try:
        with open(BOOT_ID, encoding="ascii") as source:
            boot = source.read().strip().replace("-", "").lower()
        namespace = os.readlink(PID_NAMESPACE)
        seen_as = os.readlink("/proc/self")
    except (OSError, UnicodeDecodeError):
        return None
    place = f"h{boot[:12]}n{namespace.partition('[')[2].rstrip(']')}"
    if seen_as != str(os.getpid()) or not re.fullmatch(PLACE, place):
        return None
    return place


def _owner_tag():
    pid = os.getpid()
    return f"{pid}-{start_time(pid) or 0}-{owner_place() or 'h000000000000n0'}-"


class TemporaryError(PathError):
    """A temporary could not be made; names the folder, not the made-up name."""

    def __init__(self, kind, directory, error):
        self.reason = error.strerror or str(error)
        try:
            where = directory or tempfile.gettempdir()
        except OSError:
            where = os.environ.get("TMPDIR") or "the temporary folder"  # none is usable
        super().__init__(f"cannot make a temporary {kind} in {where}: {self.reason}")


class ScratchError(PathError):
    """A temporary could not be written (TMPDIR full, a file-size limit):
    names the temporary, so that no input is blamed."""

    def __init__(self, path, error):
        super().__init__(f"cannot write the temporary {path}: {error.strerror or error}")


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
    open at a time (for a tool near its limit of open files); a folder of
    ours that a umask left without its owner's bits is opened first."""
    status = os.lstat(path)
    if status.st_uid == os.geteuid() and status.st_mode & stat.S_IRWXU != stat.S_IRWXU:
        os.chmod(path, stat.S_IRWXU)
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
            # rmtree holds a descriptor for each level, and cannot open a
            # folder without its owner's bits; try by path.
            _remove_by_path(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        return error
    return None


def _say(text):
    terminal_text.say(_tool, text)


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


def _owner_gone(match, place):
    """True when the temporary's owner is known to have ended: it ran where
    this process runs (`place`) and its pid is free or held by a later
    process."""
    if match.group("place") != place:
        return False  # its pid is not ours to look up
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
    place = owner_place()
    if key in _swept or place is None or start_time(os.getpid()) is None:
        return  # done here already, or no /proc to tell a live owner by
    _swept.add(key)
    try:
        names = os.listdir(directory)
    except OSError:
        return  # refused, with the reason, where the tool writes there
    removed = []
    for name in sorted(names):
        match = LEFTOVER_NAME.fullmatch(name)
        if match is None or not _owner_gone(match, place):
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
