#!/usr/bin/env python3
"""Tests of tools/inspect and of the same check in tools/pack.

Every payload the stub would refuse or mishandle is a small installer
packed byte for byte with --resource; inspect must exit 1 and give exactly
the expected reasons, and pack must refuse the same layout made with its
payload options. Image properties are checked against llvm-readobj and
against images with one header bit cleared.
"""
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import unittest

import tooltest
from tooltest import ARGS, INSPECT, pseudo_random

from tarvel_release.cabinet import header as cabinet_header
import hostile_images  # noqa: E402
from tarvel_release.archive import seven_zip
from tarvel_release.pe.image import PeImage, whole_image
from tarvel_release.pe.runnable import program_problem
from tarvel_release.pe import resources as pe_resources


class InspectTestCase(tooltest.ToolTestCase):
    def inspect(self, image, *options):
        return self.run_tool(INSPECT, image, *options)

    def record(self, image):
        result = self.inspect(image, "--json")
        self.assertIn(result.returncode, (0, 1), result.stderr)
        return result.returncode, json.loads(result.stdout)

    def signing_key(self):
        """The signing options of a throw-away self-signed key."""
        key, certificate = self.path("key.pem"), self.path("cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", certificate, "-days", "2", "-subj", "/CN=Inspect Test"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return ["--sign-cert", certificate, "--sign-key", key]

    def packed_raw(self, resources, output="raw.exe"):
        """An installer holding exactly these (type, name, file) resources."""
        arguments = []
        for resource_type, name, path in resources:
            arguments += ["--resource", resource_type, name, path]
        result = self.pack(*arguments, output=output)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path(output)


class RefusalTest(InspectTestCase):
    def setUp(self):
        super().setUp()
        self.parts = {
            "archive": self.archive(),
            "not_7z": self.file("not7z.bin", b"PK\3\4 not a 7z archive"),
            "cab": self.setup_cabinet(),
            "two_files": self.cabinet("two.cab", [("a.exe", b"a" * 300), ("b.exe", b"b" * 300)]),
            "patch": self.file("setup.patch", pseudo_random(900, 12)),
            "version": self.file("version.bin", "1.2.3\0".encode("utf-16-le")),
            "odd_version": self.file("odd.bin", "1.2.3\0".encode("utf-16-le") + b"x"),
            "unterminated": self.file("unterminated.bin", "1.2.3".encode("utf-16-le")),
            "empty": self.file("empty.bin", b""),
            "small": self.file("small.bin", b"data"),
        }
        cab = self.parts["cab"]
        self.parts["no_files"] = self.altered(cab, "none.cab", tooltest.CABINET_FILE_COUNT_OFFSET, 0)
        self.parts["in_a_set"] = self.altered(cab, "set.cab", tooltest.CABINET_FLAGS_OFFSET,
                                              cabinet_header.FLAG_NEXT_CABINET)
        self.parts["continued"] = self.continued_cabinet(cab, "continued.cab")
        self.parts["no_folder"] = self.altered(cab, "nofolder.cab",
                                               tooltest.CABINET_FOLDER_COUNT_OFFSET, 0)
        with open(cab, "rb") as source:
            damaged = bytearray(source.read())
        damaged[len(damaged) // 2] ^= 0xFF
        self.parts["damaged"] = self.file("damaged.cab", bytes(damaged))

    def test_every_refusal(self):
        p = self.parts
        archive = ("B7", "TARVEL.PACKED.7Z", p["archive"])
        cabinet = ("BL", "SETUP.EX_", p["cab"])
        patch = ("B7", "SETUP.PATCH", p["patch"])
        version = ("10", "1", p["version"])
        cases = [
            # description, resources, the reasons expected (one fragment each)
            ("no archive", [cabinet], ["no archive"]),
            ("archive not 7z", [("B7", "TARVEL.PACKED.7Z", p["not_7z"]), cabinet],
             ["is not a 7z archive"]),
            ("B7 name the stub stops at", [archive, ("B7", "README", p["small"]), cabinet],
             ["B7 README has a name that does not begin with TARVEL or SETUP"]),
            ("B7 numeric identifier", [archive, ("B7", "7", p["small"]), cabinet],
             ["B7 7 has a numeric identifier"]),
            ("BL name the stub stops at", [archive, cabinet, ("BL", "OTHER", p["cab"])],
             ["BL OTHER has a name that does not begin with SETUP"]),
            ("BL archive name after the archive", [archive, cabinet,
                                                   ("BL", "TARVEL.X", p["cab"])],
             ["BL TARVEL.X has a name that does not begin with SETUP"]),
            ("BL numeric identifier", [archive, cabinet, ("BL", "2", p["cab"])],
             ["BL 2 has a numeric identifier"]),
            ("two archives", [archive, ("B7", "TARVEL.SECOND", p["archive"]), cabinet],
             ["second archive"]),
            ("two setup cabinets", [archive, cabinet, ("BL", "SETUP.OTHER", p["cab"])],
             ["second setup resource"]),
            ("two setup patches", [archive, patch, ("B7", "SETUP.SECOND", p["patch"]), version],
             ["second setup resource"]),
            ("zero-length B7", [archive, ("B7", "TARVEL.EMPTY", p["empty"]), cabinet],
             ["B7 TARVEL.EMPTY is empty"]),
            ("zero-length cabinet", [archive, ("BL", "SETUP.EX_", p["empty"])],
             ["BL SETUP.EX_ is empty", "no setup cabinet"]),
            ("zero-length patch", [archive, ("B7", "SETUP.PATCH", p["empty"]), version],
             ["B7 SETUP.PATCH is empty"]),
            ("full payload without cabinet", [archive], ["no setup cabinet"]),
            ("cabinet not a cabinet", [archive, ("BL", "SETUP.EX_", p["small"])],
             ["is not a cabinet"]),
            ("cabinet of two files", [archive, ("BL", "SETUP.EX_", p["two_files"])],
             ["holds 2 files"]),
            ("cabinet of no file", [archive, ("BL", "SETUP.EX_", p["no_files"])],
             ["holds 0 files"]),
            ("cabinet in a set", [archive, ("BL", "SETUP.EX_", p["in_a_set"])],
             ["cabinet set"]),
            ("cabinet continued from a previous one", [archive, ("BL", "SETUP.EX_",
                                                                 p["continued"])],
             ["cabinet set"]),
            ("cabinet without a folder", [archive, ("BL", "SETUP.EX_", p["no_folder"])],
             ["has no folder"]),
            ("cabinet that does not expand", [archive, ("BL", "SETUP.EX_", p["damaged"])],
             ["does not expand cleanly"]),
            ("differential without previous version", [archive, patch],
             ["without a previous version"]),
            ("differential with an odd-sized version", [archive, patch,
                                                        ("10", "1", p["odd_version"])],
             ["without a previous version"]),
            ("differential with an unterminated version", [archive, patch,
                                                           ("10", "1", p["unterminated"])],
             ["without a previous version"]),
        ]
        for description, resources, reasons in cases:
            with self.subTest(description):
                image = self.packed_raw(resources)
                result = self.inspect(image)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                refused = [line for line in result.stdout.splitlines()
                           if line.startswith("refused: ")]
                self.assertEqual(len(refused), len(reasons), result.stdout)
                for reason in reasons:
                    self.assertTrue(any(reason in line for line in refused),
                                    f"{reason!r} not in {refused}")
                _, record = self.record(image)
                self.assertEqual(len(record["problems"]), len(reasons))
                self.assertFalse(record["ready"])

    def test_ready_payloads_pass(self):
        p = self.parts
        cases = [
            ("full", [("B7", "TARVEL.PACKED.7Z", p["archive"]), ("BL", "SETUP.EX_", p["cab"])],
             "full", None),
            ("differential", [("B7", "TARVEL.PACKED.7Z", p["archive"]),
                              ("B7", "SETUP.PATCH", p["patch"]), ("10", "1", p["version"])],
             "differential", "1.2.3"),
            # The stub compares the prefixes without regard to case, and a
            # differential payload's cabinet is never looked at.
            ("lower-case names, ignored cabinet",
             [("B7", "tarvel.lower", p["archive"]), ("B7", "setup.lower", p["patch"]),
              ("10", "1", p["version"]), ("BL", "ANYTHING", p["small"])],
             "differential", "1.2.3"),
        ]
        for description, resources, form, previous in cases:
            with self.subTest(description):
                code, record = self.record(self.packed_raw(resources))
                self.assertEqual(code, 0, record["problems"])
                self.assertEqual(record["payload"]["form"], form)
                self.assertEqual(record["payload"]["previous_version"], previous)

    def test_report_names_each_resource(self):
        p = self.parts
        code, record = self.record(self.packed_raw(
            [("B7", "TARVEL.PACKED.7Z", p["archive"]), ("BL", "SETUP.EX_", p["cab"])]))
        self.assertEqual(code, 0)
        entries = {(e["type"], e["name"]): e for e in record["payload"]["entries"]}
        self.assertEqual(set(entries), {("B7", "TARVEL.PACKED.7Z"), ("BL", "SETUP.EX_")})
        archive = entries[("B7", "TARVEL.PACKED.7Z")]
        self.assertEqual((archive["kind"], archive["size"]), ("7z archive", 5000))
        cabinet = entries[("BL", "SETUP.EX_")]
        self.assertEqual(cabinet["kind"], "cabinet")
        self.assertEqual(cabinet["size"], os.path.getsize(p["cab"]))
        self.assertEqual(cabinet["cabinet"], {
            "folders": [{"method": "MSZIP", "window_bits": 15}],
            "files": [{"name": "setup.exe", "size": os.path.getsize(ARGS.plain_image)}]})
        self.assertEqual(record["signature"]["status"], "none")

    def test_pack_refuses_what_inspect_refuses(self):
        """The payload options never leave such an installer; the same layout
        laid out with --resource is written, with the reasons as warnings."""
        p = self.parts
        cases = [
            ("archive without setup", ["--archive", p["archive"]], "no setup cabinet"),
            ("patch without version", ["--archive", p["archive"], "--setup-patch", p["patch"]],
             "without a previous version"),
            ("setup without archive", ["--setup-cab", p["cab"]], "no archive"),
            ("stray B7 beside the payload", ["--archive", p["archive"], "--setup-cab", p["cab"],
                                            "--resource", "B7", "README", p["small"]], None),
        ]
        for description, arguments, reason in cases:
            with self.subTest(description):
                result = self.pack(*arguments)
                if reason is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("pack: warning: B7 README", result.stderr)
                    os.unlink(self.path("out.exe"))
                    continue
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("would fail at run time", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.exe")))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".pack-")], [])


class UnreadableTest(InspectTestCase):
    def test_not_an_image(self):
        with open(ARGS.plain_image, "rb") as source:
            plain = source.read()
        pe = PeImage(plain)
        resources_at = pe.offset(pe.directory(2).rva)
        installer = self.read(os.path.basename(self.packed_raw(
            [("B7", "TARVEL.PACKED.7Z", self.archive(200000)),
             ("BL", "SETUP.EX_", self.setup_cabinet())], output="installer.exe")))
        far_header = bytearray(plain)
        struct.pack_into("<I", far_header, 0x3C, len(plain) + 8)
        cases = [
            ("missing", self.path("absent.exe"), "No such file"),
            ("not a PE", self.file("text.exe", b"hello"), "not a PE image (no MZ header)"),
            ("MZ only", self.file("mz.exe", b"MZ"), "cut off: 2 bytes, shorter than the 64-byte"),
            ("cut at 64", self.file("64.exe", plain[:64]), "past the end of the file"),
            ("cut at 1024", self.file("1024.exe", plain[:1024]), "data ends at byte"),
            ("cut at 4096", self.file("4096.exe", plain[:4096]), "data ends at byte"),
            ("e_lfanew past the end", self.file("far.exe", bytes(far_header)),
             "past the end of the file"),
            ("zeros after MZ", self.file("cut.exe", b"MZ" + b"\0" * 70), "no PE signature"),
            ("resource directory cut off", self.file("rsrc.exe", plain[:resources_at + 24]),
             "cut off: section .rsrc's data ends"),
            ("installer cut in half", self.file("half.exe", installer[:len(installer) // 2]),
             "cut off: section .rsrc's data ends"),
            ("installer one byte short", self.file("short.exe", installer[:-1]),
             f"but the file has {len(installer) - 1:,} bytes"),
        ]
        for description, path, reason in cases:
            with self.subTest(description):
                result = self.inspect(path)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertEqual(result.stdout, "")
                self.assertIn("inspect:", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertNotIn("plain stub", result.stderr)
                as_json = self.inspect(path, "--json")
                self.assertEqual(as_json.returncode, 2, as_json.stdout)
                record = json.loads(as_json.stdout)
                self.assertIn(reason, record["error"])
                self.assertEqual((record["file"], record["ready"]), (path, False))

    def test_images_that_are_not_the_stub(self):
        """Whole PE images that are no x64 GUI program say so, not "plain stub"."""
        pe = PeImage(self.read_plain())
        cases = [
            ("x86 machine", pe.optional - 20, 0x014C, "not an x64 GUI image (x86, GUI)"),
            ("ARM64 machine", pe.optional - 20, 0xAA64, "not an x64 GUI image (ARM64, GUI)"),
            ("console subsystem", pe.optional + 68, 3, "not an x64 GUI image (x64, console)"),
            ("32-bit optional header", pe.optional, 0x10B,
             "not an x64 GUI image (x64 with a 32-bit optional header, GUI)"),
        ]
        for description, offset, value, reason in cases:
            with self.subTest(description):
                image = self.altered(ARGS.plain_image, "other.exe", offset, value)
                result = self.inspect(image)
                self.assertNotIn("plain stub", result.stdout + result.stderr)
                self.assertIn(reason, result.stdout + result.stderr)
                self.assertEqual(result.returncode, 1)
        with self.subTest("the plain stub itself"):
            result = self.inspect(ARGS.plain_image)
            self.assertEqual(result.returncode, 1)
            self.assertIn("refused: no payload at all: this is a plain stub", result.stdout)

    def read_plain(self):
        with open(ARGS.plain_image, "rb") as source:
            return source.read()


class RecordTest(InspectTestCase):
    def test_hashes_of_the_file_and_each_resource(self):
        archive = self.archive(3000)
        cabinet = self.setup_cabinet()
        image = self.packed_raw([("B7", "TARVEL.PACKED.7Z", archive), ("BL", "SETUP.EX_", cabinet),
                                 ("B7", "TARVEL.EMPTY", self.file("empty.bin", b""))])
        result = self.inspect(image, "--json")
        record = json.loads(result.stdout)
        self.assertEqual(record["sha256"], hashlib.sha256(self.read("raw.exe")).hexdigest())
        expected = {("B7", "TARVEL.PACKED.7Z"): archive, ("BL", "SETUP.EX_"): cabinet,
                    ("B7", "TARVEL.EMPTY"): self.path("empty.bin")}
        hashes = {(e["type"], e["name"]): e["sha256"] for e in record["payload"]["entries"]}
        for key, path in expected.items():
            with open(path, "rb") as source:
                self.assertEqual(hashes[key], hashlib.sha256(source.read()).hexdigest(), key)
        text = self.inspect(image).stdout
        self.assertIn(f"SHA-256 {record['sha256']}", text)
        self.assertIn(f"SHA-256 {hashes[('B7', 'TARVEL.PACKED.7Z')]}", text)

    def test_no_boolean_is_a_string(self):
        _, record = self.record(ARGS.plain_image)

        def strings(value, where):
            if isinstance(value, dict):
                for key, inner in value.items():
                    yield from strings(inner, f"{where}.{key}")
            elif isinstance(value, list):
                for number, inner in enumerate(value):
                    yield from strings(inner, f"{where}[{number}]")
            elif isinstance(value, str) and value.lower() in ("true", "false"):
                yield where
        self.assertEqual(list(strings(record, "record")), [])
        self.assertIs(record["image"]["manifest_ui_access"], False)
        self.assertIs(record["ready"], False)


class HostileImageTest(InspectTestCase):
    """Images built to make a reader loop, allocate or read without bound,
    or that Windows' loader refuses: each ends at once with its reason and
    its record, never ready, never a traceback."""

    def test_each_shape(self):
        for name, (_, status, reason) in hostile_images.SHAPES.items():
            with self.subTest(name):
                path = hostile_images.shape(name).write(self.path("hostile.exe"))
                result = self.inspect(path, "--json")
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                record = json.loads(result.stdout)
                self.assertFalse(record["ready"])
                self.assertTrue(any(reason in problem for problem in record["problems"]),
                                record["problems"])
                if status == 2:
                    self.assertIn(reason, result.stderr)

    def test_sign_and_pack_refuse_what_the_loader_refuses(self):
        """sign reads the same headers; pack refuses a kit whose stub
        Windows would not start."""
        overlapping = hostile_images.shape("two sections at one address")
        with self.subTest("sign"):
            path = overlapping.write(self.path("overlapping.exe"))
            result = self.run_tool(tooltest.SIGN, path, "-o", self.path("signed.exe"),
                                   *self.signing_key())
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("must not overlap", result.stderr)
            self.assertFalse(os.path.exists(self.path("signed.exe")))
        with open(os.path.join(ARGS.kit, "stub_linked.exe"), "rb") as source:
            stub = bytearray(source.read())
        pe = PeImage(bytes(stub))
        second_section = pe.optional + pe.optional_size + 40
        cases = [("DLL flag", pe.optional - 2, "<H", pe.characteristics | 0x2000,
                  "marked as a DLL"),
                 ("executable flag cleared", pe.optional - 2, "<H", pe.characteristics & ~2,
                  "not marked as an executable image"),
                 ("two sections at one address", second_section + 12, "<I",
                  pe.sections[0].rva, "must not overlap"),
                 ("base relocations pointed into the resources", pe.optional + 112 + 8 * 5,
                  "<I", pe.directory(2).rva, "shares bytes with the resource tree")]
        for description, offset, layout, value, reason in cases:
            with self.subTest(description):
                if os.path.exists(self.path("out.exe")):
                    os.unlink(self.path("out.exe"))
                kit = self.path("kit")
                os.makedirs(kit, exist_ok=True)
                altered = bytearray(stub)
                struct.pack_into(layout, altered, offset, value)
                with open(os.path.join(kit, "stub.exe"), "wb") as out:
                    out.write(altered)
                with open(os.path.join(kit, "kit.json"), "w") as out:
                    json.dump({"image": "stub.exe"}, out)
                result = self.run_tool(tooltest.PACK, "--kit", kit, "-o", self.path("out.exe"),
                                       "--archive", self.archive(), "--setup-cab",
                                       self.setup_cabinet())
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("the stub kit's image", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.exe")))

    def test_record_on_every_way_out(self):
        """Out of memory (which no bounded read reaches, so it is made
        here) and a fault of inspect's own still print the JSON record."""
        run_with = ("import sys\n"
                    "from tarvel_release.cli import tool_main\n"
                    "from tarvel_release.inspect import main\n"
                    "def fails(path, trust=None):\n"
                    "    raise {error}\n"
                    "main.__globals__['inspect_installer'] = fails\n"
                    "tool_main.run('inspect', main, sys.argv[2:])\n")
        cases = [("out of memory", "MemoryError", 2, "not enough memory"),
                 ("a fault of inspect's own", "RuntimeError('a fault')", 1,
                  "unexpected error: RuntimeError")]
        for description, error, status, reason in cases:
            with self.subTest(description):
                result = subprocess.run(
                    [sys.executable, "-c", run_with.format(error=error), INSPECT,
                     ARGS.plain_image, "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
                self.assertEqual(result.returncode, status, result.stderr)
                record = json.loads(result.stdout)
                self.assertIn(reason, record["error"])
                self.assertFalse(record["ready"])
                self.assertIn(reason, result.stderr)
                self.assertNotIn("Traceback", result.stderr)


WINE_PROGRAMS = ("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
                 "/usr/lib/x86_64-linux-gnu/wine/i386-windows")


class LoaderCheckTest(unittest.TestCase):
    def test_programs_other_linkers_made_pass(self):
        """The loader's checks refuse no image Windows loads: Wine's own
        programs (x64 and x86, another toolchain's; its ntoskrnl.exe is a
        DLL, so only their layout is checked) and the stub pass."""
        programs = [os.path.join(folder, name) for folder in WINE_PROGRAMS
                    if os.path.isdir(folder) for name in sorted(os.listdir(folder))
                    if name.endswith(".exe")]
        if not programs:
            self.skipTest("Wine's programs are not installed here")
        stubs = [ARGS.plain_image, os.path.join(ARGS.kit, "stub_linked.exe")]
        for path in programs + stubs:
            with self.subTest(path), pe_resources.open_image(path) as image:
                pe = whole_image(image)
                if path in stubs:
                    self.assertIsNone(program_problem(pe))


class ArchiveCheckTest(unittest.TestCase):
    def test_index_read_in_pieces(self):
        """An index larger than one piece of the CRC is checked whole."""
        archive = bytearray(tooltest.seven_zip_bytes(4 << 20, 3, index_size=3 << 20))
        self.assertIsNone(seven_zip.archive_problem(bytes(archive)))
        archive[-(2 << 20)] ^= 1
        self.assertIn("fails its CRC", seven_zip.archive_problem(bytes(archive)))


class CutSignatureTest(InspectTestCase):
    def test_signed_installer_cut_short(self):
        """The certificate table runs past the end of the file: cut off for
        inspect, refused by sign, whatever is left of the table's start."""
        key = self.signing_key()
        installer = self.packed_raw([("B7", "TARVEL.PACKED.7Z", self.archive()),
                                     ("BL", "SETUP.EX_", self.setup_cabinet())])
        signed = self.path("signed.exe")
        result = self.run_tool(tooltest.SIGN, installer, "-o", signed, *key)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.inspect(signed).returncode, 0)
        whole = self.read("signed.exe")
        security = PeImage(whole).directory(4)
        self.assertEqual(security.rva + security.size, len(whole))
        for cut in (100, security.size - 8):
            with self.subTest(cut=cut):
                path = self.file("cut.exe", whole[:-cut])
                result = self.inspect(path)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("cut off: its signature", result.stderr)
                resigned = self.run_tool(tooltest.SIGN, path, "-o", self.path("resigned.exe"),
                                         *key)
                self.assertEqual(resigned.returncode, 1, resigned.stderr)
                self.assertIn("cut off: its signature", resigned.stderr)
                self.assertFalse(os.path.exists(self.path("resigned.exe")))


def readobj(*flags):
    return subprocess.run([os.path.join(ARGS.llvm_bin, "llvm-readobj"), *flags],
                          check=True, stdout=subprocess.PIPE, text=True).stdout


class ImagePropertiesTest(InspectTestCase):
    def test_agrees_with_readobj(self):
        _, record = self.record(ARGS.plain_image)
        image = record["image"]
        text = readobj("--coff-imports", "--coff-load-config", ARGS.plain_image)
        self.assertEqual(image["imports"], re.findall(r"^Import \{\n\s+Name: (\S+)", text, re.M))
        self.assertEqual(image["delay_imports"],
                         re.findall(r"^DelayImport \{\n\s+Name: (\S+)", text, re.M))
        count = int(re.search(r"GuardCFFunctionCount: (\d+)", text).group(1))
        self.assertEqual(image["guard_functions"], count)
        self.assertEqual((image["machine"], image["subsystem"]), ("x64", "GUI"))
        self.assertTrue(image["aslr"] and image["high_entropy_va"] and image["nx"] and
                        image["cfg"])
        self.assertEqual(image["runtime_libraries"], [])
        self.assertEqual((image["manifest_level"], image["manifest_ui_access"]),
                         ("asInvoker", False))

    def test_each_cleared_bit_shows(self):
        with open(ARGS.plain_image, "rb") as source:
            pe = PeImage(source.read())
        characteristics_offset = pe.optional + 70
        cases = [("ASLR", 0x0040, "aslr"), ("high-entropy VA", 0x0020, "high_entropy_va"),
                 ("NX", 0x0100, "nx"), ("CFG", 0x4000, "cfg")]
        for description, bit, field in cases:
            with self.subTest(description):
                image = self.altered(ARGS.plain_image, "cleared.exe", characteristics_offset,
                                     pe.dll_characteristics & ~bit)
                _, record = self.record(image)
                self.assertFalse(record["image"][field])
                others = [f for _, _, f in cases if f != field]
                self.assertTrue(all(record["image"][f] for f in others), record["image"])


def cabinet_bytes(flags=0, folders=(), files=(), reserve=None, neighbours=()):
    """A cabinet header by hand: CFHEADER, optional reserve fields and
    neighbour names, CFFOLDER and CFFILE entries (no data)."""
    tail = b""
    folder_reserve = 0
    if reserve is not None:
        header_reserve, folder_reserve = reserve
        tail += struct.pack("<HBB", header_reserve, folder_reserve, 0) + b"\xEE" * header_reserve
    for name in neighbours:
        tail += name + b"\0"
    for type_compress in folders:
        tail += struct.pack("<IHH", 0, 1, type_compress) + b"\xEE" * folder_reserve
    files_offset = 36 + len(tail)
    for name, size, attributes in files:
        tail += struct.pack("<IIHHHH", size, 0, 0, 0, 0, attributes) + name + b"\0"
    return b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, 36 + len(tail), 0, files_offset, 0, 3, 1,
                                 len(folders), len(files), flags, 0, 0) + tail


class CabinetHeaderTest(unittest.TestCase):
    def test_methods_and_windows(self):
        cases = [(0x0000, "stored", 0), (0x0001, "MSZIP", 15), (0x0002, "Quantum", 0),
                 (0x1203, "LZX", 18), (0x1503, "LZX", 21), (0x0F0F, "unknown method 15", 0)]
        for type_compress, method, window in cases:
            with self.subTest(hex(type_compress)):
                header = cabinet_header.read_cabinet_header(
                    cabinet_bytes(folders=[type_compress], files=[(b"setup.exe", 7, 0)]))
                self.assertEqual((header.folders[0].method, header.folders[0].window_bits),
                                 (method, window))

    def test_fields_before_the_entries_are_skipped(self):
        neighbours = (b"prev.cab", b"disk 1", b"next.cab", b"disk 3")
        cases = [("plain", {}),
                 ("reserve fields", {"flags": cabinet_header.FLAG_RESERVE_PRESENT,
                                     "reserve": (6, 3)}),
                 ("in a set", {"flags": cabinet_header.FLAG_PREVIOUS_CABINET |
                               cabinet_header.FLAG_NEXT_CABINET, "neighbours": neighbours}),
                 ("both", {"flags": 0x0007, "reserve": (2, 5), "neighbours": neighbours})]
        for description, layout in cases:
            with self.subTest(description):
                header = cabinet_header.read_cabinet_header(cabinet_bytes(
                    folders=[0x1203, 0x0001],
                    files=[(b"setup.exe", 1234, 0x20), ("s\u00e9tup.exe".encode(), 5, 0x80)],
                    **layout))
                self.assertEqual([f.method for f in header.folders], ["LZX", "MSZIP"])
                self.assertEqual([(f.name, f.size) for f in header.files],
                                 [("setup.exe", 1234), ("s\u00e9tup.exe", 5)])
                self.assertEqual(header.in_a_set, bool(layout.get("neighbours")))

    def test_cut_off_headers(self):
        whole = cabinet_bytes(folders=[1], files=[(b"setup.exe", 7, 0)])
        for length in (3, 20, 40, len(whole) - 1):
            with self.subTest(length):
                with self.assertRaises(cabinet_header.CabinetError):
                    cabinet_header.read_cabinet_header(whole[:length])


if __name__ == "__main__":
    tooltest.main()
