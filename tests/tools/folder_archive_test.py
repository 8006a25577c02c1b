#!/usr/bin/env python3
"""tools/pack --archive-from DIR: the archive made from a folder is the same
bytes whatever the machine, the time, the umask, the folder's path and its
files' times and modes; it stores no times and fixed attributes; 7z expands
it to the folder's contents; and what Windows could not hold is refused,
leaving nothing at OUT or in TMPDIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import tooltest
from tooltest import ARGS, PACK, pseudo_random

from tarvel_release.archive import from_folder
from tarvel_release.packing.payload import PayloadError
from tarvel_release.pe.resources import read_resources

ARCHIVE_RESOURCE = ("B7", "TARVEL.PACKED.7Z")


def product_files(setup_program):
    """{relative path: bytes} of a small product; None marks an empty folder."""
    with open(setup_program, "rb") as source:
        program = source.read()
    return {
        "bin/product.exe": program,  # a Windows program, for 7z's filter
        "bin/helper.dll": program[:4096] + pseudo_random(3000, 1),
        "README.txt": b"read me\r\n" * 40,
        "data/z-last.bin": pseudo_random(70000, 2),
        "data/A-first.bin": pseudo_random(500, 3),
        "data/deeper/still/empty.txt": b"",
        "donn\u00e9es/caf\u00e9.txt": "fran\u00e7ais".encode("utf-8"),
        "empty folder": None,
    }


def write_tree(root, files, order=1, mode=0o644, when=None):
    """The files under root, created in the given order (1 or -1), with the
    given mode and times."""
    for path, data in sorted(files.items())[::order]:
        full = os.path.join(root, path)
        if data is None:
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as out:
            out.write(data)
        os.chmod(full, mode)
        if when is not None:
            os.utime(full, (when, when))


def tree_of(root):
    """{relative path: bytes, or None for a folder} of everything under root."""
    found = {}
    for directory, folders, files in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            with open(os.path.join(directory, name), "rb") as source:
                found[os.path.relpath(os.path.join(directory, name), root)] = source.read()
    return found


class FolderArchiveTestCase(tooltest.ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env = self.private_tmpdir_environment()
        self.tmp = self.env["TMPDIR"]

    def pack_folder(self, folder, output, umask=0o022, cwd=None, extra=()):
        environment = dict(self.env)
        environment.pop("SOURCE_DATE_EPOCH", None)
        previous = os.umask(umask)
        try:
            return subprocess.run(
                [PACK, "--quiet", "--kit", ARGS.kit, "-o", output, "--archive-from", folder,
                 "--setup", self.setup_program(), *extra],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                cwd=cwd or self.dir)
        finally:
            os.umask(previous)

    def archive_in(self, image):
        with open(image, "rb") as source:
            for resource in read_resources(source.read()):
                if (resource.type, resource.name) == ARCHIVE_RESOURCE:
                    return resource.data
        self.fail(f"{image} carries no archive")

    def assertNothingLeft(self):
        self.assertEqual(os.listdir(self.tmp), [], "nothing left in TMPDIR")


class ReproducibleArchiveTest(FolderArchiveTestCase):
    def test_same_folder_gives_the_same_installer(self):
        files = product_files(self.setup_program())
        first = os.path.join(self.dir, "first", "product")
        write_tree(first, files, order=1, mode=0o644, when=1_000_000_000)
        result = self.pack_folder(first, self.path("first.exe"), umask=0o022)
        self.assertEqual(result.returncode, 0, result.stderr)

        # Elsewhere, later: another path and depth, created in the other order
        # (so listed in another order), other modes and times, another umask,
        # relative path from another directory; then touched again.
        second = os.path.join(self.dir, "somewhere", "else", "entirely", "copy")
        write_tree(second, files, order=-1, mode=0o755, when=1_700_000_000)
        for path in files:
            os.utime(os.path.join(second, path))
        os.makedirs(self.path("cwd"))
        result = self.pack_folder(os.path.relpath(second, self.path("cwd")),
                                  self.path("second.exe"), umask=0o077, cwd=self.path("cwd"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("first.exe"), self.read("second.exe"))
        self.assertNothingLeft()

    def test_archive_expands_to_the_folder_and_stores_no_times(self):
        files = product_files(self.setup_program())
        folder = self.path("product")
        write_tree(folder, files, mode=0o700)
        result = self.pack_folder(folder, self.path("out.exe"))
        self.assertEqual(result.returncode, 0, result.stderr)
        archive = self.file("extracted.7z", self.archive_in(self.path("out.exe")))

        expanded = self.path("expanded")
        seven_zip = from_folder.seven_zip_program()
        subprocess.run([seven_zip, "x", "-bd", "-o" + expanded, archive], check=True,
                       stdout=subprocess.DEVNULL)
        self.assertEqual(tree_of(expanded), tree_of(folder))
        self.assertEqual(tree_of(folder)["empty folder"], None)

        listing = subprocess.run([seven_zip, "l", "-slt", archive], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        entries = listing.split("\n----------\n", 1)[1].strip().split("\n\n")
        self.assertEqual(len(entries), len(tree_of(folder)))
        for entry in entries:
            fields = dict(line.split(" = ", 1) if " = " in line else (line.rstrip(" ="), "")
                          for line in entry.splitlines())
            with self.subTest(fields["Path"]):
                self.assertEqual(fields.get("Modified", ""), "", "no time stored")
                self.assertNotIn("Created", {k for k, v in fields.items() if v})
                self.assertNotIn("Accessed", {k for k, v in fields.items() if v})
                folder_entry = tree_of(folder)[fields["Path"]] is None
                self.assertEqual(fields["Attributes"],
                                 "D drwxr-xr-x" if folder_entry else "A -rw-r--r--")
        self.assertIn("BCJ", listing, "7z's filter for programs is on")


class SevenZipProgramTest(FolderArchiveTestCase):
    def test_found_by_either_name_the_packages_give_it(self):
        """7zip ships 7zz alone on Debian 12 and 7z from Debian 13 on,
        p7zip-full ships 7z: either is taken, 7z first, and without
        either the one line names the package."""
        folder = self.path("product")
        write_tree(folder, {"README.txt": b"x", "bin/data.bin": pseudo_random(5000, 3)})
        self.assertEqual(self.pack_folder(folder, self.path("reference.exe")).returncode, 0)
        real = from_folder.seven_zip_program()
        broken = self.file("broken-7z", b"#!/bin/sh\nexit 9\n")
        os.chmod(broken, 0o755)
        cases = [
            # (description, {name on PATH: program}, exit status, words on stderr)
            ("7zz alone", {"7zz": real}, 0, ""),
            ("7z before 7zz", {"7z": real, "7zz": broken}, 0, ""),
            ("7z alone, broken", {"7z": broken}, 1, "7z could not archive the folder"),
            ("neither", {}, 1, "(Debian: apt-get install 7zip)"),
        ]
        for description, programs, status, words in cases:
            with self.subTest(description):
                path = tempfile.mkdtemp(dir=self.dir)
                os.symlink(sys.executable, os.path.join(path, "python3"))
                os.symlink(shutil.which("cabextract"), os.path.join(path, "cabextract"))
                for name, program in programs.items():
                    os.symlink(program, os.path.join(path, name))
                self.env["PATH"] = path
                result = self.pack_folder(folder, self.path("out.exe"))
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 0:
                    self.assertEqual(self.read("out.exe"), self.read("reference.exe"))
                    os.remove(self.path("out.exe"))
                else:
                    self.assertIn(words, result.stderr.splitlines()[0])
                    self.assertFalse(os.path.exists(self.path("out.exe")))
                self.assertNothingLeft()


class RefusalTest(FolderArchiveTestCase):
    def test_refused_with_the_reason_and_nothing_left(self):
        def with_link(root):
            os.symlink("README.txt", os.path.join(root, "link.txt"))

        def with_fifo(root):
            os.mkfifo(os.path.join(root, "pipe"))

        def with_bad_utf8(root):
            with open(os.path.join(os.fsencode(root), b"bad\xff.txt"), "wb"):
                pass

        def with_case_twins(root):
            write_tree(root, {"Data/readme.TXT": b"x"})

        def with_control_character(root):
            write_tree(root, {"tab\there.txt": b"x"})

        def with_colon(root):
            write_tree(root, {"C:evil.txt": b"x"})

        def with_star(root):
            write_tree(root, {"data/a*b.txt": b"x"})

        def with_device_name(root):
            write_tree(root, {"sub/nul.txt": b"x"})

        def empty(root):
            shutil.rmtree(root)
            os.makedirs(os.path.join(root, "only", "folders"))

        rows = [
            ("symbolic link", with_link, "link.txt is a symbolic link"),
            ("FIFO", with_fifo, "pipe is not a regular file"),
            ("name not UTF-8", with_bad_utf8, "is not UTF-8"),
            ("names differing in case", with_case_twins, "differ only in case"),
            ("control character", with_control_character, "holds a control character"),
            ("drive colon", with_colon, "holds :"),
            ("wildcard star", with_star, "holds *"),
            ("device name", with_device_name, "reserved device name"),
            ("no file", empty, "holds no file to archive"),
        ]
        for description, spoil, reason in rows:
            with self.subTest(description):
                folder = tempfile.mkdtemp(dir=self.dir)
                write_tree(folder, {"README.txt": b"x", "data/readme.txt": b"y"})
                spoil(folder)
                result = self.pack_folder(folder, self.path("out.exe"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.exe")))
                self.assertNothingLeft()

    def test_installer_inside_the_folder_is_refused(self):
        folder = self.path("product")
        write_tree(folder, {"README.txt": b"x"})
        result = self.pack_folder(folder, os.path.join(folder, "installer.exe"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("would lie inside the folder", result.stderr)
        self.assertEqual(os.listdir(folder), ["README.txt"])
        self.assertNothingLeft()

    def test_excludes_archive(self):
        folder = self.path("product")
        write_tree(folder, {"README.txt": b"x"})
        result = self.pack_folder(folder, self.path("out.exe"),
                                  extra=["--archive", self.archive()])
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("not allowed with", result.stderr)
        self.assertFalse(os.path.exists(self.path("out.exe")))


class WindowsNamesTest(tooltest.ToolTestCase):
    def test_names_windows_reserves_for_devices_are_refused(self):
        rows = [("CON", True), ("conin$", True), ("CONOUT$.txt", True), ("COM1", True),
                ("com\u00b9", True), ("COM\u00b2.log", True), ("lpt\u00b3", True),
                ("LPT9 .txt", True), ("nul.tar.gz", True),
                ("CONIN", False), ("COM10", False), ("COM\u2074", False), ("conout$x", False),
                ("console", False)]
        for name, reserved in rows:
            with self.subTest(name):
                problem = from_folder._name_problem(name)
                self.assertEqual(problem is not None and "reserved device name" in problem,
                                 reserved, problem)

    def test_names_differ_only_in_case_as_ntfs_compares_them(self):
        """NTFS upper-cases each UTF-16 unit by a one-to-one table: "\u00df"
        never becomes "SS", nor the ligature "\ufb00" "FF"; letters that do
        have a one-letter capital collide with it."""
        rows = [(("\u00df.txt", "ss.txt"), False), (("\u00df.txt", "SS.txt"), False),
                (("\ufb00.txt", "FF.txt"), False), (("\u0149", "\u02bcN"), False),
                (("readme.txt", "README.TXT"), True), (("\u03c9.txt", "\u03a9.txt"), True),
                (("stra\u00dfe", "STRA\u00dfE"), True), (("\u00e9t\u00e9", "\u00c9T\u00c9"), True)]
        for names, collide in rows:
            with self.subTest(names=names):
                root = tempfile.mkdtemp(dir=self.dir)
                for name in names:
                    with open(os.path.join(root, name), "wb") as out:
                        out.write(b"x")
                if collide:
                    with self.assertRaisesRegex(PayloadError, "differ only in case"):
                        from_folder.list_folder(root)
                else:
                    _, files, _ = from_folder.list_folder(root)
                    self.assertEqual(sorted(files), sorted(names))


if __name__ == "__main__":
    tooltest.main()
