#!/usr/bin/env python3
"""Unpacks one Debian version of osslsigncode into a folder of the build
tree, for the signing tests to run against besides the machine's own:

    unpack_osslsigncode.py FOLDER VERSION      (e.g. build/osslsigncode-2.5 2.5-4)

The package is fetched with `apt-get download` and unpacked with `dpkg -x`;
nothing is installed. When the archive cannot be reached the reason is
written to FOLDER/unavailable.txt and this exits 0, so that the tests that
need this version report themselves as skipped with that reason (a set-up
that failed would not say why its tests did not run).
"""
import os
import shutil
import subprocess
import sys
import tempfile

BINARY = os.path.join("usr", "bin", "osslsigncode")
UNAVAILABLE = "unavailable.txt"
# apt-get download waits for the network; a mirror that never answers must
# not hold the test run.
DOWNLOAD_SECONDS = 180


def unpacked_version(folder):
    binary = os.path.join(folder, BINARY)
    if not os.access(binary, os.X_OK):
        return None
    printed = subprocess.run([binary, "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
    return printed.split(",")[0].split()[-1] if printed.startswith("osslsigncode ") else None


def unpack(folder, version):
    """None, or why the package could not be had."""
    parent = os.path.dirname(os.path.abspath(folder))
    os.makedirs(parent, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="osslsigncode-download-", dir=parent) as work:
        try:
            fetched = subprocess.run(["apt-get", "download", f"osslsigncode={version}"],
                                     cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, timeout=DOWNLOAD_SECONDS)
        except FileNotFoundError:
            return "apt-get is not installed"
        except subprocess.TimeoutExpired:
            return f"apt-get download gave no package within {DOWNLOAD_SECONDS} s"
        packages = [name for name in os.listdir(work) if name.endswith(".deb")]
        if fetched.returncode != 0 or len(packages) != 1:
            lines = [line for line in fetched.stdout.splitlines() if line.startswith("E:")]
            return "apt-get download failed: " + ("; ".join(lines) or fetched.stdout.strip())
        unpacked = os.path.join(work, "root")
        subprocess.run(["dpkg", "-x", os.path.join(work, packages[0]), unpacked], check=True)
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(unpacked, folder)
    return None


def main(folder, version):
    wanted = version.split("-")[0]
    if unpacked_version(folder) == wanted:
        return 0
    reason = unpack(folder, version)
    if reason is None and unpacked_version(folder) != wanted:
        reason = f"the unpacked package holds no runnable osslsigncode {wanted}"
    if reason is not None:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, UNAVAILABLE), "w") as out:
            out.write(f"osslsigncode {version} from Debian's archive: {reason}\n")
        print(f"osslsigncode {wanted} is not available: {reason}")
        return 0
    print(f"osslsigncode {wanted} unpacked into {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
