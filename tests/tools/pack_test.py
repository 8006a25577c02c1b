#!/usr/bin/env python3
"""Tests of tools/pack, run on Linux against the build's stub kit.

Packed images are read back with llvm-readobj, a reader that owes nothing
to pack, and, for a large archive, with the tools' own reader (checked
against llvm-readobj here as well).
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import zlib

import tooltest
from tooltest import ARGS, pseudo_random

from tarvel_release.pe import image as pe_image
from tarvel_release.pe import resources as pe_resources


def readobj_resources(image):
    """{(type, name): (language, code page, data)} as llvm-readobj lists them.
    Numbered types and names come out as ints."""
    text = subprocess.run([os.path.join(ARGS.llvm_bin, "llvm-readobj"), "--coff-resources",
                           image], check=True, stdout=subprocess.PIPE, text=True).stdout
    found = {}
    kind = name = None
    lines = iter(text.splitlines())
    for line in lines:
        stripped = line.strip()
        match = re.match(r"(Type|Name): (.*) \[$", stripped)
        if match:
            # "(ID 5)", "ICON (ID 3)" and "ID 300" are numbers; the rest names.
            number = re.fullmatch(r"(?:.*\(ID (\d+)\)|ID (\d+))", match.group(2))
            key = int(number.group(1) or number.group(2)) if number else match.group(2)
            if match.group(1) == "Type":
                kind = key
            else:
                name = key
            continue
        match = re.match(r"Language: \(ID (\d+)\) \[$", stripped)
        if match:
            language = int(match.group(1))
            code_page = size = None
            data = bytearray()
            for inner in lines:
                inner = inner.strip()
                if inner.startswith("DataSize:"):
                    size = int(inner.split()[1])
                if inner.startswith("Codepage:"):
                    code_page = int(inner.split()[1])
                    if size == 0:
                        break  # no dump follows
                hex_line = re.match(r"[0-9A-F]{4,}: ((?:[0-9A-F]{2,8} ?)+)\s*\|", inner)
                if hex_line:
                    data += bytes.fromhex(hex_line.group(1).replace(" ", ""))
                if inner == ")":
                    break
            found[(kind, name)] = (language, code_page, bytes(data))
    return found


class PackTestCase(tooltest.ToolTestCase):
    def pack(self, *arguments, output="out.exe", env=None):
        # The caller's environment without a date of its own, plus env.
        environment = dict(os.environ)
        environment.pop("SOURCE_DATE_EPOCH", None)
        environment.update(env or {})
        return super().pack(*arguments, output=output, env=environment)

    def packed(self, *arguments, env=None):
        result = self.pack(*arguments, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return readobj_resources(self.path("out.exe"))


class ResourceRoundTripTest(PackTestCase):
    def test_arbitrary_resources_come_out_exactly(self):
        odd = self.file("odd.bin", pseudo_random(1001, 1))
        text = self.file("text.bin", b"plain text\r\n")
        empty = self.file("empty.bin", b"")
        resources = self.packed("--resource", "B7", "TARVEL.ODD", odd,
                                "--resource", "10", "5", text,
                                "--resource", "custom", "lower.name", text,
                                "--resource", "B7", "EMPTY", empty,
                                "--resource", "300", "X", odd)
        expected = {("B7", "TARVEL.ODD"): pseudo_random(1001, 1), (10, 5): b"plain text\r\n",
                    ("CUSTOM", "LOWER.NAME"): b"plain text\r\n", ("B7", "EMPTY"): b"",
                    (300, "X"): pseudo_random(1001, 1)}
        for key, data in expected.items():
            self.assertIn(key, resources)
            self.assertEqual(resources[key], (1033, 1252, data), key)

    def test_stub_resources_stay_and_carry_the_code_page(self):
        resources = self.packed("--resource", "10", "5", self.file("text.bin", b"text"))
        for key in ((3, 1), (14, 107), (16, 1), (24, 1)):
            self.assertIn(key, resources)
            self.assertEqual(resources[key][:2], (1033, 1252), key)

    def test_own_reader_agrees_with_readobj(self):
        odd = self.file("odd.bin", pseudo_random(333, 2))
        self.packed("--archive", self.archive(), "--resource", "10", "7", odd)
        with open(self.path("out.exe"), "rb") as image:
            own = {(r.type, r.name): (r.language, r.code_page, r.data)
                   for r in pe_resources.read_resources(image.read())}
        self.assertEqual(own, readobj_resources(self.path("out.exe")))


class PayloadFormTest(PackTestCase):
    def test_full_payload(self):
        archive = self.archive()
        resources = self.packed("--archive", archive, "--setup", self.setup_program())
        with open(archive, "rb") as source:
            self.assertEqual(resources[("B7", "TARVEL.PACKED.7Z")], (1033, 1252, source.read()))
        cabinet = resources[("BL", "SETUP.EX_")][2]
        self.assertTrue(cabinet.startswith(b"MSCF"))
        self.assertEqual(struct.unpack_from("<H", cabinet, 28)[0], 1, "one file")
        # The cabinet holds "setup.exe", the program's bytes exactly.
        cab_path = self.file("packed.cab", cabinet)
        extracted = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["cabextract", "-q", "-d", extracted, cab_path], check=True)
        self.assertEqual(os.listdir(extracted), ["setup.exe"])
        with open(os.path.join(extracted, "setup.exe"), "rb") as out, \
                open(self.setup_program(), "rb") as source:
            self.assertEqual(out.read(), source.read())
        self.assertNotIn((10, 1), resources, "a full payload names no previous version")

    def test_setup_cabinet_methods(self):
        # CFFOLDER's typeCompress: LZX with the window's bits in bits 8..12.
        for method, compression in ((None, 0x1203), ("lzx:21", 0x1503), ("lzx:15", 0x0F03),
                                    ("mszip", 1), ("none", 0)):
            with self.subTest(method=method):
                extra = [] if method is None else ["--setup-method", method]
                resources = self.packed("--archive", self.archive(), "--setup",
                                        self.setup_program(), *extra)
                cabinet = resources[("BL", "SETUP.EX_")][2]
                self.assertEqual(struct.unpack_from("<H", cabinet, 42)[0], compression)
                extracted = tempfile.mkdtemp(dir=self.dir)
                subprocess.run(["cabextract", "-q", "-d", extracted,
                                self.file("packed.cab", cabinet)], check=True)
                with open(os.path.join(extracted, "setup.exe"), "rb") as out, \
                        open(self.setup_program(), "rb") as source:
                    self.assertEqual(out.read(), source.read())

    def test_setup_cabinet_date_never_the_programs_own(self):
        # Two copies of the program with different times give the same
        # cabinet, dated 1980-01-01 00:00:00; SOURCE_DATE_EPOCH sets the date.
        with open(self.setup_program(), "rb") as source:
            program = source.read()
        cabinets = []
        for name, when in (("old.exe", 1000000000), ("new.exe", 1700000000)):
            copy = self.file(name, program)
            os.utime(copy, (when, when))
            cabinets.append(self.packed("--archive", self.archive(), "--setup",
                                        copy)[("BL", "SETUP.EX_")][2])
        self.assertEqual(cabinets[0], cabinets[1])
        first_file = struct.unpack_from("<I", cabinets[0], 16)[0]
        self.assertEqual(struct.unpack_from("<HHH", cabinets[0], first_file + 10),
                         ((0 << 9) | (1 << 5) | 1, 0, 0x20))
        dated = self.packed("--archive", self.archive(), "--setup", self.setup_program(),
                            env={"SOURCE_DATE_EPOCH": "1700000000"})[("BL", "SETUP.EX_")][2]
        # 2023-11-14 22:13:20 UTC
        self.assertEqual(struct.unpack_from("<HH", dated, first_file + 10),
                         ((43 << 9) | (11 << 5) | 14, (22 << 11) | (13 << 5) | 10))

    def test_ready_cabinet_is_embedded_as_it_is(self):
        for compress in (True, False):
            cabinet = self.setup_cabinet("ready.cab", compress)
            resources = self.packed("--archive", self.archive(), "--setup-cab", cabinet)
            with open(cabinet, "rb") as source:
                self.assertEqual(resources[("BL", "SETUP.EX_")][2], source.read())

    def test_differential_payload(self):
        patch = self.file("setup.patch", pseudo_random(4000, 4))
        resources = self.packed("--archive", self.archive(), "--setup-patch", patch,
                                "--previous-version", "1.2.3.4")
        self.assertEqual(resources[("B7", "SETUP.PATCH")][2], pseudo_random(4000, 4))
        self.assertEqual(resources[(10, 1)], (1033, 1252, "1.2.3.4\0".encode("utf-16-le")))
        self.assertNotIn("BL", {key[0] for key in resources})

    def test_previous_versions(self):
        """The stub splices the version between double quotes into the setup
        program's command line of 1,039 units and looks for it in the
        installed version's uninstall path of at most 259: only digits and
        dots, and no more than the worst case leaves room for, are taken."""
        patch = self.file("setup.patch", b"patch")
        cases = [
            # description, version, a fragment of the refusal (None: packed)
            ("one number", "7", None),
            ("four numbers", "120.0.6099.109", None),
            ("as long as an uninstall path can be", "1" * 259, None),
            ("longer than an uninstall path can be", "1" * 260, "holds at most 259"),
            ("longer than the command line has room for", "1" * 455, "room for 454"),
            ("3,000 characters", "1." * 1499 + "12", "is 3,000 characters long"),
            ("a quote that opens new arguments",
             '1.2.3.4" --system-level --tarvel-frame="x', "not a dotted version of digits"),
            ("a space", "1.2 3", "not a dotted version"),
            ("outside ASCII", "2.0 \u00e9\U0001F4E6", "not a dotted version"),
            ("digits of another script", "\u0661.\u0662", "not a dotted version"),
            ("a leading dot", ".1", "not a dotted version"),
            ("two dots together", "1..2", "not a dotted version"),
            ("a trailing dot", "1.", "not a dotted version"),
        ]
        for description, version, reason in cases:
            with self.subTest(description):
                if reason is None:
                    resources = self.packed("--archive", self.archive(), "--setup-patch", patch,
                                            "--previous-version", version)
                    self.assertEqual(resources[(10, 1)][2], (version + "\0").encode("utf-16-le"))
                    continue
                result = self.pack("--archive", self.archive(), "--setup-patch", patch,
                                   "--previous-version", version, output="refused.exe")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr.splitlines()[-1])
                self.assertFalse(os.path.exists(self.path("refused.exe")))

    def test_large_archive(self):
        # 64 MiB: the time is printed, never asserted.
        archive = self.archive(64 * 1024 * 1024)
        started = time.monotonic()
        result = self.pack("--archive", archive, "--setup", self.setup_program())
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        print(f"\npacking a 64 MiB archive took {elapsed:.2f} s", file=sys.stderr)
        with open(self.path("out.exe"), "rb") as image, open(archive, "rb") as source:
            resources = {(r.type, r.name): r for r in pe_resources.read_resources(image.read())}
            packed = resources[("B7", "TARVEL.PACKED.7Z")]
            self.assertEqual(packed.data, source.read())
            self.assertEqual(packed.code_page, 1252)


class RefusalTest(PackTestCase):
    """Every refusal: a reason on stderr, a non-zero exit, and no image (nor a
    half-written one) left behind; an image already at OUT stays as it was."""

    def assertRefused(self, arguments, reason, output="out.exe"):
        if os.path.isfile(self.path("out.exe")):
            os.unlink(self.path("out.exe"))  # left by a row that failed
        result = self.pack(*arguments, output=output)
        self.assertNotEqual(result.returncode, 0, arguments)
        self.assertIn(reason, result.stderr, arguments)
        self.assertFalse(os.path.exists(self.path("out.exe")), arguments)
        self.assertEqual([name for name in os.listdir(self.dir) if name.startswith(".pack-")], [])

    def test_refusals(self):
        archive = self.archive()
        small = self.file("small.bin", b"data")
        patch = self.file("setup.patch", b"patch")
        one = self.setup_cabinet("one.cab")
        two = self.cabinet("two.cab", [("a.exe", b"a" * 100), ("b.exe", b"b" * 100)])
        with open(one, "rb") as source:
            damaged = bytearray(source.read())
        damaged[len(damaged) // 2] ^= 0xFF
        damaged = self.file("damaged.cab", bytes(damaged))
        with open(one, "rb") as source:
            in_a_set = bytearray(source.read())
        struct.pack_into("<H", in_a_set, 30, 0x0002)
        in_a_set = self.file("set.cab", bytes(in_a_set))
        continued = self.continued_cabinet(one, "continued.cab")
        no_folder = self.altered(one, "nofolder.cab", tooltest.CABINET_FOLDER_COUNT_OFFSET, 0)
        folder = self.path("folder")
        os.mkdir(folder)
        cases = [
            ("missing file", ["--resource", "B7", "X", self.path("absent")], "cannot read"),
            ("file is a directory", ["--resource", "B7", "X", folder], "cannot read"),
            ("empty type", ["--resource", "", "X", small], "TYPE is empty"),
            ("type out of range", ["--resource", "0", "X", small], "TYPE 0 is not"),
            ("name out of range", ["--resource", "B7", "65536", small], "NAME 65536 is not"),
            ("name with a control character", ["--resource", "B7", "A\tB", small],
             "control character"),
            ("name too long", ["--resource", "B7", "N" * 256, small], "longer than 255"),
            ("same resource twice", ["--resource", "B7", "X", small, "--resource", "b7", "x",
                                     small], "given twice"),
            ("replaces the manifest", ["--resource", "24", "1", small], "the manifest"),
            ("archive not 7z", ["--archive", small], "not a 7z archive"),
            ("two archives", ["--archive", archive, "--archive", archive], "one archive"),
            ("archive beside an archive resource", ["--archive", archive, "--resource", "B7",
                                                    "tarvel.second", small], "second archive"),
            ("setup not a program", ["--setup", small], "not a whole Windows program"),
            ("setup method without setup", ["--setup-patch", patch, "--setup-method", "mszip"],
             "give it with --setup"),
            ("unknown setup method", ["--setup", self.setup_program(), "--setup-method", "lzx:9"],
             "2^15 to 2^21"),
            ("setup and patch", ["--setup", self.setup_program(), "--setup-patch", patch],
             "exclude each other"),
            ("setup and cabinet", ["--setup", self.setup_program(), "--setup-cab", one],
             "exclude each other"),
            ("cabinet and patch", ["--setup-cab", one, "--setup-patch", patch],
             "exclude each other"),
            ("two setup cabinets", ["--setup-cab", one, "--resource", "BL", "SETUP.OTHER",
                                    small], "second setup cabinet"),
            ("cabinet not a cabinet", ["--setup-cab", small], "not a cabinet"),
            ("cabinet of two files", ["--setup-cab", two], "holds 2 files"),
            ("damaged cabinet", ["--setup-cab", damaged], "does not expand cleanly"),
            ("cabinet in a set", ["--setup-cab", in_a_set], "cabinet set"),
            ("cabinet continued from a previous one", ["--setup-cab", continued],
             "cabinet set"),
            ("cabinet without a folder", ["--setup-cab", no_folder], "has no folder"),
            ("empty patch", ["--setup-patch", self.file("empty.patch", b"")], "empty"),
            ("empty previous version", ["--setup-patch", patch, "--previous-version", ""],
             "--previous-version is empty"),
            ("previous version in a full payload", ["--setup", self.setup_program(),
                                                    "--previous-version", "1.0"],
             "differential payload"),
        ]
        for description, arguments, reason in cases:
            with self.subTest(description):
                self.assertRefused(arguments, reason)

    def test_a_cabinet_of_its_own_that_does_not_expand(self):
        """pack tests the setup cabinet it made from its file, before the
        image is written; a writer that leaves it cut short is caught."""
        writer = self.file("cut-short-writer", textwrap.dedent("""\
            #!/usr/bin/python3
            import os, subprocess, sys
            status = subprocess.call([os.environ["REAL_TARVEL_CAB"]] + sys.argv[1:])
            out = sys.argv[sys.argv.index("-o") + 1]
            os.truncate(out, os.path.getsize(out) * 3 // 4)
            sys.exit(status)
            """).encode())
        os.chmod(writer, 0o755)
        env = dict(os.environ, TARVEL_CAB=writer, REAL_TARVEL_CAB=os.environ["TARVEL_CAB"])
        result = self.pack("--archive", self.archive(), "--setup", self.setup_program(), env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("does not expand cleanly", result.stderr)
        self.assertFalse(os.path.exists(self.path("out.exe")))

    def test_nothing_to_pack(self):
        self.assertRefused([], "nothing to pack")

    def program_variant(self, name, change=None, length=None):
        """The plain stub cut to length bytes, or with change(pe, image)
        applied to a copy of its bytes."""
        with open(self.setup_program(), "rb") as source:
            image = bytearray(source.read())
        if change is not None:
            change(pe_image.PeImage(bytes(image)), image)
        return self.file(name, bytes(image[:length]))

    def test_setup_programs_that_are_no_whole_program(self):
        """Each is refused both as --setup and as the one file of --setup-cab."""
        def field(offset_of, layout, value):
            def change(pe, image):
                struct.pack_into(layout, image, offset_of(pe), value)
            return change
        machine = lambda pe: pe.optional - 20  # noqa: E731
        characteristics = lambda pe: pe.optional - 2  # noqa: E731
        section_size = lambda pe: pe.optional + pe.optional_size + 16  # noqa: E731
        subsystem = lambda pe: pe.optional + 68  # noqa: E731
        size = os.path.getsize(self.setup_program())
        cases = [
            ("cut at 2 bytes (MZ)", {"length": 2}, "shorter than the 64-byte DOS header"),
            ("cut at 64 bytes", {"length": 64}, "past the end of the file"),
            ("cut at 1024 bytes", {"length": 1024}, "data ends at byte"),
            ("cut by one byte", {"length": size - 1}, f"but the file has {size - 1:,} bytes"),
            ("e_lfanew past the end", {"change": field(lambda pe: 0x3C, "<I", size + 100)},
             "past the end of the file"),
            ("a section's data past the end",
             {"change": field(section_size, "<I", size * 2)}, "data ends at byte"),
            ("a 64-bit DLL", {"change": field(characteristics, "<H", 0x2022)},
             "marked as a DLL"),
            ("an EFI application", {"change": field(subsystem, "<H", 10)},
             "not a GUI or console program (EFI application (subsystem 10))"),
            ("a native program", {"change": field(subsystem, "<H", 1)},
             "not a GUI or console program (native (subsystem 1))"),
            ("not marked executable", {"change": field(characteristics, "<H", 0x0020)},
             "not marked as an executable image"),
            ("ARM (32-bit) machine", {"change": field(machine, "<H", 0x01C4)},
             "machine 0x01c4, not for x86, x64 or ARM64"),
            ("x86 machine with a 64-bit header", {"change": field(machine, "<H", 0x014C)},
             "not a valid x86 program"),
            ("text", {"change": lambda pe, image: image.__setitem__(slice(None), b"hello")},
             "not a PE image"),
        ]
        for description, variant, reason in cases:
            program = self.program_variant("variant.exe", **variant)
            with self.subTest("--setup: " + description):
                self.assertRefused(["--archive", self.archive(), "--setup", program], reason)
            with self.subTest("--setup-cab: " + description):
                with open(program, "rb") as source:
                    cabinet = self.cabinet("variant.cab", [("setup.exe", source.read())])
                self.assertRefused(["--archive", self.archive(), "--setup-cab", cabinet],
                                   "the file in " + cabinet)
                self.assertRefused(["--archive", self.archive(), "--setup-cab", cabinet], reason)

    def test_setup_programs_for_other_machines_pass(self):
        arm64 = self.program_variant(
            "arm64.exe", lambda pe, image: struct.pack_into("<H", image, pe.optional - 20, 0xAA64))
        for option, program in (("--setup", arm64),
                                ("--setup-cab", self.cabinet("arm64.cab", [
                                    ("setup.exe", self.read("arm64.exe"))]))):
            with self.subTest(option):
                self.packed("--archive", self.archive(), option, program)

    def test_archives_that_are_no_whole_7z(self):
        whole = tooltest.seven_zip_bytes(3000, 9)

        def flipped(offset):
            data = bytearray(whole)
            data[offset] ^= 0x01
            return bytes(data)
        cases = [
            ("signature only", whole[:6], "shorter than a 7z start header"),
            ("cut to 100 bytes", whole[:100], "cut off: its index"),
            ("cut by one byte", whole[:-1], "cut off: its index"),
            ("start header CRC", flipped(8), "start header's CRC does not hold"),
            ("next header offset", flipped(12), "start header's CRC does not hold"),
            ("index damaged", flipped(len(whole) - 1), "index (the next header) fails its CRC"),
            ("unknown version", whole[:6] + b"\1" + whole[7:], "unknown format version 1"),
            ("zip archive", b"PK\3\4" + whole[4:], "not a 7z archive"),
        ]
        for description, data, reason in cases:
            with self.subTest(description):
                self.assertRefused(["--archive", self.file("bad.7z", data), "--setup",
                                    self.setup_program()], reason)
        with self.subTest("an empty archive (no index) is whole"):
            empty = tooltest.SEVEN_ZIP + b"\0\4" + struct.pack("<I", zlib.crc32(bytes(20))) + \
                bytes(20)
            self.packed("--archive", self.file("empty.7z", empty), "--setup", self.setup_program())

    def test_setup_methods_and_dates(self):
        program = self.setup_program()
        archive = self.archive()
        for method in ("lzx", "lzx:14", "lzx:22", "lzx:018", "LZX:18", "zip", "", "lzx:18 "):
            with self.subTest(method=method):
                result = self.pack("--archive", archive, "--setup", program, "--setup-method",
                                   method)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count("\n"), 1, "one line, no writer's usage")
                self.assertIn("give lzx:15 to lzx:21", result.stderr)
        # Digits of other scripts read as numbers by int(): refused all the same.
        for date in (" 5", "+5", "5", "-1", "1e9", "0x5", "315532799", "4354819200",
                     "99999999999999999999",
                     "\u0663\u0661\u0665\u0665\u0663\u0662\u0668\u0660\u0660", "\u00b3\u00b9\u2075"):
            with self.subTest(date=date):
                result = self.pack("--archive", archive, "--setup", program,
                                   env={"SOURCE_DATE_EPOCH": date})
                self.assertEqual(result.returncode, 1)
                self.assertIn("315532800 (1980-01-01) to 4354819199 (2107-12-31", result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        for date in ("315532800", "4354819199"):
            with self.subTest(date=date):
                self.packed("--archive", archive, "--setup", program,
                            env={"SOURCE_DATE_EPOCH": date})

    def test_output_that_cannot_be_written(self):
        os.mkdir(self.path("out.exe.d"))
        for output, reason in (("missing/out.exe", "does not exist"),
                               ("out.exe.d", "it is a directory")):
            with self.subTest(output):
                self.assertRefused([], reason, output=output)

    def test_existing_output_stays_on_failure(self):
        self.file("out.exe", b"earlier image")
        result = self.pack("--archive", self.file("bad.7z", b"not 7z"))
        self.assertNotEqual(result.returncode, 0)
        with open(self.path("out.exe"), "rb") as image:
            self.assertEqual(image.read(), b"earlier image")


if __name__ == "__main__":
    tooltest.main()
