#!/usr/bin/env python3
"""Two tools/pack runs with the same inputs give the same bytes, whatever
the current directory, the time, the time zone, the umask and the inputs'
modification times.

Each case packs twice: the first run from one directory with relative paths,
umask 022 and UTC; the second more than a second later (the linker's time
stamp would show), from another directory with absolute paths, umask 077,
another time zone, and every input's modification time moved.
"""
import os
import subprocess
import sys
import time

import tooltest
from tooltest import ARGS, PACK, pseudo_random


class ReproducibleTest(tooltest.ToolTestCase):
    def setUp(self):
        super().setUp()
        self.inputs = os.path.join(self.dir, "inputs")
        os.mkdir(self.inputs)
        self.extra_env = {}  # the same in both runs
        for name in ("first", os.path.join("second", "deeper")):
            os.makedirs(os.path.join(self.dir, name))

    def input(self, name, data):
        path = os.path.join(self.inputs, name)
        with open(path, "wb") as out:
            out.write(data)
        return name

    def run_pack(self, arguments, run, touch=()):
        """Packs with the input names in arguments (those in inputs/) made
        relative (run 0) or absolute (run 1)."""
        cwd = os.path.join(self.dir, ("first", os.path.join("second", "deeper"))[run])

        def located(argument):
            path = os.path.join(self.inputs, argument)
            if not os.path.exists(path):
                return argument
            return os.path.relpath(path, cwd) if run == 0 else path
        output = os.path.join(cwd, "out.exe")
        env = dict(os.environ, TZ=("UTC", "Asia/Kathmandu")[run])
        env.pop("SOURCE_DATE_EPOCH", None)
        env.update(self.extra_env)
        for name in touch:
            stamp = (1_000_000_000, 1_900_000_000)[run]
            os.utime(os.path.join(self.inputs, name), (stamp, stamp))
        mask = (0o022, 0o077)[run]
        result = subprocess.run(
            [sys.executable, PACK, "--kit", ARGS.kit, "-o",
             "out.exe" if run == 0 else output, *map(located, arguments)],
            cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda: os.umask(mask))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(output, "rb") as image:
            return image.read()

    def assertReproducible(self, arguments, touch):
        first = self.run_pack(arguments, 0, touch)
        time.sleep(1.1)
        second = self.run_pack(arguments, 1, touch)
        self.assertEqual(len(first), len(second))
        differing = [offset for offset in range(len(first)) if first[offset] != second[offset]]
        self.assertEqual(differing[:8], [], "bytes differ at these offsets")

    def test_payload_forms(self):
        archive = self.input("product.7z", tooltest.seven_zip_bytes(20000, 31))
        cabinet = "setup.cab"
        self.setup_cabinet(os.path.join("inputs", cabinet))
        patch = self.input("setup.patch", pseudo_random(3000, 33))
        data = self.input("data.bin", pseudo_random(777, 34))
        empty = self.input("empty.bin", b"")
        with open(self.setup_program(), "rb") as program:
            setup = self.input("setup.exe", program.read())
        cases = [
            ("ready cabinet", ["--archive", archive, "--setup-cab", cabinet]),
            ("differential", ["--archive", archive, "--setup-patch", patch,
                              "--previous-version", "1.2.3.4"]),
            ("raw resources", ["--resource", "B7", "TARVEL.X", archive, "--resource", "10", "7",
                               data, "--resource", "CUSTOM", "EMPTY", empty]),
            ("setup program, its time unchanged", ["--archive", archive, "--setup", setup]),
        ]
        for description, arguments in cases:
            with self.subTest(description):
                touched = [name for name in (archive, cabinet, patch, data, empty)
                           if name in arguments]
                self.assertReproducible(arguments, touched)

    def test_touched_setup_program(self):
        archive = self.input("product.7z", tooltest.seven_zip_bytes(20000, 35))
        with open(self.setup_program(), "rb") as program:
            setup = self.input("setup.exe", program.read())
        for description, env in (("no SOURCE_DATE_EPOCH", {}),
                                 ("SOURCE_DATE_EPOCH", {"SOURCE_DATE_EPOCH": "1700000000"})):
            with self.subTest(description):
                self.extra_env = env
                self.assertReproducible(["--archive", archive, "--setup", setup],
                                        [archive, setup])


if __name__ == "__main__":
    tooltest.main()
