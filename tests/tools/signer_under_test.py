"""Runs a signing test file against one osslsigncode: the machine's own
(found on PATH), or with --osslsigncode FOLDER the one unpacked there by
unpack_osslsigncode.py, whose usr/bin then comes first on PATH for the test
and every tool it runs. When that version could not be unpacked the test
says why and exits with SKIPPED, which CTest reports as skipped.
"""
import argparse
import os
import shutil
import subprocess
import sys

import tooltest
from unpack_osslsigncode import BINARY, UNAVAILABLE

SKIPPED = 77


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--osslsigncode", metavar="FOLDER")
    known, rest = parser.parse_known_args()
    if known.osslsigncode is not None:
        binary = os.path.join(known.osslsigncode, BINARY)
        if not os.access(binary, os.X_OK):
            try:
                with open(os.path.join(known.osslsigncode, UNAVAILABLE)) as source:
                    reason = source.read().strip()
            except OSError:
                reason = f"{binary} is missing (the set-up test did not run)"
            print(f"SKIPPED: this osslsigncode is not available: {reason}")
            sys.exit(SKIPPED)
        os.environ["PATH"] = os.path.dirname(binary) + os.pathsep + os.environ["PATH"]
    tested = shutil.which("osslsigncode")
    if tested is not None:
        version = subprocess.run([tested, "--version"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True).stdout.splitlines()
        print(f"testing against {tested}: {version[0] if version else '?'}", flush=True)
    sys.argv[1:] = rest
    tooltest.main()
