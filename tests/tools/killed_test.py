#!/usr/bin/env python3
"""The release tools killed by SIGKILL, which no handler sees (a CI runner
ending a job, `timeout -s KILL`), in each phase that has a child or leaves a
temporary: pack copying the payload (its checksum workers at work), making
the archive with --archive-from (7z at work), compressing the setup program
(the cabinet writer at work) and signing (osslsigncode at work); sign while
osslsigncode runs; inspect while cabextract tests the setup cabinet (which
leaves nothing at all, as the cabinet is tested from memory); the cabinet
writer on its own.

7z, osslsigncode, cabextract and, under pack, the cabinet writer are
stand-ins that block, so that one the kill missed is still there to be seen
3 s later; the cabinet writer on its own is the real one at work on a few
megabytes.

Every row must end with no process of the tool's left within 3 s (each row
marks its processes with an environment variable of its own), and the next
run of the same tool must remove what the killed one left, beside OUT and
under TMPDIR, say so in one line and leave nothing but its own OUT.

A tool started with SIGHUP ignored (nohup) must keep ignoring it: pack, and
tools/cab, whose wrapper hands over to the cabinet writer, which must keep
it ignored too; SIGHUP to the group while the writer compresses, and the
run still ends with exit 0 and a whole OUT.
"""
import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import tooltest
from tooltest import CAB, INSPECT, PACK, SIGN, pseudo_random
from stopping_test import TOKEN_VARIABLE, cpu_seconds, freeze, processes_of

# Not speed limits: a phase not reached in this long is a hang.
PHASE_GUARD_SECONDS = 60
END_GUARD_SECONDS = 60
GONE_WITHIN_SECONDS = 3
SLICE_SECONDS = 0.002
ATTEMPTS = 4
WORKERS = 4
REMOVED = "removed what runs that were killed left: "

STAND_IN_SIGNER = textwrap.dedent("""\
    #!/bin/sh
    # Stands in for osslsigncode: starts its output, then blocks, like a
    # signer waiting for a slow time-stamping server.
    out=
    while [ $# -gt 0 ]; do [ "$1" = -out ] && out=$2; shift; done
    [ -n "$out" ] && printf partial > "$out"
    touch "$STAND_IN_STARTED"
    exec sleep 600
    """)
# Stands in for 7z or the cabinet writer at work on a large input: blocks
# (in the same process, as /usr/bin/7z execs the real program), so that one
# left running is seen.
STAND_IN_WORKER = textwrap.dedent("""\
    #!/bin/sh
    touch "$STAND_IN_STARTED"
    exec sleep 600
    """)


def programs(token):
    return [os.path.basename(program) for _, _, program in processes_of(token)]


class Fixtures:
    """The inputs every row shares, in the test's folder."""

    def __init__(self, test):
        with open(tooltest.ARGS.plain_image, "rb") as source:
            stub = source.read()
        self.setup = test.file("setup.exe", stub)
        self.large_setup = test.file("large-setup.exe", stub + pseudo_random(3 * 2**20, 5))
        self.archive = test.archive()
        self.patch = test.file("setup.patch", b"a patch")
        # Large enough for several checksum workers (sparse: no disk, no time).
        self.large_archive = tooltest.write_seven_zip(test.path("large.7z"), 160 << 20)
        self.product_folder = test.path("product")
        os.mkdir(self.product_folder)
        test.file(os.path.join("product", "readme.txt"), b"the product")
        self.cert, self.key = tooltest.signing_pair(test.dir, "Killed Test")
        self.installer = test.path("installer.exe")
        made = test.pack("--archive", self.archive, "--setup", self.setup,
                         output="installer.exe")
        test.assertEqual(made.returncode, 0, made.stderr)


class Case:
    """A tool run, the phase it is killed in, and the quick run after it."""

    def __init__(self, name, command, in_phase, next_command, stand_in=None,
                 leaves_nothing=False):
        self.name, self.command, self.in_phase = name, command, in_phase
        # stand_in: (program name, script) put first on PATH for the killed run
        self.next_command, self.stand_in = next_command, stand_in
        # A run that makes no temporary file at all in this phase must leave
        # nothing, beside OUT or in TMPDIR, even killed.
        self.leaves_nothing = leaves_nothing


def workers_at_work(row):
    return len(processes_of(row.token)) >= 3  # pack and at least two workers


