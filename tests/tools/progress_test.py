#!/usr/bin/env python3
"""The progress line of the release tools: the package's meter (redrawn at most
four times a second, only after the first second, cleared at the end, and
only on a terminal), and the cabinet writer's line as pack passes it on to
a terminal. Terminals are pseudo-terminals; "not a terminal" is a pipe.
"""
import io
import os
import subprocess
import sys
import textwrap

import terminal
import tooltest
from tooltest import ARGS, PACK, REPO, pseudo_random

from tarvel_release.cli import progress

# Large enough that LZX at the default window takes well over a second.
SLOW_SETUP_SIZE = 24 << 20


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class TerminalStream(io.StringIO):
    def isatty(self):
        return True


class MeterTest(tooltest.ToolTestCase):
    def test_draws_after_a_second_at_most_four_times_a_second_and_clears(self):
        clock, stream = FakeClock(), TerminalStream()
        meter = progress.Meter("hashing x", total=100 << 20, stream=stream, clock=clock)
        meter.advance(1 << 20)
        clock.now += 0.9
        meter.advance(1 << 20)
        self.assertEqual(stream.getvalue(), "", "nothing in the first second")
        draws, times = [], []
        for _ in range(40):  # two seconds in steps of 50 ms
            clock.now += 0.05
            before = stream.getvalue()
            meter.advance(1 << 20)
            if stream.getvalue() != before:
                draws.append(stream.getvalue()[len(before):])
                times.append(clock.now)
        self.assertGreaterEqual(times[0], 101.0)
        self.assertGreaterEqual(min(b - a for a, b in zip(times, times[1:])), 0.25 - 1e-9)
        self.assertGreaterEqual(len(draws), 6, "redrawn as the work goes on")
        self.assertTrue(all(draw.startswith("\r") and "\n" not in draw for draw in draws))
        self.assertEqual(draws[0], "\rhashing x: 4 of 100 MiB (4%)")
        meter.close()
        tail = stream.getvalue()[stream.getvalue().rindex(draws[-1]) + len(draws[-1]):]
        self.assertRegex(tail, r"^\r +\r$", "the line is blanked and the cursor back at its start")

    def run_meter(self, on_terminal):
        """A child that meters 10 MiB at once, stderr on a terminal or a pipe."""
        script = textwrap.dedent(f"""
            import sys
            sys.path.insert(0, {os.path.join(REPO, "tools")!r})
            from tarvel_release.cli import progress
            with progress.Meter("writing out.exe", total=10 << 20, show_after=0) as meter:
                meter.advance(5 << 20)
            print("done")
            """)
        command = [sys.executable, "-c", script]
        if on_terminal:
            return terminal.run_with_terminal_stderr(command)
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        return result.returncode, result.stdout, result.stderr

    def test_shown_on_a_terminal_only(self):
        status, stdout, shown = self.run_meter(on_terminal=True)
        self.assertEqual((status, stdout), (0, "done\n"))
        self.assertIn("\rwriting out.exe: 5 of 10 MiB (50%)", shown)
        self.assertRegex(shown, r"\r +\r$")
        status, stdout, shown = self.run_meter(on_terminal=False)
        self.assertEqual((status, stdout, shown), (0, "done\n", ""))


class PackProgressTest(tooltest.ToolTestCase):
    def test_compression_of_a_large_setup_program_is_shown_on_a_terminal_only(self):
        # A whole Windows program (the plain stub) with data appended after its
        # sections, as large as the old plain-MZ stand-in was.
        with open(self.setup_program(), "rb") as source:
            program = source.read()
        setup = self.file("big-setup.exe", program + pseudo_random(
            SLOW_SETUP_SIZE + 2 - len(program), 5))
        archive = self.archive()
        command = [sys.executable, PACK, "--quiet", "--kit", ARGS.kit, "-o",
                   self.path("out.exe"), "--archive", archive, "--setup", setup]
        status, stdout, shown = terminal.run_with_terminal_stderr(command)
        self.assertEqual((status, stdout), (0, ""), shown)
        self.assertRegex(shown, r"\rcompressing setup\.exe: \d+ of 24 MiB \(\d+%\)")
        self.assertRegex(shown, r"\r +\r$", "the line is cleared at the end")
        result = self.run_tool(PACK, *command[2:])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


if __name__ == "__main__":
    tooltest.main()
