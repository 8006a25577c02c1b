"""The product archive made from a folder (pack --archive-from DIR), the
same bytes for the same folder on any machine and any day.

The folder is copied into a private staging folder under TMPDIR (a
registered temporary, removed on every way out) with fixed
modes (0755 folders, 0644 files: the only attributes 7-Zip stores from a
Linux file, and the only ones that would differ between checkouts), and 7z
archives the copy at -mx9 with its filters for programs (-mf=on) and files
sorted by type (-mqs), from a list of every folder and file in a fixed
order, storing no times (-mtm=off -mtc=off -mta=off), with a fixed thread
count and a UTF-8 locale. Its output then depends only on the names and
contents in the folder and on the version of 7z.

What Windows could not hold is refused rather than changed: symbolic links
and special files (FIFOs, devices, sockets), names that are not UTF-8,
hold a control character or one of < > : " \\ | ? *, end in a dot or a
space, or are a reserved device name (CON, NUL, COM1, ...), and two names
in one folder that differ only in case. So is a folder with no file in it.
"""
import contextlib
import os
import shutil
import stat
import subprocess
import sys

from ..cli import children
from ..cli import progress
from ..cli import temporaries
from ..cli import terminal_text
from ..packing.payload import PayloadError

# 7-Zip's program by the names Debian's packages give it: 7z (p7zip-full,
# and 7zip from Debian 13 on) or 7zz (7zip in Debian 12, which ships no 7z).
SEVEN_ZIP_PROGRAMS = ("7z", "7zz")
SEVEN_ZIP_PACKAGE = "7zip"
FOLDER_MODE = 0o755
FILE_MODE = 0o644
# 7z's output does not depend on its thread count at the sizes tried, but
# LZMA2 may cut a large input into blocks by thread count: fixed, so a
# machine's processors never show in the archive.
THREADS = 4
SWITCHES = ["-t7z", "-mx9", "-mf=on", "-mqs=on", "-mtm=off", "-mtc=off", "-mta=off",
            f"-mmt={THREADS}", "-r-", "-scsUTF-8", "-bso0", "-bse1"]
