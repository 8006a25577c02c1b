#!/usr/bin/env python3
"""Tests of the cabinet writer's command line (tarvel-cab, run by tools/cab).

Every cabinet written here is decoded byte for byte by three decoders that
owe nothing to the writer: cabextract (libmspack), 7-Zip and bsdtar
(libarchive). The corpus reaches every path of the writer: empty and tiny
files, the frame edges, long runs, incompressible data, x86 code with and
without the call translation, matches at the longest distance of each
window (and a repeat one byte further, which must not be a match), inputs
longer than 2^18 and 2^21, several files, every method.
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import terminal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from tarvel_release.archive.from_folder import seven_zip_program  # noqa: E402

ARGS = None
FRAME = 32768
MAX_FOLDER = 65535 * FRAME


def random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def text_like(seed, size):
    """Words from a small vocabulary: compressible, with matches far and near."""
    generator = random.Random(seed)
    words = [generator.randbytes(generator.randrange(2, 9)).hex() for _ in range(3000)]
    out = bytearray()
    while len(out) < size:
        out += generator.choice(words).encode() + b" "
    return bytes(out[:size])


def x86_like(seed, size, header=b"MZ"):
    """Instruction-like bytes with many calls (E8 and a 32-bit operand)."""
    generator = random.Random(seed)
    out = bytearray(header)
    while len(out) < size:
        if generator.randrange(4) == 0:
            target = generator.randrange(2000) * 16 - len(out)
            out += b"\xe8" + (target & 0xFFFFFFFF).to_bytes(4, "little")
        else:
            out.append(generator.choice(b"\x48\x89\x8b\xc3\x90\x55\x5d\xff\x00"))
    return bytes(out[:size])


def recurring_at(seed, distance):
    """Random bytes, then their first 600 again, `distance` bytes on."""
    data = random_bytes(seed, distance)
    return data + data[:600]


def at_longest_distance(seed, bits):
    """A piece that recurs exactly at the longest match distance the writer
    uses: the window size less 4 (7-Zip misdecodes the format's own limit,
    less 3)."""
    return recurring_at(seed, (1 << bits) - 4)


def runs(seed, size):
    generator = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += bytes([generator.randrange(3)]) * generator.randrange(1, 70000)
    return bytes(out[:size])


def translation_flag(cab):
    """The LZX stream's first bit: whether the x86 call translation is on."""
    with open(cab, "rb") as source:
        data = source.read()
    first_block = struct.unpack_from("<I", data, 36)[0]
    return struct.unpack_from("<H", data, first_block + 8)[0] >> 15


