#!/usr/bin/env python3
"""The installed release tools work outside the checkout.

`cmake --install` puts them into a temporary prefix, which is then moved
elsewhere (the tools find their kit from their own real path, not from where
they were installed). From a directory outside the checkout, with the
checkout's kit out of the environment, the tools in PREFIX/bin pack an
installer (byte-identical to one packed in the checkout from the same
inputs), sign it and inspect it.
"""
import json
import os
import re
import shutil
import subprocess
import sys

import tooltest
from tooltest import ARGS

RELEASE_DIR = os.path.join("lib", "tarvel-release")
TOOLS = ("pack", "cab", "sign", "inspect")


class InstalledToolsTest(tooltest.ToolTestCase):
    def setUp(self):
        super().setUp()
        installed = os.path.join(self.dir, "installed")
        # The tools' python3 (their "#!/usr/bin/env python3") is the one
        # these tests run with, the system's, whose packages the install
        # looks for.
        self.env = {name: value for name, value in os.environ.items()
                    if name not in ("STUB_KIT", "TARVEL_CAB", "PYTHONPATH",
                                    "TARVEL_SIGN_PASSPHRASE")}
        self.env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + self.env["PATH"]
        result = subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", installed],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.installed_output = result.stdout
        self.prefix = os.path.join(self.dir, "moved", "prefix")
        os.makedirs(os.path.dirname(self.prefix))
        shutil.move(installed, self.prefix)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)

    def test_missing_outside_programs_named(self):
        """One line for each program the tools run that is not on PATH, none
        for the ones that are (none on this machine: see setUp), and none for
        the Python modules, which the tools' /usr/bin/python3 has here."""
        path = os.path.join(self.dir, "path")
        os.mkdir(path)
        os.symlink(sys.executable, os.path.join(path, "python3"))
        result = subprocess.run([ARGS.cmake, "--install", ARGS.build,
                                 "--prefix", os.path.join(self.dir, "again")],
                                env=dict(os.environ, PATH=path), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        named = [line.split()[2] for line in result.stdout.splitlines()
                 if line.startswith("-- Missing: ")]
        self.assertEqual(named, ["osslsigncode", "cabextract", "7z"], result.stdout)
        self.assertNotIn("Missing:", self.installed_output)

    def tool(self, name, *arguments):
        return subprocess.run([os.path.join(self.prefix, "bin", f"tarvel-{name}"), *arguments],
                              cwd=self.work, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)

    def test_layout(self):
        release = os.path.join(self.prefix, RELEASE_DIR)
        for name in TOOLS:
            with self.subTest(name):
                link = os.path.join(self.prefix, "bin", f"tarvel-{name}")
                self.assertTrue(os.path.islink(link))
                self.assertEqual(os.path.realpath(link),
                                 os.path.realpath(os.path.join(release, "tools", name)))
        self.assertTrue(os.access(os.path.join(release, "host", "bin", "tarvel-cab"), os.X_OK))
        with open(os.path.join(release, "kit", "kit.json")) as source:
            kit = json.load(source)
        self.assertFalse(os.path.isabs(kit["image"]), kit["image"])
        self.assertTrue(os.path.isfile(os.path.join(release, "kit", kit["image"])), kit["image"])

    def test_pack_sign_inspect_outside_the_checkout(self):
        with open(os.path.join(self.work, "product.7z"), "wb") as out:
            out.write(tooltest.seven_zip_bytes(30000, 41))
        shutil.copyfile(self.setup_program(), os.path.join(self.work, "setup.exe"))
        os.makedirs(os.path.join(self.work, "keys"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", "keys/key.pem", "-out", "keys/cert.pem", "-days", "30",
                        "-subj", "/CN=Installed Tools Test"], cwd=self.work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        packed = self.tool("pack", "-o", "installer.exe", "--archive", "product.7z",
                           "--setup", "setup.exe")
        self.assertEqual(packed.returncode, 0, packed.stderr)
        in_checkout = self.pack("--archive", os.path.join(self.work, "product.7z"),
                                "--setup", os.path.join(self.work, "setup.exe"))
        self.assertEqual(in_checkout.returncode, 0, in_checkout.stderr)
        with open(os.path.join(self.work, "installer.exe"), "rb") as installed:
            self.assertEqual(installed.read(), self.read("out.exe"),
                             "the installed kit links the checkout's stub")

        # The installed writer, not the checkout's: the same cabinet pack made.
        cabinet = self.tool("cab", "-o", "setup.cab", "setup.exe")
        self.assertEqual(cabinet.returncode, 0, cabinet.stderr)

        signed = self.tool("sign", "installer.exe", "-o", "signed.exe",
                           "--sign-cert", "keys/cert.pem", "--sign-key", "keys/key.pem")
        self.assertEqual(signed.returncode, 0, signed.stderr)
        inspected = self.tool("inspect", "signed.exe", "--json")
        self.assertEqual(inspected.returncode, 0, inspected.stdout + inspected.stderr)
        record = json.loads(inspected.stdout)
        self.assertEqual(record["payload"]["form"], "full")
        self.assertEqual((record["signature"]["status"], record["signature"]["subject"]),
                         ("valid", "/CN=Installed Tools Test"))

    def test_help_and_version_from_anywhere(self):
        with open(os.path.join(tooltest.REPO, "res", "version.h")) as header:
            version = re.search(r'#define STUB_VERSION_TEXT "(.*)"', header.read()).group(1)
        for name in TOOLS:
            with self.subTest(name):
                called = os.path.join(self.prefix, "bin", f"tarvel-{name}")
                result = self.tool(name, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(f"usage: {called} "), result.stdout)
                result = self.tool(name, "--version")
                self.assertEqual((result.returncode, result.stdout), (0, f"{called} {version}\n"),
                                 result.stderr)


if __name__ == "__main__":
    tooltest.main(extra_arguments=["--build", "--cmake"])
