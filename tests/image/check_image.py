#!/usr/bin/env python3
"""Checks that an installer image has the properties the stub promises.

Headers: 64-bit GUI subsystem, dynamic base, high-entropy VA, NX, Control
Flow Guard with a non-empty guard function table. Imports: KERNEL32 alone in
the normal table, ADVAPI32 and SHELL32 as delay imports, nothing from a C
run-time. Resources: the manifest asks for "asInvoker", the version block and
the icon are there. Objects: none of the stub's objects calls a run-time
routine the image does not carry.
"""
import argparse
import json
import re
import subprocess
import sys
import tempfile
import os
import unittest

ARGS = None


def run(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout


def readobj(*flags):
    return run(os.path.join(ARGS.llvm_bin, "llvm-readobj"), *flags, ARGS.image)


def import_blocks(text, kind):
    """Names of DLLs in the readobj listing's Import or DelayImport blocks."""
    return re.findall(r"^%s \{\n\s+Name: (\S+)" % kind, text, re.MULTILINE)


def extract_resource(type_id, name=None):
    with tempfile.TemporaryDirectory() as scratch:
        command = ["wrestool", "-x", "--raw", f"--type={type_id}", "-o", scratch]
        if name is not None:
            command.append(f"--name={name}")
        subprocess.run(command + [ARGS.image], check=True)
        files = sorted(os.listdir(scratch))
        if not files:
            return None
        with open(os.path.join(scratch, files[0]), "rb") as data:
            return data.read()


class HeaderTest(unittest.TestCase):
    def setUp(self):
        self.headers = readobj("--file-headers")

    def test_machine_and_subsystem(self):
        self.assertIn("Machine: IMAGE_FILE_MACHINE_AMD64", self.headers)
        self.assertIn("Subsystem: IMAGE_SUBSYSTEM_WINDOWS_GUI", self.headers)

    def test_security_characteristics(self):
        for flag in ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT", "GUARD_CF"):
            self.assertIn(f"IMAGE_DLL_CHARACTERISTICS_{flag}", self.headers, flag)

    def test_guard_table_is_real(self):
        config = readobj("--coff-load-config")
        count = re.search(r"GuardCFFunctionCount: (\d+)", config)
        self.assertIsNotNone(count, "no load-config directory with guard fields")
        self.assertGreater(int(count.group(1)), 0, "empty guard function table")
        flags = re.search(r"GuardFlags \[ \(0x([0-9A-Fa-f]+)\)", config)
        self.assertIsNotNone(flags)
        self.assertTrue(int(flags.group(1), 16) & 0x100, "CF_INSTRUMENTED not set")
        dispatch = re.search(r"GuardCFCheckDispatch: 0x([0-9A-Fa-f]+)", config)
        self.assertNotEqual(int(dispatch.group(1), 16), 0)


class ImportTest(unittest.TestCase):
    def setUp(self):
        self.imports = readobj("--coff-imports")

    def test_kernel32_alone_at_load(self):
        self.assertEqual([n.upper() for n in import_blocks(self.imports, "Import")],
                         ["KERNEL32.DLL"])

    def test_advapi32_and_shell32_delay_loaded(self):
        self.assertEqual(sorted(n.upper() for n in import_blocks(self.imports, "DelayImport")),
                         ["ADVAPI32.DLL", "SHELL32.DLL"])

    def test_no_c_runtime(self):
        for name in import_blocks(self.imports, "Import") + import_blocks(self.imports,
                                                                         "DelayImport"):
            self.assertNotRegex(name.lower(), r"msvcr|ucrt|api-ms-win-crt|vcruntime|libc")


class ObjectTest(unittest.TestCase):
    """The image links no run-time library, so a call the compiler inserted
    (memset for a zeroed array, a stack probe of the run-time's) would have no
    definition; this names the culprit before the linker does."""

    def test_no_runtime_routines_referenced(self):
        with open(os.path.join(ARGS.kit, "kit.json"), encoding="utf-8") as source:
            objects = [p for p in json.load(source)["linked_from"] if p.endswith(".obj")]
        self.assertTrue(objects)
        listing = run(os.path.join(ARGS.llvm_bin, "llvm-nm"), "--undefined-only", *objects)
        forbidden = re.compile(r"^\s+U (memset|memcpy|memmove|memcmp|__chkstk|_alloca|"
                               r"__security_\w+|_?malloc|_?free|strlen|wcslen)$",
                               re.MULTILINE)
        self.assertEqual(forbidden.findall(listing), [])


class ResourceTest(unittest.TestCase):
    def test_manifest_execution_level(self):
        manifest = extract_resource(24, 1)
        self.assertIsNotNone(manifest, "no manifest")
        text = manifest.decode("utf-8")
        self.assertRegex(text, r'requestedExecutionLevel level="asInvoker" uiAccess="false"')
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', text)
        for os_id in ("e2011457-1546-43c5-a5fe-008deee3d3f0",  # Vista
                      "35138b9a-5d96-4fbd-8e2d-a2440225f93a",  # 7
                      "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",  # 8
                      "1f676c76-80e1-4239-95bb-83d0f6d0da78",  # 8.1
                      "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"):  # 10
            self.assertIn(os_id, text)

    def test_version_block(self):
        block = extract_resource(16, 1)
        self.assertIsNotNone(block, "no version block")
        text = block.decode("utf-16-le", errors="replace")
        for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                    "LegalCopyright", "ProductName", "ProductVersion", "CompanyShortName",
                    "ProductShortName", "SourceRevision", "Official Build", "040904b0",
                    "Translation"):
            self.assertIn(key, text)
        fixed = block.find(b"\xbd\x04\xef\xfe")  # VS_FIXEDFILEINFO signature
        self.assertGreater(fixed, 0)
        (signature, struct_version, file_ms, file_ls, product_ms, product_ls, flags_mask,
         flags, file_os, file_type) = __import__("struct").unpack_from("<10I", block, fixed)
        self.assertEqual((file_ms, file_ls), (product_ms, product_ls))
        self.assertEqual(flags_mask, 0x17)
        self.assertEqual(flags, 0)
        self.assertEqual(file_os, 0x4)  # VOS__WINDOWS32
        self.assertEqual(file_type, 0x1)  # VFT_APP

    def test_icon(self):
        group = extract_resource(14, 107)
        self.assertIsNotNone(group, "no icon directory 107")
        reserved, kind, count = __import__("struct").unpack_from("<HHH", group)
        self.assertEqual((kind, count), (1, 1))
        width, height, colours, _, planes, bits, size, icon_id = __import__(
            "struct").unpack_from("<BBBBHHIH", group, 6)
        self.assertEqual((width, height, colours, bits, icon_id), (32, 32, 16, 4, 1))
        self.assertIsNotNone(extract_resource(3, 1), "no icon image 1")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--llvm-bin", required=True)
    parser.add_argument("--kit", required=True)
    parser.add_argument("image")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
