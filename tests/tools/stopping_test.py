#!/usr/bin/env python3
"""The four release tools stopped by SIGINT, SIGTERM and SIGHUP in each
phase of their work: compressing (the cabinet writer at work), writing (a
temporary beside OUT), signing (osslsigncode running), for inspect
hashing (a large signed installer, for its report and its signature, in
the tool itself) and, for pack, checking a ready cabinet (cabextract); the signal
sent to the tool alone and to its whole process group.

Every row must end with the tool killed by that signal (a shell reports 130,
143 or 129) after one line saying so, no traceback, no process of its own
left (each row marks its processes with an environment variable of its
own), nothing left beside OUT or in the row's private TMPDIR, OUT untouched
(or whole, had it been finished) and every input unchanged.

A phase is made to last: the writer compresses a few megabytes with the
largest LZX window, or stores tens of megabytes; osslsigncode, and for
pack's check of a ready cabinet cabextract, are stand-ins that block. The
tool runs in slices of a few milliseconds between freezes (SIGSTOP), is
checked for its phase while frozen, sent the signal there and let go
(SIGCONT), so the signal lands in that phase however loaded the machine is.
"""
import concurrent.futures
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import tooltest
from tooltest import CAB, INSPECT, PACK, SIGN, pseudo_random

from tarvel_release.archive.from_folder import SEVEN_ZIP_PROGRAMS

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
TARGETS = ("process", "group")
TOKEN_VARIABLE = "TARVEL_STOPPING_TEST_ROW"
OLD_OUT = b"the previous OUT, which must survive\n"
# Not speed limits: a phase not reached, or a tool not ending, in this long is a hang.
PHASE_GUARD_SECONDS = 60
END_GUARD_SECONDS = 30
ATTEMPTS = 4
SLICE_SECONDS = 0.002
# inspect hashes the file in one pass, for its report and its signature.
HASHING_AFTER = 0.5
WORKERS = 4

STAND_IN_SIGNER = textwrap.dedent("""\
    #!/bin/sh
    # Stands in for osslsigncode: starts its output, then blocks, like a
    # signer waiting for a slow time-stamping server.
    out=
    while [ $# -gt 0 ]; do [ "$1" = -out ] && out=$2; shift; done
    [ -n "$out" ] && printf partial > "$out"
    touch "$SIGNER_STARTED"
    sleep 600
    """)
STAND_IN_DECODER = textwrap.dedent("""\
    #!/bin/sh
    # Stands in for cabextract testing a ready cabinet: blocks.
    touch "$DECODER_STARTED"
    sleep 600
    """)


def processes_of(token):
    """(pid, command line, program) of every live process whose environment
    carries token."""
    marker = f"{TOKEN_VARIABLE}={token}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as source:
                if marker not in source.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as source:
                command = source.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open(f"/proc/{entry}/stat") as source:
                if source.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue  # ended, not yet collected by its new parent
            program = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        found.append((int(entry), command, program))
    return found


def freeze(pid):
    """Stops the process and waits until it is stopped (or has ended)."""
    os.kill(pid, signal.SIGSTOP)
    while True:
        try:
            with open(f"/proc/{pid}/stat") as source:
                if source.read().rsplit(")", 1)[1].split()[0] in ("T", "t", "Z"):
                    return
        except OSError:
            return
        time.sleep(0.0002)


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as source:
            fields = source.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # utime and stime, the 14th and 15th fields (counted from the pid).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bytes_read(pid):
    try:
        with open(f"/proc/{pid}/io") as source:
            counts = dict(line.split(": ") for line in source.read().splitlines())
    except OSError:
        return 0
    return int(counts["rchar"])


def digest(path):
    with open(path, "rb") as source:
        return hashlib.sha256(source.read()).hexdigest()