def program_at_work(name, settle=0.0):
    def in_phase(row):
        return any(os.path.basename(program) == name and cpu_seconds(pid) >= settle
                   for pid, _, program in processes_of(row.token))
    return in_phase


def stand_in_started(row):
    return os.path.exists(row.stand_in_started)


def cases(f):
    kit = ["--kit", tooltest.ARGS.kit]
    signing = ["--sign-cert", f.cert, "--sign-key", f.key]
    patch = ["--setup-patch", f.patch, "--previous-version", "1.0"]
    # pack sums a payload in worker processes only where it has processors for them.
    copying = [Case("pack copying the payload",
                    lambda out: [PACK, *kit, "-o", out, "--archive", f.large_archive, *patch],
                    workers_at_work,
                    lambda out: [PACK, *kit, "-o", out, "--archive", f.archive, *patch])]
    return copying * ((os.cpu_count() or 1) > 1) + [
        Case("pack making the archive (--archive-from)",
             lambda out: [PACK, *kit, "-o", out, "--archive-from", f.product_folder,
                          "--setup", f.setup], stand_in_started,
             lambda out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup", f.setup],
             stand_in=("7z", STAND_IN_WORKER)),
        Case("pack compressing the setup program",
             lambda out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup", f.setup],
             stand_in_started,
             lambda out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup", f.setup],
             stand_in=("tarvel-cab", STAND_IN_WORKER)),
        Case("pack signing the installer",
             lambda out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup", f.setup,
                          *signing], stand_in_started,
             lambda out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup", f.setup],
             stand_in=("osslsigncode", STAND_IN_SIGNER)),
        Case("sign while osslsigncode runs",
             lambda out: [SIGN, f.installer, "-o", out, *signing], stand_in_started,
             lambda out: [SIGN, f.installer, "-o", out, *signing],
             stand_in=("osslsigncode", STAND_IN_SIGNER)),
        # The cabinet is tested from memory, never from a copy in TMPDIR.
        Case("inspect while cabextract tests the setup cabinet",
             lambda out: [INSPECT, f.installer], stand_in_started,
             lambda out: [INSPECT, f.installer], stand_in=("cabextract", STAND_IN_WORKER),
             leaves_nothing=True),
        Case("the cabinet writer compressing",
             lambda out: [CAB, "-o", out, "--method", "lzx:21", f.large_setup],
             program_at_work("tarvel-cab", 0.1),
             lambda out: [CAB, "-o", out, "--method", "none", f.setup]),
    ]


