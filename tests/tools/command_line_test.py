#!/usr/bin/env python3
"""What each release tool says about itself and about its work, table by
table across pack, cab, sign and inspect: --version prints the version of
res/version.h; --help names the command as it was called and lists every
option and the exit codes; an abbreviated long option is refused; on success
pack, cab and sign print a summary whose path, size and SHA-256 are those of
the file written (pack's also the payload form and the setup cabinet's
method and size), and --quiet silences it.
"""
import hashlib
import os
import re
import subprocess
import sys

import tooltest
from tooltest import ARGS, CAB, INSPECT, PACK, REPO, SIGN

from tarvel_release.pe.resources import read_resources

TOOLS = {"pack": PACK, "cab": CAB, "sign": SIGN, "inspect": INSPECT}

# Every option each tool takes, as --help must list it.
OPTIONS = {
    "pack": ["-h", "--help", "--version", "-o", "--output", "-q", "--quiet", "--kit",
             "--archive", "--archive-from", "--setup", "--setup-method", "--setup-cab",
             "--setup-patch",
             "--previous-version", "--resource", "--sign-cert", "--sign-key",
             "--sign-pkcs12", "--sign-pass-file", "--timestamp-url", "--sign-pkcs11-module",
             "--timestamp-timeout", "--sign-extra-certs"],
    "cab": ["-h", "--help", "--version", "-o", "--output", "-q", "--quiet", "--method",
            "--name", "--"],
    "sign": ["-h", "--help", "--version", "-o", "--output", "-q", "--quiet", "--sign-cert",
             "--sign-key", "--sign-pkcs12", "--sign-pass-file", "--timestamp-url",
             "--sign-pkcs11-module", "--timestamp-timeout", "--sign-extra-certs"],
    "inspect": ["-h", "--help", "--version", "--json", "--ca-file", "--tsa-ca-file",
                "--crl-file", "--require-trusted", "--require-signer"],
}

# A prefix of a long option each tool takes, with what else the call needs.
ABBREVIATED = {"pack": ["--out", "x.exe"], "cab": ["--out", "x.cab", "f"],
               "sign": ["x.exe", "--out", "y.exe"], "inspect": ["x.exe", "--js"]}


def project_version():
    with open(os.path.join(REPO, "res", "version.h")) as header:
        return re.search(r'#define STUB_VERSION_TEXT "(.*)"', header.read()).group(1)


def summary_of(text):
    """{key: value} of a summary's "key: value" lines."""
    return dict(line.split(": ", 1) for line in text.splitlines())


class CommandLineTestCase(tooltest.ToolTestCase):
    def called_as(self, tool, name):
        """The tool, run through a symbolic link called `name` in a folder of
        its own: how an installed tool is called."""
        link = self.path(name)
        if not os.path.islink(link):
            os.symlink(TOOLS[tool], link)
        return link

    def run_called(self, tool, name, *arguments):
        return subprocess.run([self.called_as(tool, name), *arguments], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, cwd=self.dir)


class VersionAndHelpTest(CommandLineTestCase):
    def test_version_is_the_projects(self):
        for tool in TOOLS:
            with self.subTest(tool):
                result = self.run_called(tool, f"tarvel-{tool}", "--version")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout,
                                 f"{self.path('tarvel-' + tool)} {project_version()}\n")

    def test_each_tool_starts_from_its_link_or_as_a_module(self):
        """Run isolated (-I), Python puts no folder of the script's on the
        module search path: the tool still finds its package from its real
        path. From tools/, python3 -m tarvel_release.TOOL is the same tool."""
        for tool in TOOLS:
            for way, command, cwd in (
                    ("isolated, through a link", [sys.executable, "-I",
                                                  self.called_as(tool, f"tarvel-{tool}")], self.dir),
                    ("as a module", [sys.executable, "-m", f"tarvel_release.{tool}"],
                     os.path.join(REPO, "tools"))):
                with self.subTest(tool, way=way):
                    result = subprocess.run(command + ["--version"], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, cwd=cwd)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(result.stdout.endswith(f" {project_version()}\n"),
                                    result.stdout)

    def test_help_names_the_command_and_lists_every_option_and_exit_code(self):
        for tool, options in OPTIONS.items():
            with self.subTest(tool):
                result = self.run_called(tool, f"tarvel-{tool}", "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(f"usage: {self.path('tarvel-' + tool)} "),
                                result.stdout)
                listed = set(re.findall(r"(?<![\w-])(--?[a-z][a-z0-9-]*|--)(?=[ ,\n])",
                                        result.stdout))
                self.assertEqual(sorted(set(options) - listed), [], "options not listed")
                codes = result.stdout[result.stdout.index("\nexit codes:\n"):]
                for code in (0, 1, 2):
                    self.assertRegex(codes, rf"\n  {code}  \S", f"exit code {code}")

    def test_abbreviated_long_options_are_refused(self):
        for tool, arguments in ABBREVIATED.items():
            with self.subTest(tool):
                result = self.run_called(tool, f"tarvel-{tool}", *arguments)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(arguments[arguments.index(next(a for a in arguments
                                                             if a.startswith("--")))],
                              result.stderr)
                self.assertIn(f"usage: {self.path('tarvel-' + tool)} ", result.stderr)
                self.assertFalse(os.path.exists(self.path(arguments[1])))