class Row:
    """One tool run, stopped in one phase by one signal."""

    def __init__(self, case, fixtures, signum, target):
        self.case, self.fixtures, self.signum, self.target = case, fixtures, signum, target
        self.name = f"{case.tool} {case.phase}, {signal.Signals(signum).name} to the {target}"

    def prepare(self, root):
        self.root = root
        for folder in ("out", "tmp", "bin", "marks"):
            os.makedirs(os.path.join(root, folder))
        self.out = os.path.join(root, "out", "result")
        with open(self.out, "wb") as target:
            target.write(OLD_OUT)
        signer = os.path.join(root, "bin", "osslsigncode")
        with open(signer, "w") as script:
            script.write(STAND_IN_SIGNER)
        os.chmod(signer, 0o755)
        if self.case.phase == "checking":
            decoder = os.path.join(root, "bin", "cabextract")
            with open(decoder, "w") as script:
                script.write(STAND_IN_DECODER)
            os.chmod(decoder, 0o755)
        self.signer_started = os.path.join(root, "marks", "signer-started")
        self.decoder_started = os.path.join(root, "marks", "decoder-started")
        self.token = uuid.uuid4().hex
        self.env = dict(os.environ, TMPDIR=os.path.join(root, "tmp"),
                        PATH=os.path.join(root, "bin") + os.pathsep + os.environ["PATH"],
                        SIGNER_STARTED=self.signer_started,
                        DECODER_STARTED=self.decoder_started, **{TOKEN_VARIABLE: self.token})

    def beside_out(self):
        return sorted(set(os.listdir(os.path.dirname(self.out))) - {"result"})

    def in_phase(self, process):
        phase = self.case.phase
        if phase == "checking":
            return os.path.exists(self.decoder_started)
        if phase == "signing":
            return os.path.exists(self.signer_started)
        if phase == "writing":
            return bool(self.beside_out())
        if phase == "hashing":
            # Halfway through its one pass over the file.
            return bytes_read(process.pid) > HASHING_AFTER * os.path.getsize(
                self.fixtures.signed_installer)
        if phase == "archiving":  # 7z at work on --archive-from's copy
            return any(os.path.basename(program) in SEVEN_ZIP_PROGRAMS
                       for _, _, program in processes_of(self.token))
        # compressing: the cabinet writer runs (it writes each block as it is made),
        # and has worked for `settle` seconds
        writers = [pid for pid, _, program in processes_of(self.token)
                   if os.path.basename(program) == "tarvel-cab"]
        return any(cpu_seconds(pid) >= self.case.settle for pid in writers)

    def attempt(self):
        """None when the row holds, else what went wrong; "missed" when the
        phase passed before the tool could be frozen in it."""
        inputs = {path: digest(path) for path in self.fixtures.inputs}
        command = self.case.command(self.fixtures, self.out)
        self.started = time.monotonic()
        process = subprocess.Popen([sys.executable] + command, env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        try:
            # The tool runs in slices between freezes, so however loaded the
            # machine, it is frozen within a slice of reaching its phase.
            freeze(process.pid)
            while not self.in_phase(process):
                if process.poll() is not None:
                    process.communicate()
                    return "missed"
                if time.monotonic() - self.started > PHASE_GUARD_SECONDS:
                    process.kill()
                    _, errors = process.communicate()
                    return f"never reached its phase: {errors.decode(errors='replace')[-2000:]}"
                os.kill(process.pid, signal.SIGCONT)
                time.sleep(SLICE_SECONDS)
                freeze(process.pid)
            if self.target == "group":
                os.killpg(process.pid, self.signum)
            else:
                os.kill(process.pid, self.signum)
            os.kill(process.pid, signal.SIGCONT)
            try:
                output, errors = process.communicate(timeout=END_GUARD_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                return "did not end after the signal"
            left = processes_of(self.token)
        finally:
            for pid, _, _ in processes_of(self.token):
                os.kill(pid, signal.SIGKILL)  # so a failed row leaves nothing behind either
        return self.judge(process.returncode, output.decode(errors="replace"),
                          errors.decode(errors="replace"), inputs, left)

    def judge(self, status, output, errors, inputs, left):
        problems = []
        name = signal.Signals(self.signum).name
        if status not in (-self.signum, 128 + self.signum):
            problems.append(f"status {status}, not killed by {name}")
        if "Traceback" in output + errors:
            problems.append("a traceback")
        last = errors.strip().splitlines()[-1:] or [""]
        if last[0] != f"{self.case.says}: stopped by {name}":
            problems.append(f"the last line is {last[0]!r}")
        if left:
            problems.append(f"processes left: {left}")
        if self.beside_out():
            problems.append(f"left beside OUT: {self.beside_out()}")
        leftover_tmp = os.listdir(self.env["TMPDIR"])
        if leftover_tmp:
            problems.append(f"left in TMPDIR: {leftover_tmp}")
        with open(self.out, "rb") as source:
            if source.read() != OLD_OUT and not self.case.whole(self.out):
                problems.append("OUT was changed but is not whole")
        changed = [path for path, before in inputs.items() if digest(path) != before]
        if changed:
            problems.append(f"inputs changed: {changed}")
        return "; ".join(problems) + (f"\nstderr: {errors[-2000:]}" if problems else "") or None


class Case:
    def __init__(self, tool, phase, says, command, whole, settle=0.0):
        self.tool, self.phase, self.says = tool, phase, says
        self.command, self.whole, self.settle = command, whole, settle


def cabextract_tests(path):
    return subprocess.run(["cabextract", "-t", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def inspect_accepts(path):
    return subprocess.run([sys.executable, INSPECT, path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def never_whole(path):
    return False  # the stand-in signer never finishes, so OUT cannot be new


def cases():
    kit = ["--kit", tooltest.ARGS.kit]
    signing = lambda f: ["--sign-cert", f.cert, "--sign-key", f.key]  # noqa: E731
    return [
        Case("pack", "compressing", "pack",
             lambda f, out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup",
                             f.large_setup, "--setup-method", "lzx:21"], inspect_accepts),
        Case("pack", "archiving", "pack",
             lambda f, out: [PACK, *kit, "-o", out, "--archive-from", f.product_folder,
                             "--setup", f.setup], inspect_accepts),
        Case("pack", "writing", "pack",
             lambda f, out: [PACK, *kit, "-o", out, "--archive", f.large_archive, "--setup",
                             f.setup, *signing(f)], never_whole),
        Case("pack", "signing", "pack",
             lambda f, out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup", f.setup,
                             *signing(f)], never_whole),
        Case("sign", "writing", "sign",
             lambda f, out: [SIGN, f.large_installer, "-o", out, *signing(f)], never_whole),
        Case("sign", "signing", "sign",
             lambda f, out: [SIGN, f.installer, "-o", out, *signing(f)], never_whole),
        Case("inspect", "hashing", "inspect",
             lambda f, out: [INSPECT, f.signed_installer], lambda path: False),
        Case("cab", "compressing", "tarvel-cab",
             lambda f, out: [CAB, "-o", out, "--method", "lzx:21", f.large_setup],
             cabextract_tests, settle=0.3),
        Case("cab", "writing", "tarvel-cab",
             lambda f, out: [CAB, "-o", out, "--method", "none", f.large_archive],
             cabextract_tests),
        Case("pack", "checking", "pack",
             lambda f, out: [PACK, *kit, "-o", out, "--archive", f.archive, "--setup-cab",
                             f.setup_cab], never_whole),
    ]


class Fixtures:
    """The inputs every row shares; no row may change them."""

    def __init__(self, folder, test):
        def file(name, data):
            path = os.path.join(folder, name)
            with open(path, "wb") as out:
                out.write(data)
            return path
        with open(tooltest.ARGS.plain_image, "rb") as source:
            stub = source.read()
        self.setup = file("setup.exe", stub)
        # A Windows program with a few megabytes of data after it: long
        # enough to compress that a signal finds the writer at work.
        self.large_setup = file("large-setup.exe", stub + pseudo_random(3 * 2**20, 5))
        self.archive = file("product.7z", tooltest.seven_zip_bytes(5000, 6))
        # A product folder that 7z takes a few seconds over at -mx9.
        self.product_folder = os.path.join(folder, "product")
        os.makedirs(os.path.join(self.product_folder, "data"))
        product_files = [file(os.path.join("product", "data", f"part{index}.bin"),
                              pseudo_random(2 * 2**20, 20 + index)) for index in range(3)]
        self.large_archive = file("large.7z", tooltest.seven_zip_bytes(32 * 2**20, 7))
        self.cert = os.path.join(folder, "cert.pem")
        self.key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        self.key, "-out", self.cert, "-days", "30", "-subj", "/CN=Stopping Test",
                        "-addext", "extendedKeyUsage=codeSigning"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.installer = os.path.join(folder, "installer.exe")
        self.large_installer = os.path.join(folder, "large-installer.exe")
        self.signed_installer = os.path.join(folder, "signed-installer.exe")
        kit = ["--kit", tooltest.ARGS.kit]
        for out, archive, extra in ((self.installer, self.archive, []),
                                    (self.large_installer, self.large_archive, []),
                                    (self.signed_installer, self.large_archive,
                                     ["--sign-cert", self.cert, "--sign-key", self.key])):
            made = subprocess.run([sys.executable, PACK, *kit, "-o", out, "--archive", archive,
                                   "--setup", self.setup, *extra], stderr=subprocess.PIPE,
                                  text=True)
            test.assertEqual(made.returncode, 0, made.stderr)
        self.inputs = [*product_files, self.setup, self.large_setup, self.archive,
                       self.large_archive, self.cert, self.key, self.installer,
                       self.large_installer, self.signed_installer]
        # A ready cabinet, which pack has cabextract test.
        self.setup_cab = os.path.join(folder, "setup.cab")
        subprocess.run([CAB, "--quiet", "-o", self.setup_cab, "--name", "setup.exe", self.setup],
                       check=True)
        self.inputs.append(self.setup_cab)


def run_row(row, root):
    row.prepare(root)
    for _ in range(ATTEMPTS):
        outcome = row.attempt()
        if outcome != "missed":
            return outcome
        for folder in ("out", "tmp", "bin", "marks"):
            subprocess.run(["rm", "-rf", os.path.join(root, folder)], check=True)
        row.prepare(root)
    return f"the {row.case.phase} phase passed too quickly to be caught {ATTEMPTS} times"


class StoppingTest(tooltest.ToolTestCase):
    def test_every_tool_phase_and_signal(self):
        fixtures = Fixtures(self.dir, self)
        chosen = [case for case in cases() if tooltest.ARGS.tool in (None, case.tool)]
        rows = [Row(case, fixtures, signum, target)
                for case in chosen for signum in SIGNALS for target in TARGETS]
        roots = [os.path.join(self.dir, f"row-{index}") for index in range(len(rows))]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            outcomes = list(pool.map(run_row, rows, roots))
        for row, outcome in zip(rows, outcomes):
            with self.subTest(row.name):
                self.assertIsNone(outcome, outcome)


if __name__ == "__main__":
    # A tool started from a script in the background inherits SIGINT and
    # SIGHUP ignored; these rows are about a tool that can be stopped by them.
    for inherited in (signal.SIGINT, signal.SIGHUP):
        if signal.getsignal(inherited) == signal.SIG_IGN:
            signal.signal(inherited, signal.SIG_DFL)
    tooltest.main(["--tool"])