def decoders():
    """(name, function that extracts CAB into DIR)."""
    def cabextract(cab, out):
        subprocess.run(["cabextract", "-q", "-d", out, cab], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def seven_zip(cab, out):
        subprocess.run([seven_zip_program(), "x", "-y", "-bd", "-o" + out, cab], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def bsdtar(cab, out):
        subprocess.run(["bsdtar", "-x", "-C", out, "-f", cab], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    return [("cabextract", cabextract), ("7z", seven_zip), ("bsdtar", bsdtar)]


class CabTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cab-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def file(self, name, data):
        path = self.path(name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def cab(self, *arguments, env=None, cwd=None):
        environment = dict(os.environ)
        environment.pop("SOURCE_DATE_EPOCH", None)
        environment.update(env or {})
        return subprocess.run([ARGS.cab] + list(arguments), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=environment, cwd=cwd)


class CorpusTest(CabTestCase):
    def assertDecodes(self, cab, files):
        """Every decoder extracts exactly `files` ({name: bytes}) from `cab`."""
        for name, extract in decoders():
            out = tempfile.mkdtemp(dir=self.dir)
            try:
                extract(cab, out)
            except subprocess.CalledProcessError as error:
                self.fail(f"{name} failed on {os.path.basename(cab)}: {error.stderr.decode()}")
            found = {}
            for entry in os.listdir(out):
                with open(os.path.join(out, entry), "rb") as source:
                    found[entry] = source.read()
            self.assertEqual(sorted(found), sorted(files), f"{name}: {os.path.basename(cab)}")
            for entry, data in files.items():
                self.assertTrue(found[entry] == data,
                                f"{name}: {entry} of {os.path.basename(cab)} differs")

    def write_and_check(self, label, method, files):
        paths = [self.file(name, data) for name, data in files.items()]
        cab = self.path(f"{label}.{method.replace(':', '')}.cab")
        result = self.cab("-o", cab, "--method", method, *paths)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertDecodes(cab, files)
        return os.path.getsize(cab)

    def test_single_files_with_every_lzx_window_and_the_other_methods(self):
        corpus = {
            "empty": b"",
            "one": b"\x7f",
            "frame-less-one": text_like(1, FRAME - 1),
            "frame": text_like(2, FRAME),
            "frame-and-one": text_like(3, FRAME + 1),
            "runs": runs(4, 400000),
            "incompressible": random_bytes(5, 150000),
            "x86-translated": x86_like(6, 300000),
            "x86-untranslated": x86_like(7, 300000, header=b"\x90\x90"),
        }
        methods = [f"lzx:{bits}" for bits in range(15, 22)] + ["mszip", "none"]
        for name, data in corpus.items():
            for method in methods:
                with self.subTest(name=name, method=method):
                    self.write_and_check(name, method, {name: data})
        # A file that begins with MZ is translated, one that does not is not.
        for name, flag in (("x86-translated", 1), ("x86-untranslated", 0), ("runs", 0)):
            self.assertEqual(translation_flag(self.path(f"{name}.lzx18.cab")), flag, name)

    def test_longest_distance_of_each_window(self):
        for bits in range(15, 22):
            with self.subTest(window=bits):
                data = at_longest_distance(bits, bits)
                size = self.write_and_check(f"distance{bits}", f"lzx:{bits}", {"far": data})
                stored = self.write_and_check(f"distance{bits}", "none", {"far": data})
                # The far piece was coded as a match: smaller than stored
                # (were it not, the blocks' headers would make it larger).
                self.assertLess(size, stored - 100)

    def test_the_formats_own_limit_is_not_used(self):
        """A piece that recurs at the window size less 3, the largest
        distance the format allows, is coded as literals: 7-Zip would decode
        a match there wrong, without an error."""
        for bits, distance in ((15, 32765), (18, 262141), (21, 2097149)):
            with self.subTest(window=bits):
                data = recurring_at(100 + bits, distance)
                size = self.write_and_check(f"limit{bits}", f"lzx:{bits}", {"far": data})
                stored = self.write_and_check(f"limit{bits}", "none", {"far": data})
                self.assertGreater(size, stored - 100, "the far piece is not a match")

    def test_inputs_longer_than_the_windows(self):
        data = text_like(8, (1 << 21) + 300000)
        sizes = {}
        for method in ("lzx:18", "lzx:21"):
            with self.subTest(method=method):
                sizes[method] = self.write_and_check("long", method, {"long.txt": data})
        self.assertLess(sizes["lzx:21"], len(data) // 2)

    def test_several_files_in_one_folder(self):
        files = {"first.bin": x86_like(9, 70000), "zw\u00f6lf.txt": text_like(10, 50001),
                 "empty": b"", "last": random_bytes(11, 3)}
        for method in ("lzx:18", "mszip", "none"):
            with self.subTest(method=method):
                self.write_and_check("several", method, files)

    def test_same_inputs_same_bytes(self):
        data = x86_like(12, 100000)
        first = self.file("a.exe", data)
        os.utime(first, (1000000000, 1000000000))
        self.assertEqual(self.cab("-o", self.path("1.cab"), first).returncode, 0)
        os.utime(first, (1600000000, 1600000000))
        with_epoch = self.cab("-o", self.path("2.cab"), first, env={"SOURCE_DATE_EPOCH": "1700000000"})
        self.assertEqual(with_epoch.returncode, 0)
        self.assertEqual(self.cab("-o", self.path("3.cab"), first,
                                  env={"SOURCE_DATE_EPOCH": "1700000000"}).returncode, 0)
        with open(self.path("1.cab"), "rb") as a, open(self.path("2.cab"), "rb") as b, \
                open(self.path("3.cab"), "rb") as c:
            one, two, three = a.read(), b.read(), c.read()
        self.assertEqual(two, three)
        self.assertNotEqual(one, two, "the date comes from the file without SOURCE_DATE_EPOCH")


class RefusalTest(CabTestCase):
    def assertRefused(self, arguments, reason, output=None, env=None, cwd=None):
        output = output or self.path("out.cab")
        if os.path.isfile(self.path("out.cab")):
            os.unlink(self.path("out.cab"))  # left by a row that failed
        before = sorted(os.listdir(self.dir))
        result = self.cab("-o", output, *arguments, env=env, cwd=cwd)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(reason.encode(), result.stderr)
        self.assertFalse(os.path.isfile(output) and output == self.path("out.cab"),
                         "nothing is left at OUT")
        self.assertEqual(sorted(os.listdir(self.dir)), before, "no temporary file is left")

    def test_bad_input(self):
        one = self.file("one.bin", b"data")
        two = self.file("two.bin", b"more")
        too_large = self.path("too-large.bin")
        with open(too_large, "wb") as sparse:
            sparse.truncate(MAX_FOLDER + 1)
        os.mkdir(self.path("a-directory"))
        cases = [
            ("no file", [], "no file to store"),
            ("missing file", [self.path("missing.bin")], "cannot read"),
            ("directory as input", [self.path("a-directory")], "not a regular file"),
            ("empty name", ["--name", "", one], "the stored name is empty"),
            ("name too long", ["--name", "n" * 256, one], "up to 255 bytes"),
            ("slash in name", ["--name", "a/b", one], "path separator"),
            ("backslash in name", ["--name", "a\\b", one], "path separator"),
            ("name of several files", ["--name", "x", one, two], "--name names one file"),
            ("name that is .", ["--name", ".", one], "names a folder"),
            ("name that is ..", ["--name", "..", one], "names a folder"),
            ("base name that is ..", [self.path("..")], "names a folder"),
            ("drive prefix", ["--name", "C:evil.exe", one], "a drive prefix"),
            ("stream name", ["--name", "setup.exe:hidden", one], "a drive prefix"),
            ("newline in name", ["--name", "a\nb", one], "control character (0x0A)"),
            ("tab in name", ["--name", "\tsetup.exe", one], "control character (0x09)"),
            ("escape in name", ["--name", "a\x1bb", one], "control character (0x1B)"),
            ("DEL in name", ["--name", "a\x7fb", one], "control character (0x7F)"),
            ("window too large", ["--method", "lzx:22", one], "2^15 to 2^21"),
            ("window too small", ["--method", "lzx:14", one], "2^15 to 2^21"),
            ("unknown method", ["--method", "zip", one], "lzx:N, mszip or none"),
            ("unknown option", ["--level", "9", one], "unknown option --level"),
            ("folder past the format's limits", [too_large], "more than a cabinet folder holds"),
        ]
        for description, arguments, reason in cases:
            with self.subTest(description):
                self.assertRefused(arguments, reason)
        for date in ("soon", " 5", "+5", "5", "-1", "315532799", "4354819200", "1700000000 ",
                     "99999999999999999999",
                     "\u0663\u0661\u0665\u0665\u0663\u0662\u0668\u0660\u0660", "\u00b3\u00b9\u2075"):
            with self.subTest("bad SOURCE_DATE_EPOCH", date=date):
                self.assertRefused([one], "315532800 (1980-01-01) to 4354819199 (2107-12-31",
                                   env={"SOURCE_DATE_EPOCH": date})
        with self.subTest("name that is not UTF-8"):
            result = subprocess.run([os.fsencode(ARGS.cab), b"-o", os.fsencode(self.path("out.cab")),
                                     b"--name", b"bad\xff", os.fsencode(one)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(b"not valid UTF-8", result.stderr)

    def test_file_count(self):
        """One empty file given many times: the count is refused before any
        file is read, and 65,535 (what the 16-bit count holds) is written."""
        empty = self.file("e", b"")
        self.assertRefused(["--method", "none"] + ["e"] * 65536, "65536 files given: a cabinet "
                           "holds at most 65,535 files", env=None, cwd=self.dir)
        result = self.cab("-o", self.path("full.cab"), "--method", "none", *["e"] * 65535,
                          cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("full.cab"), "rb") as cab:
            self.assertEqual(struct.unpack_from("<H", cab.read(), 28)[0], 65535)
        self.assertTrue(os.path.exists(empty))

    def test_dates_at_the_ends_of_the_range(self):
        one = self.file("one.bin", b"data")
        for date, stored in (("315532800", ((0 << 9) | (1 << 5) | 1, 0)),
                             ("4354819199", ((127 << 9) | (12 << 5) | 31,
                                             (23 << 11) | (59 << 5) | 29))):
            with self.subTest(date):
                result = self.cab("-o", self.path("dated.cab"), one,
                                  env={"SOURCE_DATE_EPOCH": date})
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.path("dated.cab"), "rb") as cab:
                    data = cab.read()
                first_file = struct.unpack_from("<I", data, 16)[0]
                self.assertEqual(struct.unpack_from("<HH", data, first_file + 10), stored)

    def test_output_that_cannot_be_written(self):
        one = self.file("one.bin", b"data")
        os.mkdir(self.path("out.d"))
        for output, reason in ((self.path("missing", "out.cab"), "cannot write"),
                               (self.path("out.d"), "it is a directory")):
            with self.subTest(output):
                self.assertRefused([one], reason, output=output)

    def test_existing_output_stays_on_failure(self):
        self.file("out.cab", b"earlier cabinet")
        result = self.cab("-o", self.path("out.cab"), self.path("missing.bin"))
        self.assertNotEqual(result.returncode, 0)
        with open(self.path("out.cab"), "rb") as cab:
            self.assertEqual(cab.read(), b"earlier cabinet")


class ProgressLineTest(CabTestCase):
    # Random bytes take LZX at the default window well over a second.
    SLOW_SIZE = 24 << 20

    def test_shown_on_a_terminal_only(self):
        big = self.file("big.bin", random_bytes(3, self.SLOW_SIZE))
        command = [ARGS.cab, "-o", self.path("big.cab"), big]
        status, stdout, shown = terminal.run_with_terminal_stderr(command)
        self.assertEqual(status, 0, shown)
        self.assertRegex(shown, r"\rcompressing big\.bin: \d+ of 24 MiB \(\d+%\)")
        self.assertRegex(shown, r"\r +\r$", "the line is cleared at the end")
        self.assertIn("wrote: ", stdout)
        result = self.cab(*command[1:])
        self.assertEqual((result.returncode, result.stderr), (0, b""))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cab", required=True, help="the tarvel-cab binary")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
