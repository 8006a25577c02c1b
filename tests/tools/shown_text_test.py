#!/usr/bin/env python3
"""Names and paths taken from the tools' inputs (an installer's resource
names and previous version, OUT as the user gave it, an input's path) as
the tools print them: every character that could start a forged line, move
the cursor or hide text (control characters, ESC, bidi and other format
characters) is written as a visible escape in text reports, summaries and
messages, by the Python tools and the cabinet writer alike, while --json
keeps the exact text.
"""
import json
import os
import subprocess
import sys
import unittest

import tooltest
from tooltest import CAB, INSPECT, PACK, SIGN

from tarvel_release.cli import terminal_text

# What a forged name tries to pass off as the tool's own lines (none of
# the installers here is signed).
FORGED_LINES = ("signature: valid", "sha256: forged")
READY = "ready: the stub takes this payload"
HIDDEN_CHARACTERS = ("\x1b", "\r", "\x9b", "\u202e", "\u2066")


def utf16(text):
    return text.encode("utf-16-le")


class EscapedTest(unittest.TestCase):
    def test_characters_that_forge_move_or_hide_text_are_escaped(self):
        rows = [
            ("line feed", "a\nb", "a\\nb"),
            ("carriage return", "a\rb", "a\\rb"),
            ("tab", "a\tb", "a\\tb"),
            ("NUL", "a\0b", "a\\x00b"),
            ("ESC opening a sequence", "\x1b[8mhidden", "\\x1b[8mhidden"),
            ("DEL", "a\x7f", "a\\x7f"),
            ("C1 control sequence introducer", "\x9b2J", "\\x9b2J"),
            ("right-to-left override", "setup\u202eexe.txt", "setup\\u202eexe.txt"),
            ("isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"),
            ("embedding and pop", "\u202ax\u202c", "\\u202ax\\u202c"),
            ("zero-width space and joiner", "a\u200bb\u200dc", "a\\u200bb\\u200dc"),
            ("byte-order mark", "\ufeffname", "\\ufeffname"),
            ("line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"),
            ("tag character", "a\U000e0041", "a\\U000e0041"),
            ("a path's byte that is not UTF-8", os.fsdecode(b"a\xffb"), "a\\xffb"),
            ("plain text", "setup.exe 1.2 (x64)", "setup.exe 1.2 (x64)"),
            ("letters of any script", "Grüße 日本 Ωμέγα", "Grüße 日本 Ωμέγα"),
            ("a backslash", "C:\\dir\\x1b", "C:\\dir\\x1b"),
        ]
        for description, text, shown in rows:
            with self.subTest(description):
                self.assertEqual(terminal_text.escaped(text), shown)

    def test_a_messages_own_line_breaks_stay_and_a_names_do_not(self):
        message = terminal_text.with_lines("could not sign:", ["first", "name\nready: x"])
        self.assertEqual(terminal_text.shown(message), "could not sign:\nfirst\nname\\nready: x")

    def test_the_cabinet_writer_escapes_as_the_tools_do(self):
        """tarvel-cab, written in C++, prints OUT in its summary: the same
        escapes as the Python tools'."""
        folder = os.fsencode(tooltest.tempfile.mkdtemp(prefix="shown-text-"))
        try:
            source = os.path.join(folder, b"data.bin")
            with open(source, "wb") as out:
                out.write(b"some data")
            names = [b"a\nsha256: forged", b"b\r\x1b[8m", b"c\x7f\xc2\x9b", b"d\xe2\x80\xaeexe",
                     b"e\xe2\x81\xa6\xe2\x81\xa9", b"f\xef\xbb\xbf\xe2\x80\x8b", b"g\xff\xfe",
                     b"h\xe2\x80\xa8", "Grüße 日本".encode()]
            for name in names:
                with self.subTest(name=name):
                    out = os.path.join(folder, name + b".cab")
                    result = subprocess.run([os.environ["TARVEL_CAB"], "-o", out, source],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    wrote = result.stdout.split(b"\n")[0]
                    self.assertEqual(wrote.decode(), "wrote: " +
                                     terminal_text.escaped(os.fsdecode(out)))
        finally:
            subprocess.run(["rm", "-rf", folder], check=True)


class ForgedLinesTest(tooltest.ToolTestCase):
    def flipped(self, name, placeholder, forged, *pack_arguments):
        """An installer packed with placeholder in its text and rewritten in
        place after packing (as a hostile byte-flip would), so that the text
        reads `forged`, which pack itself may refuse."""
        made = self.pack(*pack_arguments, output=name)
        self.assertEqual(made.returncode, 0, made.stderr)
        data = self.read(name)
        self.assertEqual(data.count(utf16(placeholder)), 1)
        return self.file(name, data.replace(utf16(placeholder), utf16(forged)))

    def flipped_installer(self, forged):
        """An installer whose resource name reads `forged`."""
        placeholder = "TARVEL" + "X" * (len(forged) - len("TARVEL"))
        return self.flipped("flipped.exe", placeholder, forged,
                            "--resource", "B7", placeholder, self.archive())

    def assertShownOnItsLine(self, text, forged_lines):
        for character in HIDDEN_CHARACTERS:
            self.assertNotIn(character, text)
        for line in text.splitlines():
            self.assertFalse(line.startswith(forged_lines), f"forged line: {line!r}\n{text}")

    def test_forged_lines_stay_on_the_line_they_are_shown_in(self):
        forged = "TARVEL\nsignature: valid\nready: the stub takes this payload\x1b[8m\u202e"
        cert, key = tooltest.signing_pair(self.dir)
        archive = self.archive()
        previous = "1.0\nsignature: valid\x1b[8m"
        placeholder = "1." + "9" * (len(previous) - 2)
        self.flipped("differential.exe", placeholder, previous, "--archive", archive,
                     "--setup-patch", self.file("p", b"patch"), "--previous-version", placeholder)
        newline_out = self.path("out\nsha256: forged.exe")
        called = self.path("sign\x1b[8m\u202e")
        os.symlink(SIGN, called)
        rows = [
            ("inspect: a resource name flipped in the installer",
             [INSPECT, self.flipped_installer(forged)], "stdout", "refused: ", (READY,)),
            ("inspect: the previous version", [INSPECT, self.path("differential.exe")],
             "stdout", "previous version: 1.0\\nsignature: valid\\x1b"),
            ("pack's summary: OUT holding a line feed",
             [PACK, "--kit", tooltest.ARGS.kit, "-o", newline_out, "--archive", archive,
              "--setup", self.setup_program()], "stdout", "wrote: "),
            ("sign's summary: OUT holding a line feed",
             [SIGN, self.path("differential.exe"), "-o", newline_out, "--sign-cert", cert,
              "--sign-key", key], "stdout", "wrote: "),
            ("cab's summary: OUT holding a line feed",
             [CAB, "-o", newline_out, self.setup_program()], "stdout", "wrote: "),
            ("pack's message: an input path with ESC",
             [PACK, "--kit", tooltest.ARGS.kit, "-o", self.path("x.exe"), "--archive",
              self.path("missing\x1b[8m\nsignature: valid"), "--setup", self.setup_program()],
             "stderr", "pack: cannot read"),
            ("a usage error: an option with ESC", [SIGN, "x.exe", "--\x1b[8m\u202e"], "stderr",
             "usage: "),
            ("a usage error: called by a name with ESC", [called, "x.exe", "--bad"], "stderr",
             "usage: "),
        ]
        for description, command, stream, expected, *also_forged in rows:
            with self.subTest(description):
                result = subprocess.run([sys.executable, *command], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                self.assertShownOnItsLine(result.stdout + result.stderr,
                                          FORGED_LINES + tuple(*also_forged))
                self.assertIn(expected, getattr(result, stream))
                if stream == "stdout":
                    self.assertEqual(result.stdout.count("\nsha256: "), 0 if "inspect" in
                                     description else 1, result.stdout)
                if os.path.exists(newline_out):
                    os.unlink(newline_out)

    def test_json_keeps_the_exact_name(self):
        forged = "TARVEL\nready: x\x1b[8m\u202e"
        result = self.run_tool(INSPECT, self.flipped_installer(forged), "--json")
        record = json.loads(result.stdout)
        self.assertIn(forged, [entry["name"] for entry in record["payload"]["entries"]])


if __name__ == "__main__":
    tooltest.main()
