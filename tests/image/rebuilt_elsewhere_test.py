#!/usr/bin/env python3
"""The plain stub is the same bytes when the project is built again in
another place: a copy of the checkout at another path, a build directory of
another name, another time zone and umask, seconds later. Only the stub's
kit and the plain stub are built the second time (a few seconds).

    rebuilt_elsewhere_test.py --source REPO --plain-image BUILD/stub.exe
        --cmake CMAKE --build-type TYPE --llvm-bin DIR --mingw-gcc-dir DIR [--keep]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def is_left_out(folder, name):
    """What a checkout holds that is not the project's: git's own data (a
    folder, or a file in a linked worktree), build trees (configured ones
    hold CMakeCache.txt, wherever they are and whatever their name) and
    Python's caches. git itself is not needed: the project may arrive as an
    archive, and the set-up does not install git."""
    path = os.path.join(folder, name)
    if name == ".git" or name == "__pycache__" or name.endswith(".pyc"):
        return True
    return os.path.isdir(path) and (name == "build" or name.startswith("build-") or
                                    os.path.exists(os.path.join(path, "CMakeCache.txt")))


def checkout_files(source):
    found = []
    for folder, directories, files in os.walk(source):
        directories[:] = [d for d in directories if not is_left_out(folder, d)]
        found += [os.path.relpath(os.path.join(folder, f), source) for f in files
                  if not is_left_out(folder, f)]
    return found


def copy_checkout(source, destination):
    for name in checkout_files(source):
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(source, name), target)


class RebuiltElsewhereTest(unittest.TestCase):
    def test_plain_stub_is_byte_identical(self):
        scratch = tempfile.mkdtemp(prefix="stub-rebuilt-")
        try:
            source = os.path.join(scratch, "another", "checkout of the stub")
            build = os.path.join(scratch, "other-build")
            copy_checkout(ARGS.source, source)
            env = dict(os.environ, TZ="America/St_Johns")
            env.pop("SOURCE_DATE_EPOCH", None)
            old_mask = os.umask(0o077)
            try:
                for command in (
                        [ARGS.cmake, "-S", source, "-B", build, "-G", "Ninja",
                         f"-DCMAKE_BUILD_TYPE={ARGS.build_type}", f"-DLLVM_BIN={ARGS.llvm_bin}",
                         f"-DMINGW_GCC_DIR={ARGS.mingw_gcc_dir}",
                         "-DBUILD_TESTING=OFF"],
                        [ARGS.cmake, "--build", build, "--target", "stub_image"]):
                    result = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True)
                    self.assertEqual(result.returncode, 0, result.stdout[-3000:])
            finally:
                os.umask(old_mask)
            with open(ARGS.plain_image, "rb") as first, \
                    open(os.path.join(build, "stub.exe"), "rb") as second:
                expected, rebuilt = first.read(), second.read()
            differing = [offset for offset in range(min(len(expected), len(rebuilt)))
                         if expected[offset] != rebuilt[offset]]
            self.assertEqual((len(rebuilt), differing[:8]), (len(expected), []),
                             "size, and the first offsets where the bytes differ")
            for path in (source, build):
                self.assertNotIn(path.encode(), rebuilt, "a build path is in the image")
        finally:
            if not ARGS.keep:
                shutil.rmtree(scratch, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--plain-image", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-type", required=True)
    parser.add_argument("--llvm-bin", required=True)
    parser.add_argument("--mingw-gcc-dir", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the second build")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
