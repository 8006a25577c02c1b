#!/usr/bin/env python3
"""Tests of inspect's one budget and of the one judge of what runs.

Each hostile shape (tests/tools/hostile_images.py, ROUND) gets its verdict
and its reason from inspect within a few seconds and 64 MiB, whatever its
manifest, cabinet or headers hold, with a report of bounded size and
without a copy of the cabinet anywhere (a file-size limit stops any). The
base relocation table is judged as the loader applies it; the manifest's
execution level is read in one pass; sign warns of what inspect would not
call an x64 GUI installer and still signs, but refuses a file that leaves
no room for its signature below 4 GiB.
"""
import json
import os
import resource
import struct
import subprocess
import sys
import time
import types
import unittest

import hostile_images
import tooltest
from hostile_images import DIR64, PAGE, relocation_block, with_relocations
from tooltest import INSPECT, SIGN

from tarvel_release.pe.image import whole_image
from tarvel_release.pe.properties import read_image_properties
from tarvel_release.pe.relocations import relocation_problem

# No cabinet is copied into a file, in TMPDIR or in memory, past what a
# setup cabinet the budget tests takes.
FILE_SIZE_LIMIT = 16 << 20
# A report stays this small whatever the cabinet or the tree holds.
REPORT_LIMIT = 64 << 10


def read_once(path):
    """The seconds that reading the file once takes, as inspect's hash
    does: the part of a run that the budget leaves out."""
    started = time.monotonic()
    buffer = memoryview(bytearray(4 << 20))
    with open(path, "rb", buffering=0) as source:
        while source.readinto(buffer):
            pass
    return time.monotonic() - started


class BudgetTest(tooltest.ToolTestCase):
    def test_each_shape_within_the_budget(self):
        env = self.private_tmpdir_environment()
        for name, (_, status, reason) in hostile_images.ROUND.items():
            with self.subTest(name):
                path = hostile_images.shape(name).write(self.path("hostile.exe"))
                allowance = read_once(path)
                started = time.monotonic()
                process = subprocess.Popen(
                    [sys.executable, INSPECT, path, "--json"], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=env,
                    preexec_fn=lambda: resource.setrlimit(
                        resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT)))
                # wait4 gives the peak of inspect and of each child it waited for.
                stdout = process.stdout.read()
                stderr = process.stderr.read()
                _, wait_status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(wait_status)
                process.stdout.close()
                process.stderr.close()
                seconds = time.monotonic() - started
                os.unlink(path)
                self.assertEqual(process.returncode, status, stderr.decode())
                self.assertNotIn(b"Traceback", stderr)
                self.assertLessEqual(len(stdout), REPORT_LIMIT)
                record = json.loads(stdout)
                self.assertFalse(record["ready"])
                self.assertTrue(any(reason in problem for problem in record["problems"]),
                                record["problems"])
                self.assertLess(seconds, hostile_images.ROUND_TIME + allowance,
                                f"read once in {allowance:.2f} s")
                self.assertLess(usage.ru_maxrss * 1024, hostile_images.ROUND_MEMORY)
                self.assertEqual(os.listdir(env["TMPDIR"]), [])


class RelocationTest(unittest.TestCase):
    """The table as the loader applies it, block by block."""

    def test_each_table(self):
        last_page = 4 * PAGE  # .reloc is the fifth page of the image, its last
        cases = [
            # description, the table (from the .reloc section's RVA), a fragment or None
            ("none at all", lambda rva: b"", None),
            ("one block of DIR64 fixups and padding",
             lambda rva: relocation_block(PAGE, [DIR64 | 0x10, DIR64 | 0xFF0, 0]), None),
            ("a fixup ending at the image's last byte",
             lambda rva: relocation_block(last_page, [DIR64 | 0xFF8, 0]), None),
            ("two blocks", lambda rva: relocation_block(PAGE, [DIR64, 0]) +
             relocation_block(2 * PAGE, [DIR64 | 8, 0]), None),
            ("a block of 4 bytes", lambda rva: struct.pack("<II", PAGE, 4),
             "says it is 4 bytes"),
            ("a block of an odd size", lambda rva: struct.pack("<IIH", PAGE, 11, DIR64) + b"\0",
             "says it is 11 bytes"),
            ("a block running past the table",
             lambda rva: struct.pack("<IIHH", PAGE, 16, DIR64, 0), "runs past the end"),
            ("a header cut off", lambda rva: relocation_block(PAGE, [DIR64, 0]) + bytes(4),
             "cut off inside its 8-byte header"),
            ("a page outside the image, with padding only",
             lambda rva: relocation_block(0x7FFF0000, [0, 0]), "for page 0x7fff0000, outside"),
            ("a HIGHLOW entry", lambda rva: relocation_block(PAGE, [DIR64, 0x3000 | 8]),
             "type 3"),
            ("a fixup running past the image",
             lambda rva: relocation_block(last_page, [DIR64 | 0xFF9, 0]),
             "end outside the image"),
        ]
        for description, table, reason in cases:
            with self.subTest(description):
                built = with_relocations(table)
                data = bytes(built.data) + bytes(built.length - len(built.data))
                problem = relocation_problem(whole_image(data))
                if reason is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIsNotNone(problem)
                    self.assertIn(reason, problem)