class Row:
    def __init__(self, case, root, token=None):
        self.case, self.root, self.token = case, root, token

    def prepare(self):
        for folder in ("out", "tmp", "bin", "marks"):
            subprocess.run(["rm", "-rf", os.path.join(self.root, folder)], check=True)
            os.makedirs(os.path.join(self.root, folder))
        self.out = os.path.join(self.root, "out", "result")
        self.stand_in_started = os.path.join(self.root, "marks", "started")
        self.token = uuid.uuid4().hex
        self.env = dict(os.environ, TMPDIR=os.path.join(self.root, "tmp"),
                        STAND_IN_STARTED=self.stand_in_started, **{TOKEN_VARIABLE: self.token})
        if self.case.stand_in is not None:
            name, text = self.case.stand_in
            program = os.path.join(self.root, "bin", name)
            with open(program, "w") as script:
                script.write(text)
            os.chmod(program, 0o755)
            self.env["PATH"] = os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"]
            if name == "tarvel-cab":
                self.env["TARVEL_CAB"] = program

    def left(self):
        """What lies beside OUT (but OUT) and in TMPDIR."""
        beside = [os.path.join("out", name) for name in os.listdir(os.path.dirname(self.out))
                  if name != "result"]
        return sorted(beside + [os.path.join("tmp", name)
                                for name in os.listdir(self.env["TMPDIR"])])

    def attempt(self):
        """None when the row holds, else what went wrong; "missed" when the
        tool ended before it could be frozen in its phase."""
        process = subprocess.Popen([sys.executable] + self.case.command(self.out), env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        started = time.monotonic()
        try:
            freeze(process.pid)
            while not self.case.in_phase(self):
                if process.poll() is not None:
                    process.communicate()
                    return "missed"
                if time.monotonic() - started > PHASE_GUARD_SECONDS:
                    return "never reached its phase"
                os.kill(process.pid, signal.SIGCONT)
                time.sleep(SLICE_SECONDS)
                freeze(process.pid)
            # The tool alone, as a runner's SIGKILL or timeout -s KILL does.
            # (Waited for, not read: a child left running would hold its pipes.)
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
            deadline = time.monotonic() + GONE_WITHIN_SECONDS
            while processes_of(self.token) and time.monotonic() < deadline:
                time.sleep(0.05)
            survivors = programs(self.token)
        finally:
            for pid, _, _ in processes_of(self.token):
                os.kill(pid, signal.SIGKILL)  # so a failed row leaves nothing running either
            process.kill()
            process.communicate()
        if survivors:
            return f"processes left {GONE_WITHIN_SECONDS} s after SIGKILL: {survivors}"
        return self.next_run()

    def next_run(self):
        leftovers = self.left()
        if self.case.leaves_nothing:
            return f"the killed run left {leftovers}" if leftovers else None
        if not leftovers:
            return "the killed run left nothing, so the next run's clean-up was not seen"
        env = dict(os.environ, TMPDIR=self.env["TMPDIR"])
        result = subprocess.run([sys.executable] + self.case.next_command(self.out), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=END_GUARD_SECONDS)
        problems = []
        if result.returncode != 0:
            problems.append(f"the next run failed ({result.returncode})")
        said = [line for line in result.stderr.splitlines() if REMOVED in line]
        if len(said) != 1:
            problems.append("the next run did not say in one line what it removed")
        else:
            named = sorted(os.path.relpath(path, self.root)
                           for path in said[0].split(REMOVED, 1)[1].split(", "))
            if named != leftovers:
                problems.append(f"it named {named}, not what was left: {leftovers}")
        if self.left():
            problems.append(f"left after the next run: {self.left()}")
        if problems:
            return "; ".join(problems) + f"\nstderr: {result.stderr[-2000:]}"
        return None


def run_row(row):
    for _ in range(ATTEMPTS):
        row.prepare()
        outcome = row.attempt()
        if outcome != "missed":
            return outcome
    return f"the phase passed too quickly to be caught {ATTEMPTS} times"


def ignore_sighup():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


class KilledTest(tooltest.ToolTestCase):
    def test_nothing_outlives_a_killed_tool_and_the_next_run_clears_up(self):
        fixtures = Fixtures(self)
        rows = [Row(case, self.path(f"row-{index}"))
                for index, case in enumerate(cases(fixtures))]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            outcomes = list(pool.map(run_row, rows))
        for row, outcome in zip(rows, outcomes):
            with self.subTest(row.case.name):
                self.assertIsNone(outcome, outcome)

    def test_sighup_ignored_by_the_caller_stays_ignored(self):
        with open(tooltest.ARGS.plain_image, "rb") as source:
            large_setup = self.file("large-setup.exe", source.read() + pseudo_random(3 << 20, 9))
        archive = self.archive()
        for tool, command in (
                ("pack", lambda out: [PACK, "--kit", tooltest.ARGS.kit, "-o", out, "--archive",
                                      archive, "--setup", large_setup, "--setup-method", "lzx:21"]),
                ("cab", lambda out: [CAB, "-o", out, "--method", "lzx:21", large_setup])):
            with self.subTest(tool):
                out = self.path(f"{tool}-out")
                token = uuid.uuid4().hex
                process = subprocess.Popen(
                    [sys.executable] + command(out), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, start_new_session=True,
                    preexec_fn=ignore_sighup, env=dict(os.environ, **{TOKEN_VARIABLE: token}))
                deadline = time.monotonic() + PHASE_GUARD_SECONDS
                # The writer at work, its own signal handling set up.
                while not program_at_work("tarvel-cab", 0.05)(Row(None, None, token)):
                    self.assertIsNone(process.poll(), "it ended before the writer was at work")
                    self.assertLess(time.monotonic(), deadline, "the writer never started")
                    time.sleep(0.005)
                # Hung up at work: the tool and the writer it runs.
                os.killpg(process.pid, signal.SIGHUP)
                output, errors = process.communicate(timeout=END_GUARD_SECONDS)
                self.assertEqual(process.returncode, 0, errors)
                self.assertIn("wrote: ", output)
                self.assertEqual(subprocess.run(["cabextract", "-t", out] if tool == "cab" else
                                                [sys.executable, tooltest.INSPECT, out],
                                                stdout=subprocess.DEVNULL).returncode, 0)


if __name__ == "__main__":
    # A tool started from a script in the background inherits SIGHUP ignored.
    if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
    tooltest.main()
