#!/usr/bin/env python3
"""How the stub binds its DLLs, seen from Linux under Wine.

- ADVAPI32 and SHELL32 are delay-loaded: with either made unloadable
  (WINEDLLOVERRIDES, which only takes effect when set from the Linux side),
  the stub still starts; without ADVAPI32 it ends with the delay-load
  exception 0xC06D007E at its first call into it. The command-line splitter
  comes from SHCORE where the system has it there, so SHELL32 (and with it
  USER32 and GDI32) is loaded only where SHCORE lacks it.
- DLL search is restricted to the system directory before anything loads: a
  sechost.dll planted beside the stub, with Wine told to prefer native DLLs of
  that name, is never loaded; the same planted DLL is loaded by an ordinary
  program, which shows the setup would catch the fault.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
DELAY_LOAD_MODULE_NOT_FOUND = 0xC06D007E


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_windows(program, *arguments, overrides=None, extra_env=None):
    """Runs program through the exit-code runner; returns its 32-bit exit code."""
    env = dict(os.environ)
    env["STUB_WINEPREFIX"] = ARGS.wineprefix
    if overrides is not None:
        env["WINEDLLOVERRIDES"] = overrides
    env.update(extra_env or {})
    result = subprocess.run([ARGS.wine_run, ARGS.runner, windows_path(program), *arguments],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, timeout=120)
    found = re.search(r"exit_code=0x([0-9A-F]{8})", result.stdout)
    if not found:
        raise AssertionError(f"no exit code from runner: {result.stdout!r} {result.stderr!r}")
    return int(found.group(1), 16)


class DelayLoadTest(unittest.TestCase):
    def test_runs_normally_with_everything_available(self):
        self.assertEqual(run_windows(ARGS.stub, "--tarvel-frame"), 118)

    def test_advapi32_unavailable_raises_delay_load_exception(self):
        self.assertEqual(run_windows(ARGS.stub, "--cleanup", overrides="advapi32=d"),
                         DELAY_LOAD_MODULE_NOT_FOUND)

    def test_splitter_from_shcore_needs_no_shell32(self):
        self.assertEqual(run_windows(ARGS.stub, "--tarvel-frame", overrides="shell32=d"), 118)

    def test_no_splitter_at_all_raises_delay_load_exception(self):
        # Wine's SHELL32 takes the splitter from SHCORE too, so without SHCORE
        # the lazily bound SHELL32 cannot load either.
        self.assertEqual(run_windows(ARGS.stub, "--cleanup", overrides="shcore=d;shell32=d"),
                         DELAY_LOAD_MODULE_NOT_FOUND)

    def test_runs_without_the_window_manager(self):
        # Loading USER32 costs every run tens of milliseconds under Wine.
        self.assertEqual(run_windows(ARGS.stub, "--tarvel-frame", overrides="user32=d;gdi32=d"),
                         118)


class PlantedDllTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="stub-plant-")
        shutil.copy(ARGS.planted_dll, os.path.join(self.folder, "sechost.dll"))
        self.marker = os.path.join(self.folder, "planted-dll-was-loaded")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_beside_planted(self, program, *arguments):
        copy = os.path.join(self.folder, os.path.basename(program))
        shutil.copy(program, copy)
        return run_windows(copy, *arguments, overrides="sechost=n,b",
                           extra_env={"STUB_PLANT_MARKER": windows_path(self.marker)})

    def test_ordinary_program_loads_planted_dll(self):
        self.run_beside_planted(ARGS.probe)
        self.assertTrue(os.path.exists(self.marker),
                        "Wine did not load the planted DLL for the control program")

    def test_stub_never_loads_planted_dll(self):
        self.assertEqual(self.run_beside_planted(ARGS.stub, "--cleanup"), 0)
        self.assertFalse(os.path.exists(self.marker), "the stub loaded the planted DLL")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("wine-run", "wineprefix", "runner", "stub", "probe", "planted-dll"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
