#!/usr/bin/env python3
"""Tests of how pack takes the setup program without holding it: --setup
is checked by its headers and handed to the cabinet writer by path;
--setup-cab is tested whole by cabextract as the expansion streams, and the
program's headers are read from the first bytes of the expansion.

A program larger than the memory pack may use is a program with zeros after
its sections (a sparse file, so it costs no disk), which compresses in a
moment.
"""
import hashlib
import os
import resource
import stat
import struct
import subprocess
import sys

import tooltest
from tooltest import ARGS, PACK

from tarvel_release.cabinet import check as cabinet_check
from tarvel_release.pe.image import SECTION_HEADER_SIZE, PeImage
from tarvel_release.pe.resources import read_resources

MIB = 1 << 20
# More than pack may use in these tests, and what it may use.
LARGE_PROGRAM = 160 * MIB
MEMORY_LIMIT = 128 * MIB


class SetupProgramTestCase(tooltest.ToolTestCase):
    def large_program(self, name="large-setup.exe", size=LARGE_PROGRAM):
        with open(self.path(name), "wb") as out:
            out.write(self.read_program())
            out.truncate(size)
        return self.path(name)

    def pack_within(self, limit, *arguments, env=None):
        def limits():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return subprocess.run([sys.executable, PACK, "--kit", ARGS.kit, "-o", self.path("out.exe"),
                               "--archive", self.archive(), *arguments],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env,
                              preexec_fn=limits, timeout=300)

    def read_program(self):
        with open(self.setup_program(), "rb") as source:
            return source.read()

    def setup_cabinet_of(self, installer):
        """The bytes of the installer's setup cabinet, written to a file."""
        with open(installer, "rb") as source:
            found = {(r.type, r.name): bytes(r.data) for r in read_resources(source.read())}
        return self.file("packed-setup.cab", found[("BL", "SETUP.EX_")])


def expansion_digest(cabinet):
    """The SHA-256 of the one file in a cabinet, as cabextract expands it."""
    with subprocess.Popen(["cabextract", "-q", "-p", cabinet], stdout=subprocess.PIPE) as process:
        digest = hashlib.sha256()
        for piece in iter(lambda: process.stdout.read(MIB), b""):
            digest.update(piece)
    assert process.returncode == 0, f"cabextract -p {cabinet} failed"
    return digest.hexdigest()


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(MIB), b""):
            digest.update(piece)
    return digest.hexdigest()


class BoundedMemoryTest(SetupProgramTestCase):
    def test_programs_larger_than_the_memory_limit_pack(self):
        """Before, pack read --setup whole and held --setup-cab's expansion
        whole: each needed more memory than the program's size."""
        program = self.large_program()
        ready = self.cabinet("ready.cab", [("setup.exe", self.read("large-setup.exe"))])
        env = self.private_tmpdir_environment()
        for option, value in (("--setup", program), ("--setup-cab", ready)):
            with self.subTest(option):
                extra = ["--setup-method", "mszip"] if option == "--setup" else []
                result = self.pack_within(MEMORY_LIMIT, option, value, *extra, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(expansion_digest(self.setup_cabinet_of(self.path("out.exe"))),
                                 file_digest(program))
                self.assertEqual(os.listdir(env["TMPDIR"]), [], "temporaries left")


class SetupByPathTest(SetupProgramTestCase):
    def test_writer_reads_the_named_file(self):
        # A name that begins with "-" is a file to the writer, not an option.
        self.file("-setup.exe", self.read_program())
        result = self.run_tool(PACK, "--kit", ARGS.kit, "-o", self.path("out.exe"),
                               "--archive", self.archive(), "--setup=-setup.exe", cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(expansion_digest(self.setup_cabinet_of(self.path("out.exe"))),
                         file_digest(self.path("-setup.exe")))

    def test_program_changed_while_compressed_is_refused(self):
        # A writer that appends to the program before it starts: the file
        # compressed is not the one whose headers were checked.
        program = self.large_program("setup.exe", 1 * MIB)
        writer = self.file("changing-writer", (
            "#!/bin/sh\n"
            "for last; do :; done\n"
            "printf more >> \"$last\"\n"
            f"exec '{os.environ['TARVEL_CAB']}' \"$@\"\n").encode())
        os.chmod(writer, stat.S_IRWXU)
        env = dict(self.private_tmpdir_environment(), TARVEL_CAB=writer)
        result = self.pack("--archive", self.archive(), "--setup", program, env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"{program} changed while it was compressed", result.stderr)
        self.assertFalse(os.path.exists(self.path("out.exe")))
        self.assertEqual(os.listdir(env["TMPDIR"]), [], "temporaries left")


class ReadyCabinetTest(SetupProgramTestCase):
    def test_headers_past_the_head_of_the_expansion_are_refused(self):
        # An MZ header whose PE header would start at 2 MiB, in a 3 MiB file.
        program = bytearray(3 * MIB)
        program[:2] = b"MZ"
        program[0x3C:0x40] = (2 * MIB).to_bytes(4, "little")
        cabinet = self.cabinet("far.cab", [("setup.exe", bytes(program))])
        result = self.pack("--archive", self.archive(), "--setup-cab", cabinet)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("has headers that reach past its first 1,048,576 bytes", result.stderr)

    def test_sections_past_the_head_are_checked_against_the_files_size(self):
        # A 3 MiB program whose last section runs to its end: whole it
        # passes, one byte short it is cut off, though only its first MiB
        # is read.
        image = bytearray(self.read_program())
        pe = PeImage(bytes(image))
        size = 3 * MIB
        last = pe.sections[-1]
        at = pe.optional + pe.optional_size + SECTION_HEADER_SIZE * (len(pe.sections) - 1)
        struct.pack_into("<I", image, at + 8, size - last.raw_offset)    # VirtualSize
        struct.pack_into("<I", image, at + 16, size - last.raw_offset)   # SizeOfRawData
        alignment = struct.unpack_from("<I", image, pe.optional + 32)[0]
        struct.pack_into("<I", image, pe.optional + 56,                  # SizeOfImage
                         -(-(last.rva + size - last.raw_offset) // alignment) * alignment)
        image += bytes(size - len(image))
        for description, length, reason in (("whole", size, None),
                                            ("cut by one byte", size - 1, "data ends at byte")):
            with self.subTest(description):
                cabinet = self.cabinet("long.cab", [("setup.exe", bytes(image[:length]))])
                result = self.pack("--archive", self.archive(), "--setup-cab", cabinet)
                if reason is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(reason, result.stderr)

    def test_head_of_the_expansion(self):
        """The first bytes of the held file, the whole of a shorter one, and
        cabextract's report when the cabinet does not expand."""
        data = tooltest.pseudo_random(300000, 5)
        cabinet = self.cabinet("data.cab", [("setup.exe", data)])
        for count in (0, 1, 4096, 299999, 300000):
            with self.subTest(count=count):
                self.assertEqual(cabinet_check.held_file_head(cabinet, count), (data[:count], None))
        head, problem = cabinet_check.held_file_head(cabinet, 400000)
        self.assertEqual((head, problem), (data, None))
        damaged = bytearray(self.read("data.cab"))
        damaged[len(damaged) // 2] ^= 0xFF
        head, problem = cabinet_check.held_file_head(self.file("damaged.cab", bytes(damaged)),
                                                     len(data))
        self.assertLess(len(head), len(data))
        self.assertIn("does not expand cleanly (cabextract -p)", problem)


if __name__ == "__main__":
    sys.exit(tooltest.main())