class ManifestTest(unittest.TestCase):
    def test_execution_levels(self):
        element = "requestedExecutionLevel"
        cases = [
            # description, manifest, (level, uiAccess)
            ("as linkers write it", f'<{element} level="asInvoker" uiAccess="false"/>',
             ("asInvoker", False)),
            ("a namespace prefix and single quotes",
             f"<ms:{element} level='requireAdministrator' uiAccess='TRUE'></ms:{element}>",
             ("requireAdministrator", True)),
            ("spaces around the equals sign", f'<{element}\n level = "highestAvailable" />',
             ("highestAvailable", None)),
            ("the element in a comment first",
             f'<!-- <{element} level="x"> --><{element} level="asInvoker"/>', ("asInvoker", None)),
            ("no level", f'<{element} uiAccess="false"/>', (None, False)),
            ("another element's level", '<other level="asInvoker"/>', (None, None)),
            ("the name repeated without a closing bracket", f"<{element} " * 40000,
             (None, None)),
            ("an unclosed quote", f'<{element} level="asInvoker', (None, None)),
        ]
        for description, text, expected in cases:
            with self.subTest(description):
                manifest = types.SimpleNamespace(type=24, name=1, data=text.encode())
                image = hostile_images.image()
                properties = read_image_properties(bytes(image.data) + bytes(
                    image.length - len(image.data)), [manifest])
                self.assertEqual((properties.manifest_level, properties.manifest_ui_access),
                                 expected)


class SignTest(tooltest.ToolTestCase):
    def test_sign_warns_and_still_signs(self):
        """A DLL and a console program are signed, each with the reason
        inspect gives; a file too large for its signature is refused."""
        cert, key = tooltest.signing_pair(self.dir)
        cases = [
            ("a DLL", hostile_images.FIELD_CHARACTERISTICS + hostile_images.FILE_HEADER, 0x2022,
             "marked as a DLL"),
            ("a console program", hostile_images.OPTIONAL + hostile_images.FIELD_SUBSYSTEM, 3,
             "not an x64 GUI image (x64, console)"),
        ]
        for description, offset, value, reason in cases:
            with self.subTest(description):
                path = hostile_images.image().patch(offset, "<H", value).write(
                    self.path("unsigned.exe"))
                result = self.run_tool(SIGN, path, "-o", self.path("signed.exe"),
                                       "--sign-cert", cert, "--sign-key", key)
                self.assertEqual(result.returncode, 0, result.stderr)
                warnings = [line for line in result.stderr.splitlines()
                            if line.startswith("sign: warning: ")]
                self.assertEqual(len(warnings), 1, result.stderr)
                self.assertIn(reason, warnings[0])
                self.assertTrue(os.path.exists(self.path("signed.exe")))
                os.unlink(self.path("signed.exe"))
        with self.subTest("4 GiB less a page"):
            built = hostile_images.image()
            built.length = (1 << 32) - PAGE
            path = built.write(self.path("huge.exe"))
            result = self.run_tool(SIGN, path, "-o", self.path("signed.exe"),
                                   "--sign-cert", cert, "--sign-key", key)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("Windows cannot map it", result.stderr)
            self.assertFalse(os.path.exists(self.path("signed.exe")))


if __name__ == "__main__":
    tooltest.main()
