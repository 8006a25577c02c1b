#!/usr/bin/env python3
"""The Debian package of the release tools.

cpack builds it from the build tree; its control file names what the tools
run; dpkg installs it into a scratch root with a database of its own (the
root has none of the dependencies, so they are forced, and no shell, so the
maintainer script runs outside it with DPKG_ROOT set). From there each tool
answers --version by its name on PATH, the cabinet writer writes a cabinet,
the man pages name the tools as installed, and a purge leaves no file
behind, not even the byte-code caches the tools' runs wrote.

    debian_package_test.py --build BUILD --cpack CPACK
"""
import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = "tarvel-release"
TOOLS = ("pack", "cab", "sign", "inspect")
# The Debian packages of the programs and modules the tools use (7-Zip as
# either package that ships it, from Debian 12 on).
RUN_DEPENDENCIES = ("python3", "python3-asn1crypto", "python3-cryptography", "osslsigncode",
                    "7zip | p7zip-full", "cabextract")
ARGS = argparse.Namespace()


def project_version():
    with open(os.path.join(REPO, "res", "version.h")) as header:
        return re.search(r'#define STUB_VERSION_TEXT "(.*)"', header.read()).group(1)


def run(*command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **options)


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="debian-package-test-")
        built = run(ARGS.cpack, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"),
                    "-G", "DEB", "-B", os.path.join(cls.dir, "out"))
        packages = glob.glob(os.path.join(cls.dir, "out", "*.deb"))
        if built.returncode != 0 or len(packages) != 1:
            shutil.rmtree(cls.dir)
            raise AssertionError(f"cpack failed ({packages}):\n{built.stdout}")
        cls.package = packages[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="root-", dir=self.dir)
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        admin = os.path.join(self.root, "var", "lib", "dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, folder))
        open(os.path.join(admin, "status"), "w").close()
        # Debian's own interpreter on PATH, and a user's default of writing
        # byte-code caches.
        self.env = {name: value for name, value in os.environ.items()
                    if name not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPATH", "STUB_KIT",
                                    "TARVEL_CAB")}
        self.env["PATH"] = "/usr/bin:/bin"

    def dpkg(self, *arguments):
        forced = ["--force-script-chrootless"] + (["--force-not-root"] if os.geteuid() else [])
        result = run("dpkg", f"--root={self.root}", "--log=/dev/null", *forced, *arguments)
        self.assertEqual(result.returncode, 0, result.stdout)
        return result.stdout

    def test_control_file(self):
        fields = run("dpkg-deb", "--field", self.package, "Package", "Version", "Depends")
        self.assertEqual(fields.returncode, 0, fields.stdout)
        control = dict(line.split(": ", 1) for line in fields.stdout.splitlines())
        self.assertEqual((control["Package"], control["Version"]), (PACKAGE, project_version()))
        depends = {re.sub(r"\s*\(.*\)", "", name.strip()) for name in control["Depends"].split(",")}
        for name in RUN_DEPENDENCIES + ("libc6", "libstdc++6", "zlib1g"):
            with self.subTest(name):
                self.assertIn(name, depends)

    def test_install_run_and_purge(self):
        self.dpkg("--force-depends", "--install", self.package)
        bin_dir = os.path.join(self.root, "usr", "bin")
        listed = self.dpkg("--listfiles", PACKAGE).splitlines()
        version = project_version()
        for tool in TOOLS:
            name = f"tarvel-{tool}"
            with self.subTest(name):
                self.assertIn(f"/usr/bin/{name}", listed)
                result = run(name, "--version", cwd=self.dir,
                             env=dict(self.env, PATH=f"{bin_dir}:{self.env['PATH']}"))
                self.assertEqual((result.returncode, result.stdout),
                                 (0, f"{bin_dir}/{name} {version}\n"))
                page = os.path.join(self.root, "usr", "share", "man", "man1", f"{name}.1.gz")
                with gzip.open(page, "rt") as source:
                    text = source.read()
                self.assertIn(f'.TH {name.upper()} "1"', text)
                self.assertIn(f'"{name} {version}"', text)
                escaped = name.replace("-", r"\-")
                self.assertRegex(text, rf"\.SH NAME\n{name} \\- \w")
                self.assertIn(f"usage: {escaped} ", text)
                self.assertNotIn(ARGS.build, text)

        # The installed writer runs; pack, sign and inspect from an
        # installed tree are tools_installed's.
        with open(os.path.join(self.dir, "data.txt"), "w") as out:
            out.write("a file to put in a cabinet\n" * 100)
        result = run(os.path.join(bin_dir, "tarvel-cab"), "-q", "-o", "data.cab", "data.txt",
                     cwd=self.dir, env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "data.cab")))
        caches = glob.glob(os.path.join(self.root, "usr", "lib", PACKAGE, "**", "__pycache__"),
                           recursive=True)
        self.assertTrue(caches, "the tools' runs wrote no byte-code caches to remove")

        self.dpkg("--purge", PACKAGE)
        left = sorted(os.path.relpath(os.path.join(folder, name), self.root)
                      for folder, folders, files in os.walk(self.root) for name in folders + files)
        self.assertEqual([path for path in left if path.split(os.sep)[0] != "var"], [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpack", required=True)
    known, rest = parser.parse_known_args()
    known.build = os.path.abspath(known.build)
    vars(ARGS).update(vars(known))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