class SummaryTest(CommandLineTestCase):
    def setUp(self):
        super().setUp()
        self.archive_path = self.archive()
        self.environment = dict(os.environ)
        self.environment.pop("SOURCE_DATE_EPOCH", None)

    def pack_arguments(self, output, *payload):
        return ["--kit", ARGS.kit, "-o", output, "--archive", self.archive_path, *payload]

    def keys(self):
        key, certificate = self.path("key.pem"), self.path("cert.pem")
        if not os.path.exists(key):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", key, "-out", certificate, "-days", "30",
                            "-subj", "/CN=Summary Test"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return ["--sign-cert", certificate, "--sign-key", key]

    def unsigned_installer(self):
        path = self.path("unsigned.exe")
        if not os.path.exists(path):
            result = self.run_tool(PACK, "--quiet", *self.pack_arguments(
                path, "--setup", self.setup_program()), env=self.environment)
            self.assertEqual(result.returncode, 0, result.stderr)
        return path

    def rows(self):
        """(description, tool, arguments, output, what the summary adds)."""
        gcab_cabinet = self.setup_cabinet("ready.cab")
        return [
            ("pack lzx default", PACK, self.pack_arguments(
                self.path("full.exe"), "--setup", self.setup_program()),
             self.path("full.exe"), {"payload": "full", "setup cabinet": "lzx:18"}),
            ("pack mszip", PACK, self.pack_arguments(
                self.path("mszip.exe"), "--setup", self.setup_program(), "--setup-method",
                "mszip"), self.path("mszip.exe"), {"payload": "full", "setup cabinet": "mszip"}),
            ("pack stored, signed", PACK, self.pack_arguments(
                self.path("stored.exe"), "--setup", self.setup_program(), "--setup-method",
                "none", *self.keys()), self.path("stored.exe"),
             {"payload": "full", "setup cabinet": "none"}),
            ("pack ready cabinet", PACK, self.pack_arguments(
                self.path("ready.exe"), "--setup-cab", gcab_cabinet), self.path("ready.exe"),
             {"payload": "full", "setup cabinet": "mszip"}),
            ("pack differential", PACK, self.pack_arguments(
                self.path("update.exe"), "--setup-patch", self.file("p", b"patch"),
                "--previous-version", "1.2.3.4"), self.path("update.exe"),
             {"payload": "differential", "setup patch": "5 bytes"}),
            ("cab", CAB, ["-o", self.path("two.cab"), "--method", "lzx:16",
                          self.file("a.txt", b"a" * 70000), self.file("b.txt", b"b")],
             self.path("two.cab"), {"method": "lzx:16"}),
            ("sign to -o", SIGN, [self.unsigned_installer(), "-o", self.path("signed.exe"),
                                  *self.keys()], self.path("signed.exe"), {}),
        ]

    def setup_cabinet_size(self, image):
        with open(image, "rb") as source:
            for resource in read_resources(source.read()):
                if (resource.type, resource.name) == ("BL", "SETUP.EX_"):
                    return len(resource.data)
        return None

    def test_summary_describes_the_file_written(self):
        for description, tool, arguments, output, extra in self.rows():
            with self.subTest(description):
                result = self.run_tool(tool, *arguments, env=self.environment)
                self.assertEqual(result.returncode, 0, result.stderr)
                summary = summary_of(result.stdout)
                with open(output, "rb") as written:
                    data = written.read()
                expected = {"wrote": output, "size": f"{len(data)} bytes",
                            "sha256": hashlib.sha256(data).hexdigest()}
                for key, value in extra.items():
                    expected[key] = value
                if "setup cabinet" in extra:
                    expected["setup cabinet"] += f", {self.setup_cabinet_size(output)} bytes"
                self.assertEqual(summary, expected)

    def test_quiet_prints_nothing_and_still_writes(self):
        for description, tool, arguments, output, _ in self.rows():
            with self.subTest(description):
                result = self.run_tool(tool, "--quiet", *arguments, env=self.environment)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((result.stdout, result.stderr), ("", ""))
                self.assertTrue(os.path.getsize(output) > 0)

    def test_sign_in_place_names_the_installer(self):
        installer = self.unsigned_installer()
        result = self.run_tool(SIGN, installer, *self.keys())
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(installer, "rb") as signed:
            digest = hashlib.sha256(signed.read()).hexdigest()
        self.assertEqual((summary_of(result.stdout)["wrote"], summary_of(result.stdout)["sha256"]),
                         (installer, digest))


if __name__ == "__main__":
    tooltest.main()
