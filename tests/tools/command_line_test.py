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
import json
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


class UsageErrorTest(CommandLineTestCase):
    def test_an_option_that_takes_one_value_given_twice_is_refused(self):
        """A script's second -o (or --kit, --sign-key, ...) never silently
        wins over the first."""
        payload = ["--archive", self.archive(), "--setup-patch", self.file("p", b"patch"),
                   "--previous-version", "1.0"]
        first, second = self.path("first.exe"), self.path("second.exe")
        rows = [
            ("pack -o twice", PACK, ["-o", first, "-o", second, *payload], "-o"),
            ("pack -o and --output", PACK, ["-o", first, "--output", second, *payload],
             "--output"),
            ("pack --kit twice", PACK, ["--kit", ARGS.kit, "--kit", ARGS.kit, "-o", first,
                                        *payload], "--kit"),
            ("pack --sign-key twice", PACK, ["-o", first, *payload, "--sign-cert", "c",
                                             "--sign-key", "k", "--sign-key", "l"],
             "--sign-key"),
            ("pack --timestamp-timeout twice", PACK, ["-o", first, *payload,
                                                      "--timestamp-timeout", "5",
                                                      "--timestamp-timeout", "9"],
             "--timestamp-timeout"),
            ("sign -o twice", SIGN, ["x.exe", "-o", first, "-o", second], "-o"),
            ("inspect --ca-file twice", INSPECT, ["x.exe", "--ca-file", "a", "--ca-file", "b"],
             "--ca-file"),
            ("cab -o twice", CAB, ["-o", first, "-o", second, self.setup_program()], "-o"),
        ]
        for description, tool, arguments, option in rows:
            with self.subTest(description):
                result = self.run_tool(tool, *arguments, env=dict(os.environ, STUB_KIT=ARGS.kit))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(f"{option} ", result.stderr)
                self.assertIn("twice", result.stderr)
                self.assertFalse(os.path.exists(first) or os.path.exists(second))
        # Repeatable options stay repeatable.
        result = self.run_tool(PACK, "--kit", ARGS.kit, "-o", first, *payload,
                               "--resource", "B7", "ONE", self.file("one", b"1"),
                               "--resource", "B7", "TWO", self.file("two", b"2"))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_inspect_json_prints_a_record_for_a_usage_error(self):
        for description, arguments in (("no installer", ["--json"]),
                                       ("an unknown option", ["x.exe", "--json", "--bad"]),
                                       ("an option twice", ["x.exe", "--json", "--ca-file", "a",
                                                            "--ca-file", "b"])):
            with self.subTest(description):
                result = self.run_tool(INSPECT, *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                record = json.loads(result.stdout)
                self.assertEqual((record["file"], record["ready"]), (None, False))
                self.assertIn("the command line is wrong", record["error"])
                self.assertEqual(record["problems"], [record["error"]])


class ClosedStreamsTest(CommandLineTestCase):
    def test_help_or_version_that_cannot_be_written_is_a_clear_error(self):
        ways = [("stdout on a full device", {"full": True}), ("stdout closed", {"closed": True})]
        for tool in TOOLS:
            for option in ("--version", "--help"):
                for way, how in ways:
                    with self.subTest(tool, option=option, way=way):
                        result = run_with_stdout(TOOLS[tool], option, **how)
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                        self.assertIn("cannot write to stdout", result.stderr)
                        self.assertNotIn("unexpected", result.stderr)

    def test_a_closed_stderr_is_no_failure(self):
        """pack ... 2>&-: messages are dropped, the work is done."""
        out = self.path("out.exe")
        result = subprocess.run(
            [sys.executable, PACK, "--kit", ARGS.kit, "-o", out, "--archive", self.archive(),
             "--setup", self.setup_program()], stdout=subprocess.PIPE, text=True,
            preexec_fn=lambda: os.close(2))
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(f"wrote: {out}\n"), result.stdout)
        failed = subprocess.run([sys.executable, PACK, "-o", out, "--archive", self.path("none")],
                                stdout=subprocess.PIPE, text=True,
                                preexec_fn=lambda: os.close(2))
        self.assertEqual(failed.returncode, 1)


def run_with_stdout(tool, *arguments, full=False, closed=False):
    """Runs tool with stdout on /dev/full, or closed."""
    with open("/dev/full", "w") as device:
        return subprocess.run([sys.executable, tool, *arguments], stderr=subprocess.PIPE,
                              text=True, stdout=device if full else None,
                              preexec_fn=(lambda: os.close(1)) if closed else None)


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