LOCALE = "C.UTF-8"
COPY_CHUNK = 8 << 20
WINDOWS_RESERVED_CHARACTERS = set('<>:"\\|?*')
# Windows takes the superscript digits for ports as well (COM\u00b9, LPT\u00b3).
WINDOWS_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | \
    {f"{port}{digit}" for port in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"}


def windows_upper(name):
    """name as NTFS compares it: each UTF-16 unit upper-cased by a one-to-one
    table, so a name never changes length ("\u00df" stays itself, where
    str.upper() makes it "SS"; characters beyond the BMP stay as they are)."""
    return "".join(_upper_unit(character) for character in name)


def _upper_unit(character):
    upper = character.upper()
    if len(upper) != 1 or ord(character) > 0xFFFF or ord(upper) > 0xFFFF:
        return character
    return upper


def _name_problem(name):
    """Why Windows could not hold a file or folder of this name, or None."""
    if any(ord(character) < 0x20 or ord(character) == 0x7F for character in name):
        return "holds a control character"
    reserved = sorted(WINDOWS_RESERVED_CHARACTERS.intersection(name))
    if reserved:
        return f"holds {reserved[0]}, which Windows does not allow in a name"
    if name.startswith(" "):
        return "begins with a space, which 7z's list of names cannot carry"
    if name.endswith((".", " ")):
        return "ends in a dot or a space, which Windows drops"
    if windows_upper(name.split(".")[0].rstrip(" ")) in WINDOWS_DEVICE_NAMES:
        return "is a reserved device name on Windows"
    return None


def list_folder(root):
    """(folders, files, total bytes) under root, as paths relative to it in
    bytewise order of their UTF-8 names; raises PayloadError for anything
    the archive cannot hold as it is."""
    folders, files, total = [], [], 0
    pending = [""]
    while pending:
        relative = pending.pop()
        here = os.path.join(root, relative) if relative else root
        try:
            with os.scandir(os.fsencode(here)) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as error:
            raise PayloadError(f"cannot read the folder {here}: {error.strerror}") from None
        seen = {}
        for entry in entries:
            try:
                name = entry.name.decode("utf-8")
            except UnicodeDecodeError:
                raise PayloadError(f"{os.path.join(here, os.fsdecode(entry.name))}: the name "
                                   "is not UTF-8") from None
            path = os.path.join(relative, name)
            shown = os.path.join(root, path)
            problem = _name_problem(name)
            if problem is not None:
                raise PayloadError(f"{shown}: the name {problem}")
            folded = windows_upper(name)
            if folded in seen:
                raise PayloadError(f"{shown} and {os.path.join(root, relative, seen[folded])} "
                                   "differ only in case: Windows would keep one of them")
            seen[folded] = name
            mode = entry.stat(follow_symlinks=False).st_mode
            if stat.S_ISLNK(mode):
                raise PayloadError(f"{shown} is a symbolic link: the archive holds files and "
                                   "folders only (replace the link with what it points to)")
            if stat.S_ISDIR(mode):
                folders.append(path)
                pending.append(path)
            elif stat.S_ISREG(mode):
                files.append(path)
                total += entry.stat(follow_symlinks=False).st_size
            else:
                raise PayloadError(f"{shown} is not a regular file (a FIFO, device or socket): "
                                   "the archive holds files and folders only")
    if not files:
        raise PayloadError(f"the folder {root} holds no file to archive")
    order = lambda path: path.encode("utf-8")  # noqa: E731
    return sorted(folders, key=order), sorted(files, key=order), total


def _copy(source, destination, meter):
    # Opened without following a link and without blocking, so a file
    # swapped for a link or a FIFO since it was listed is refused, not read.
    try:
        fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise PayloadError(f"cannot read {source}: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise PayloadError(f"{source} is no longer a regular file")
        out = os.open(destination, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, FILE_MODE)
        try:
            while True:
                copied = os.sendfile(out, fd, None, COPY_CHUNK)
                if copied == 0:
                    break
                meter.advance(copied)
        finally:
            os.close(out)
    finally:
        os.close(fd)
    os.chmod(destination, FILE_MODE)


def _stage(root, folders, files, total, tree):
    with progress.Meter(f"copying {root}", total) as meter:
        for folder in folders:
            os.mkdir(os.path.join(tree, folder))
            os.chmod(os.path.join(tree, folder), FOLDER_MODE)
        for path in files:
            _copy(os.path.join(root, path), os.path.join(tree, path), meter)


def seven_zip_program():
    """The path of the first of SEVEN_ZIP_PROGRAMS on PATH, or None."""
    for name in SEVEN_ZIP_PROGRAMS:
        found = shutil.which(name)
        if found is not None:
            return found
    return None


def _run_seven_zip(tree, list_path, archive):
    binary = seven_zip_program()
    if binary is None:
        raise PayloadError(f"7-Zip ({' or '.join(SEVEN_ZIP_PROGRAMS)}) is needed for "
                           f"--archive-from but was not found "
                           f"(Debian: apt-get install {SEVEN_ZIP_PACKAGE})")
    environment = dict(os.environ, LC_ALL=LOCALE, LANG=LOCALE)
    # On a terminal 7z shows its own percentage there; its messages are
    # always kept for ours.
    to_terminal = sys.stderr.isatty()
    result = children.run([binary, "a", *SWITCHES, "-bsp2" if to_terminal else "-bsp0",
                           archive, "@" + list_path], cwd=tree, env=environment,
                          stderr=None if to_terminal else subprocess.STDOUT, text=True,
                          errors="replace")
    if result.returncode != 0:
        raise PayloadError(terminal_text.with_lines(
            f"{os.path.basename(binary)} could not archive the folder "
            f"(exit status {result.returncode}):",
            result.stdout.strip().splitlines()))


@contextlib.contextmanager
def archive_of_folder(root, output):
    """A 7z archive of the folder `root`, in a temporary folder that is
    removed when the block ends; `output` (the installer) must not lie in
    the folder, which would take it into the next archive."""
    if not os.path.isdir(root):
        raise PayloadError(f"--archive-from {root}: not a folder")
    real_root = os.path.realpath(root)
    if os.path.commonpath([real_root, os.path.realpath(output)]) == real_root:
        raise PayloadError(f"the installer {output} would lie inside the folder {root} that "
                           "is archived: write it elsewhere")
    folders, files, total = list_folder(root)
    # Registered, so that an error or a stopping signal removes it too.
    work = temporaries.make_folder("pack-archive-")
    try:
        if os.path.commonpath([real_root, os.path.realpath(work)]) == real_root:
            raise PayloadError(f"the temporary folder {work} lies inside the folder {root}: "
                               "set TMPDIR elsewhere")
        tree = os.path.join(work, "folder")
        list_path = os.path.join(work, "list.txt")
        try:
            os.mkdir(tree)
            _stage(root, folders, files, total, tree)
            with open(list_path, "w", encoding="utf-8") as listing:
                listing.write("".join(path + "\n" for path in folders + files))
        except OSError as error:
            # A write into the copy (no space, no more files) names no path.
            raise PayloadError(f"cannot copy the folder {root} into the temporary folder "
                               f"{work}: {error.strerror}") from None
        archive = os.path.join(work, "product.7z")
        _run_seven_zip(tree, list_path, archive)
        yield archive
    finally:
        temporaries.remove(work)
