#!/usr/bin/env python3
"""Temporaries in a folder that runs elsewhere share: TMPDIR or OUT's folder
seen by a container (another PID namespace) or by another host over NFS.
A temporary's name says where its owner runs (the boot and the PID
namespace), and the sweep of killed runs' leftovers never removes one whose
owner may live elsewhere; the Python tools and the cabinet writer make the
same names and sweep each other's.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

import tooltest
from tooltest import PACK, TOOLS

from tarvel_release.cli import temporaries

GUARD_SECONDS = 60
ELSEWHERE = "h0123456789abn4026531836"
REMOVED = "removed what runs that were killed left: "

# Stands in for the cabinet writer at work: pack's pack-setup-* folder
# lives while it blocks.
BLOCKING_WRITER = textwrap.dedent("""\
    #!/bin/sh
    touch "$STAND_IN_STARTED"
    exec sleep 600
    """)
SWEEP_WITH_PYTHON = textwrap.dedent("""\
    import sys
    sys.path.insert(0, sys.argv[1])
    from tarvel_release.cli import stopping, temporaries
    stopping.install("sweep")
    temporaries.remove_leftovers(sys.argv[2])
    """)
# Makes one temporary of each kind the way the tools do, then ends without
# removing them, as a run killed by SIGKILL would.
LEAVE_WITH_PYTHON = textwrap.dedent("""\
    import os, sys
    sys.path.insert(0, sys.argv[1])
    from tarvel_release.cli import temporaries
    temporaries.make_file(".pack-", ".exe", sys.argv[2])
    temporaries.make_folder("pack-setup-", sys.argv[2])
    temporaries.make_folder("inspect-signature-", sys.argv[2])
    os._exit(0)
    """)


def become_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def wait_for(condition, what):
    deadline = time.monotonic() + GUARD_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {GUARD_SECONDS} s")
        time.sleep(0.05)


class SharedFoldersTest(tooltest.ToolTestCase):
    def setUp(self):
        super().setUp()
        self.shared = self.path("shared")
        os.mkdir(self.shared)
        self.data = self.file("data.bin", b"some data")

    def sweep(self, sweeper, as_nobody=False):
        """Sweeps the shared folder with the Python tools' code or with the
        cabinet writer (which sweeps beside its OUT); what it said."""
        if sweeper == "python":
            command = [sys.executable, "-c", SWEEP_WITH_PYTHON, TOOLS, self.shared]
        else:
            command = [os.environ["TARVEL_CAB"], "-o", os.path.join(self.shared, "out.cab"),
                       self.data]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=GUARD_SECONDS,
                                preexec_fn=become_nobody if as_nobody else None)
        self.assertEqual(result.returncode, 0, result.stderr)
        if os.path.exists(os.path.join(self.shared, "out.cab")):
            os.unlink(os.path.join(self.shared, "out.cab"))
        return result.stderr

    def leave_with(self, maker):
        """Leaves temporaries in the shared folder as a killed run of the
        Python tools or of the cabinet writer does; their names."""
        if maker == "python":
            subprocess.run([sys.executable, "-c", LEAVE_WITH_PYTHON, TOOLS, self.shared],
                           check=True, timeout=GUARD_SECONDS)
        else:
            large = tooltest.write_random_seven_zip(self.path("large.bin"), 24 << 20)
            writer = subprocess.Popen([os.environ["TARVEL_CAB"], "--quiet", "-o",
                                       os.path.join(self.shared, "out.cab"), "--method",
                                       "lzx:21", large])
            try:
                wait_for(lambda: os.listdir(self.shared), "the writer's temporary")
            finally:
                writer.kill()
                writer.wait()
        return sorted(os.listdir(self.shared))

    def test_each_sweeps_what_the_other_left(self):
        for maker, sweeper in (("python", "cabinet writer"), ("cabinet writer", "python")):
            with self.subTest(f"left by the {maker}, swept by the {sweeper}"):
                left = self.leave_with(maker)
                self.assertTrue(left)
                said = self.sweep(sweeper)
                self.assertEqual(os.listdir(self.shared), [])
                self.assertIn(REMOVED, said)
                self.assertEqual(sorted(os.path.basename(path) for path in
                                        said.split(REMOVED, 1)[1].strip().split(", ")), left)

    def test_an_owner_that_may_live_elsewhere_keeps_its_temporaries(self):
        """A dead owner here loses its temporaries; an owner of another boot
        or PID namespace, or of a name that does not say where it ran, keeps
        them whatever its pid; so does another user."""
        here = temporaries.owner_place()
        dead = f"{os.getpid()}-{temporaries.start_time(os.getpid()) + 1}"
        # name: (kept, a folder)
        names = {f".tarvel-cab-{dead}-{here}-Ab3xYz": (False, False),
                 f"inspect-signature-{dead}-{here}-abcdefgh": (False, True),
                 f".pack-{dead}-{here}-abcdefgh.exe": (False, False),
                 f".pack-{dead}-{ELSEWHERE}-abcdefgh.exe": (True, False),
                 f"pack-setup-{dead}-{ELSEWHERE}-abcdefgh": (True, True),
                 f".tarvel-cab-{dead}-Ab3xYz": (True, False),
                 f".sign-{dead}-abcdefgh": (True, True)}
        if os.geteuid() == 0:
            names[f".tarvel-cab-{dead}-{here}-nobody"] = (True, False)
        for sweeper in ("python", "cabinet writer"):
            with self.subTest(sweeper):
                for name, (_, is_folder) in names.items():
                    path = os.path.join(self.shared, name)
                    if is_folder:
                        os.makedirs(os.path.join(path, "inner"))
                    else:
                        open(path, "w").close()
                    if name.endswith("nobody"):
                        os.chown(path, 65534, 65534)
                self.sweep(sweeper)
                self.assertEqual(sorted(os.listdir(self.shared)),
                                 sorted(name for name, (kept, _) in names.items() if kept))
                subprocess.run(["rm", "-rf", self.shared], check=True)
                os.mkdir(self.shared)

    @unittest.skipUnless(os.geteuid() == 0, "run as nobody, whom permissions stop")
    def test_a_leftover_folder_that_a_umask_closed_is_removed(self):
        """A run under umask 0777 by an older version left a folder of mode
        000 with a folder of the same inside: its owner still removes it."""
        if not tooltest.readable_by_nobody(TOOLS, os.environ["TARVEL_CAB"]):
            self.skipTest("the checkout cannot be read by nobody")
        os.chmod(self.dir, 0o755)
        os.chmod(self.shared, 0o777)
        os.chmod(self.data, 0o644)
        dead = f"{os.getpid()}-{temporaries.start_time(os.getpid()) + 1}"
        for sweeper in ("python", "cabinet writer"):
            with self.subTest(sweeper):
                left = os.path.join(self.shared,
                                    f".sign-{dead}-{temporaries.owner_place()}-abcdefgh")
                for folder in (left, os.path.join(left, "inner")):
                    os.mkdir(folder)
                    os.chown(folder, 65534, 65534)
                for folder in (os.path.join(left, "inner"), left):
                    os.chmod(folder, 0)
                said = self.sweep(sweeper, as_nobody=True)
                self.assertEqual(os.listdir(self.shared), [], said)

    @unittest.skipUnless(os.geteuid() == 0, "a PID namespace of its own needs root")
    def test_a_live_pack_in_another_pid_namespace_keeps_its_temporaries(self):
        """pack in a container (unshare --pid --fork --mount-proc) sharing
        TMPDIR, its pack-setup-* folder live while its cabinet writer
        works; a pack and a cabinet writer outside sweep TMPDIR meanwhile.
        Inside the container pack's pid is small, and outside that pid is
        another process: only the place in the name tells them apart."""
        if subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("unshare cannot make a PID namespace with its own /proc here")
        writer = self.path("bin/tarvel-cab")
        os.makedirs(os.path.dirname(writer))
        with open(writer, "w") as script:
            script.write(BLOCKING_WRITER)
        os.chmod(writer, 0o755)
        started = self.path("started")
        env = dict(os.environ, TMPDIR=self.shared, TARVEL_CAB=writer, STAND_IN_STARTED=started)
        contained = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, PACK, "--kit",
             tooltest.ARGS.kit, "-o", self.path("contained.exe"), "--archive", self.archive(),
             "--setup", self.setup_program()], env=env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        try:
            wait_for(lambda: os.path.exists(started) or contained.poll() is not None,
                     "the contained pack's writer starting")
            if contained.poll() is not None:
                self.fail(f"the contained pack ended: {contained.stderr.read().decode()}")
            live = os.listdir(self.shared)
            self.assertEqual(len(live), 1, live)
            self.assertTrue(live[0].startswith("pack-setup-"), live)
            outside = self.pack("--archive", self.archive(), "--setup-patch", self.data,
                                "--previous-version", "1.0",
                                env=dict(os.environ, TMPDIR=self.shared))
            self.assertEqual(outside.returncode, 0, outside.stderr)
            self.sweep("cabinet writer")
            self.assertEqual(os.listdir(self.shared), live)
            self.assertNotIn(REMOVED, outside.stderr)
        finally:
            os.killpg(contained.pid, signal.SIGKILL)
            contained.communicate()


if __name__ == "__main__":
    tooltest.main()
