#!/usr/bin/env python3
"""Configure finds the cross build's two toolchain folders (LLVM_BIN and
MINGW_GCC_DIR) and stops, with one line naming the Debian package to
install, when either is missing or lacks what the build needs. Each case
configures a scratch build tree with made-up folders; configure stops
before any compiler runs, so each takes about a second.

    toolchain_dirs_test.py --source REPO --cmake CMAKE --ninja NINJA
        --llvm-bin DIR --mingw-gcc-dir DIR
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ARGS = None
CROSS_GXX = "x86_64-w64-mingw32-g++-posix"
GXX_PACKAGE = "g++-mingw-w64-x86-64-posix"
LLVM_PROGRAMS = ("clang", "clang++", "ld.lld", "llvm-rc", "llvm-dlltool", "llvm-ar",
                 "llvm-ranlib", "llvm-readobj", "llvm-nm", "llvm-strip")


def write_program(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + text + "\n")
    os.chmod(path, stat.S_IRWXU)


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()


def fake_llvm(top, version, fuzzer):
    """TOP/bin with every program the build runs, a clang of VERSION, and
    the fuzzer's run-time library when FUZZER."""
    for name in LLVM_PROGRAMS:
        write_program(os.path.join(top, "bin", name), "exit 1")
    write_program(os.path.join(top, "bin", "clang"),
                  f'[ "$1" = -dumpversion ] && echo {version}.1.0')
    if fuzzer:
        touch(os.path.join(top, "lib", "clang", str(version), "lib", "linux",
                           "libclang_rt.fuzzer-x86_64.a"))
    return os.path.join(top, "bin")


def fake_gcc(top, headers, libgcc):
    os.makedirs(top, exist_ok=True)
    if headers:
        touch(os.path.join(top, "include", "c++", "cstddef"))
    if libgcc:
        touch(os.path.join(top, "libgcc.a"))
    return top


class ToolchainDirsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="toolchain-dirs-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def configure(self, settings, cross_gxx=None, preset=None):
        """configure's exit status and output. CROSS_GXX: None leaves the
        machine's own cross g++, "" hides it, a folder is what a stand-in
        one names as its libgcc's. PRESET: cache entries as a previous
        configure left them."""
        bin_dir = self.path("path")
        os.makedirs(bin_dir, exist_ok=True)
        search = os.environ["PATH"]
        if cross_gxx == "":
            search = bin_dir
        elif cross_gxx is not None:
            write_program(os.path.join(bin_dir, CROSS_GXX),
                          f'[ "$1" = -print-libgcc-file-name ] && echo {cross_gxx}/libgcc.a')
            search = bin_dir + os.pathsep + search
        command = [ARGS.cmake, "-S", ARGS.source, "-B", self.path("build"), "-G", "Ninja",
                   f"-DCMAKE_MAKE_PROGRAM={ARGS.ninja}"]
        if preset:
            initial = self.path("initial-cache.cmake")
            with open(initial, "w") as out:
                for name, (kind, value) in preset.items():
                    out.write(f'set({name} "{value}" CACHE {kind} "")\n')
            command += ["-C", initial]
        command += [f"-D{name}={value}" for name, value in settings.items()]
        result = subprocess.run(command, env=dict(os.environ, PATH=search),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return result.returncode, result.stdout

    def test_refusals_name_the_package_in_one_line(self):
        empty = self.path("empty")
        os.makedirs(empty)
        headerless = fake_gcc(self.path("gcc-headerless"), headers=False, libgcc=True)
        no_libgcc = fake_gcc(self.path("gcc-no-libgcc"), headers=True, libgcc=False)
        llvm_old = fake_llvm(self.path("llvm-old"), 14, fuzzer=True)
        llvm_no_fuzzer = fake_llvm(self.path("llvm-no-fuzzer"), 19, fuzzer=False)
        mingw, llvm = {"MINGW_GCC_DIR": ARGS.mingw_gcc_dir}, {"LLVM_BIN": ARGS.llvm_bin}
        with open(os.path.join(ARGS.source, "cmake", "toolchain-dirs.cmake")) as source:
            oldest = re.search(r"set\(TARVEL_OLDEST_LLVM (\d+)\)", source.read()).group(1)
        cases = [
            # (description, settings, cross g++, preset cache, words of the line)
            ("gcc folder empty", {**llvm, "MINGW_GCC_DIR": empty}, None, None,
             [empty, "include/c++/cstddef", GXX_PACKAGE]),
            ("gcc folder without headers", {**llvm, "MINGW_GCC_DIR": headerless}, None, None,
             [headerless, "include/c++/cstddef", GXX_PACKAGE]),
            ("gcc folder without libgcc", {**llvm, "MINGW_GCC_DIR": no_libgcc}, None, None,
             [no_libgcc, "libgcc.a", GXX_PACKAGE]),
            ("gcc folder missing", {**llvm, "MINGW_GCC_DIR": self.path("gone")}, None, None,
             [self.path("gone"), "does not exist", GXX_PACKAGE]),
            ("no cross g++ to ask", llvm, "", None, [CROSS_GXX, GXX_PACKAGE]),
            ("cross g++ names a headerless folder", llvm, headerless, None,
             [headerless, "include/c++/cstddef", GXX_PACKAGE]),
            # A folder the last configure found is looked for again (the
            # compiler was upgraded); one a user gave is kept and checked.
            ("found folder gone, found again", llvm, headerless,
             {"MINGW_GCC_DIR": ("PATH", self.path("gone")),
              "TARVEL_FOUND_MINGW_GCC_DIR": ("INTERNAL", self.path("gone"))},
             [headerless, "include/c++/cstddef", GXX_PACKAGE]),
            ("given folder gone, kept", llvm, headerless,
             {"MINGW_GCC_DIR": ("PATH", self.path("gone"))},
             [self.path("gone"), "does not exist", GXX_PACKAGE]),
            ("llvm folder empty", {**mingw, "LLVM_BIN": empty}, None, None,
             [empty, "no clang", "install clang"]),
            ("llvm folder missing", {**mingw, "LLVM_BIN": self.path("gone")}, None, None,
             [self.path("gone"), "does not exist", "install clang lld llvm"]),
            ("llvm too old", {**mingw, "LLVM_BIN": llvm_old}, None, None,
             [llvm_old, "version 14", f"clang-{oldest} lld-{oldest} llvm-{oldest}"]),
            ("llvm without the fuzzer library", {**mingw, "LLVM_BIN": llvm_no_fuzzer}, None,
             None, [llvm_no_fuzzer, "fuzzer", "libclang-rt-dev"]),
        ]
        for description, settings, cross_gxx, preset, words in cases:
            with self.subTest(description):
                shutil.rmtree(self.path("build"), ignore_errors=True)
                status, output = self.configure(settings, cross_gxx, preset)
                self.assertNotEqual(status, 0, output)
                self.assertIn("Configuring incomplete", output)
                lines = [line for line in output.splitlines() if words[-1] in line]
                self.assertEqual(len(lines), 1, output)
                for word in words:
                    self.assertIn(word, lines[0], output)
                # Stopped before any compiler was tried.
                self.assertNotIn("compiler identification", output)

    def test_script_finds_what_configure_found(self):
        """The scripts' way to the folders gives the build's own."""
        printed = subprocess.run(
            [ARGS.cmake, "-P", os.path.join(ARGS.source, "cmake", "toolchain-dirs.cmake")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
        self.assertEqual(printed.stderr, "")
        self.assertEqual(printed.stdout.splitlines(),
                         [f"LLVM_BIN={ARGS.llvm_bin}", f"MINGW_GCC_DIR={ARGS.mingw_gcc_dir}"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--source", "--cmake", "--ninja", "--llvm-bin", "--mingw-gcc-dir"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
