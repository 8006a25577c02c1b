#!/usr/bin/env python3
"""The pieces every release tool starts and ends with, each run as a tiny
tool of its own: the top-level wrapper (no traceback, one line, exit 1), a
stopping signal deferred while a critical step runs, temporaries that only
their owning process removes (and that it names when it cannot), and the
removal of what killed runs left.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

TOOLS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools")


def run_tool(body, env=None):
    """Runs `body` as the main() of a tool named "demo"."""
    script = textwrap.dedent("""\
        import os, signal, sys, time
        sys.path.insert(0, {tools!r})
        from tarvel_release.cli import critical_section, temporaries, tool_main

        def main(argv):
        {body}

        tool_main.run("demo", main)
        """).format(tools=TOOLS_DIR, body=textwrap.indent(textwrap.dedent(body), "    "))
    return subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60,
                          env=dict(os.environ, **(env or {})))


class ToolMainTest(unittest.TestCase):
    def test_an_unexpected_error_is_one_line(self):
        cases = [
            ("an error with a message over two lines", "raise ValueError('first\\nsecond')", 1,
             "demo: unexpected error: ValueError: first second"),
            ("an error without a message", "raise LookupError()", 1,
             "demo: unexpected error: LookupError"),
            ("memory running out", "raise MemoryError()", 2, "demo: not enough memory"),
            ("a KeyboardInterrupt raised by the code", "raise KeyboardInterrupt()", 130,
             "demo: interrupted"),
            ("a status returned", "print('done'); return 3", 3, None),
        ]
        for description, body, status, line in cases:
            with self.subTest(description):
                result = run_tool(body)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                if line is not None:
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith(line), result.stderr)

    def test_a_signal_waits_for_the_critical_step_then_stops(self):
        with tempfile.TemporaryDirectory() as scratch:
            result = run_tool("""\
                folder = temporaries.make_folder("demo-", os.environ["SCRATCH"])
                with critical_section.critical():
                    os.kill(os.getpid(), signal.SIGTERM)
                    time.sleep(0.2)
                    print("the step finished", flush=True)
                print("after the step", flush=True)
                """, env={"SCRATCH": scratch})
            self.assertEqual(result.returncode, -signal.SIGTERM, result.stderr)
            self.assertEqual(result.stdout, "the step finished\n")
            self.assertEqual(result.stderr, "demo: stopped by SIGTERM\n")
            self.assertEqual(os.listdir(scratch), [], "the temporary folder was removed")

    def test_only_the_owner_removes_a_temporary(self):
        with tempfile.TemporaryDirectory() as scratch:
            result = run_tool("""\
                path = temporaries.make_file("demo-", directory=os.environ["SCRATCH"])
                child = os.fork()
                if child == 0:
                    temporaries.remove_all()  # as a forked child's exit would
                    os._exit(0)
                os.waitpid(child, 0)
                print(os.path.exists(path))
                """, env={"SCRATCH": scratch})
            self.assertEqual(result.stdout, "True\n", result.stderr)
            self.assertEqual(os.listdir(scratch), [], "the owner removed it at its exit")

    def test_a_temporary_that_cannot_be_removed_is_named(self):
        with tempfile.TemporaryDirectory() as scratch:
            result = run_tool("""\
                import errno, shutil
                folder = temporaries.make_folder("pack-setup-", os.environ["SCRATCH"])
                open(os.path.join(folder, "setup.exe"), "w").close()
                def refuse(*arguments, **options):
                    raise OSError(errno.EMFILE, "Too many open files")
                shutil.rmtree = os.rmdir = os.unlink = refuse  # as with no descriptor to spare
                return 0
                """, env={"SCRATCH": scratch})
            self.assertEqual(result.returncode, 0, result.stderr)
            folder, = os.listdir(scratch)
            self.assertEqual(result.stderr, f"demo: cannot remove the temporary "
                             f"{os.path.join(scratch, folder)}: Too many open files\n")

    def test_leftovers_whose_owner_is_gone_are_removed_once(self):
        """Names as the tools make them: the owner's pid, start time and
        place (boot and PID namespace). A live owner keeps its temporaries;
        a pid now held by a later process (another start time) does not; an
        owner of another place (another host, a container), or a name that
        does not say where its owner ran (an older version's), keeps them
        whatever its pid; nor is anything of another user's touched, or any
        name the tools do not make."""
        sys.path.insert(0, TOOLS_DIR)
        from tarvel_release.cli import temporaries
        here = temporaries.owner_place()
        elsewhere = "h0123456789abn4026531836"
        sleeper = subprocess.Popen(["sleep", "60"])
        try:
            with open(f"/proc/{sleeper.pid}/stat") as source:
                began = source.read().rsplit(")", 1)[1].split()[19]
            alive = f"{sleeper.pid}-{began}-{here}"
            reused = f"{sleeper.pid}-{int(began) + 1}-{here}"
            reused_elsewhere = f"{sleeper.pid}-{int(began) + 1}-{elsewhere}"
            unplaced = f"{sleeper.pid}-{int(began) + 1}"
            with tempfile.TemporaryDirectory() as scratch:
                names = {f".pack-{alive}-abcdefgh.exe": True, f".sign-{alive}-abcdefgh": True,
                         f".pack-{reused}-abcdefgh.exe": False, f".sign-{reused}-abcdefgh": False,
                         f".tarvel-cab-{reused}-aB3xYz": False,
                         f"pack-setup-{reused}-abcdefgh": False,
                         f"inspect-signature-{reused}-abcdefgh": False,
                         f".pack-{reused_elsewhere}-abcdefgh.exe": True,
                         f"pack-setup-{reused_elsewhere}-abcdefgh": True,
                         f".pack-{unplaced}-abcdefgh.exe": True,
                         f"pack-setup-{unplaced}-abcdefgh": True,
                         f".pack-{reused}-abc.exe": True, "pack-setup-12-x-abcdefgh": True,
                         f".other-{reused}-abcdefgh": True, f".pack-{reused}-abcdefgh.dll": True}
                if os.geteuid() == 0:
                    names[f".pack-sign-{reused}-nobodys1"] = True
                for name in names:
                    path = os.path.join(scratch, name)
                    if "sign" in name or "setup" in name or "signature" in name:
                        os.makedirs(os.path.join(path, "inner"))
                    else:
                        open(path, "w").close()
                    if "nobodys" in name:
                        os.chown(path, 65534, 65534)
                result = run_tool("""\
                    temporaries.remove_leftovers(os.environ["SCRATCH"])
                    temporaries.remove_leftovers(os.environ["SCRATCH"])  # once a folder
                    return 0
                    """, env={"SCRATCH": scratch})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(os.listdir(scratch)),
                                 sorted(name for name, kept in names.items() if kept))
                removed = sorted(os.path.join(scratch, name)
                                 for name, kept in names.items() if not kept)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                prefix = "demo: removed what runs that were killed left: "
                self.assertTrue(result.stderr.startswith(prefix), result.stderr)
                self.assertEqual(sorted(result.stderr[len(prefix):].strip().split(", ")), removed)
        finally:
            sleeper.kill()
            sleeper.wait()

    def test_each_run_sweeps_tmpdir_as_it_starts(self):
        """What killed runs left under TMPDIR goes at the next start of any
        tool, even one that makes no temporary there itself."""
        sys.path.insert(0, TOOLS_DIR)
        from tarvel_release.cli import temporaries
        with tempfile.TemporaryDirectory() as scratch:
            dead = f"{os.getpid()}-{temporaries.start_time(os.getpid()) + 1}"
            left = os.path.join(scratch, f"pack-setup-{dead}-{temporaries.owner_place()}-abcdefgh")
            os.makedirs(os.path.join(left, "inner"))
            result = run_tool("return 0", env={"TMPDIR": scratch})
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.listdir(scratch), [])
            self.assertEqual(result.stderr, f"demo: removed what runs that were killed left: "
                                            f"{left}\n")

    def test_a_child_stopped_at_its_deadline_takes_its_group_with_it(self):
        """A program that started programs of its own (a shell script) and
        outlives its deadline: what it started ends too."""
        with tempfile.TemporaryDirectory() as scratch:
            marks = os.path.join(scratch, "grandchild")
            result = run_tool("""\
                import subprocess
                from tarvel_release.cli import children
                try:
                    children.run(["sh", "-c", 'sleep 600 & echo $! > "$1"; wait', "sh",
                                  os.environ["MARKS"]], timeout=1)
                except subprocess.TimeoutExpired:
                    print("stopped at the deadline")
                return 0
                """, env={"MARKS": marks})
            self.assertEqual(result.stdout, "stopped at the deadline\n", result.stderr)
            with open(marks) as source:
                grandchild = int(source.read())
            deadline = time.monotonic() + 3
            while os.path.exists(f"/proc/{grandchild}") and time.monotonic() < deadline:
                time.sleep(0.05)
            alive = os.path.exists(f"/proc/{grandchild}")
            if alive:
                os.kill(grandchild, signal.SIGKILL)
            self.assertFalse(alive, "the child's own child outlived the deadline")

    def test_a_forked_child_whose_tool_has_gone_ends(self):
        """A child that finds another parent than the tool that started it
        (the tool died before the child asked for its parent-death signal)
        ends at once instead of running unwatched."""
        sys.path.insert(0, TOOLS_DIR)
        from tarvel_release.cli import children
        # The pid the child is told its tool has: its parent's, or another.
        for description, offset, status in (("its tool", 0, 0), ("another process", 1, 1)):
            with self.subTest(description):
                child = os.fork()
                if child == 0:
                    children.die_with_parent(os.getppid() + offset)
                    os._exit(0)
                _, waited = os.waitpid(child, 0)
                self.assertEqual(os.waitstatus_to_exitcode(waited), status)

    def test_every_kind_of_temporary_is_among_the_leftovers_swept(self):
        """A temporary a tool makes under a prefix that the sweep does not
        know would stay forever once a run that made it is killed."""
        sys.path.insert(0, TOOLS_DIR)
        from tarvel_release.cli import temporaries
        made = re.compile(r'(?:prefix=|make_file\(|make_folder\()"([^"]+)"')
        package = os.path.join(TOOLS_DIR, "tarvel_release")
        prefixes = set()
        for folder, _, names in os.walk(package):
            for name in names:
                if name.endswith(".py"):
                    with open(os.path.join(folder, name)) as source:
                        prefixes.update(made.findall(source.read()))
        # pack's and sign's own; inspect makes none.
        self.assertGreaterEqual(len(prefixes), 4, prefixes)
        self.assertEqual(sorted(prefixes - set(temporaries.PREFIXES)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
