#!/usr/bin/env python3
"""The largest installer: an archive of 2 GiB less 1 MiB (the largest round
size that fits, with the stub and its setup cabinet, in an image below the
2 GiB Windows maps), packed by tools/pack with the stand-in setup program,
run under Wine the way an updater runs it. The stub writes the archive out
and setup reads it: its size and hash, taken by setup from the stub's copy,
are those of the archive itself (taken by the same program from the
original), and the run exits with 0 leaving nothing behind.

    large_installer_test.py --build BUILD_DIR

Everything is made in BUILD_DIR/large-installer-work and removed after a
pass (about 6 GiB of disk while it runs).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(REPO, "tests", "faults"), os.path.join(REPO, "tests", "tools")]

from faultlib import (Build, Failure, check, listing, remove_tree,  # noqa: E402
                      windows_path)
from tooltest import write_random_seven_zip  # noqa: E402

MIB = 1 << 20
ARCHIVE_SIZE = 2047 * MIB
CASE = "large-installer"


def read_record(path):
    with open(path, encoding="utf-8") as source:
        return dict(line.split("=", 1) for line in source.read().splitlines() if "=" in line)


def run(build):
    work = build.work
    archive = os.path.join(work, "product.7z")
    write_random_seven_zip(archive, ARCHIVE_SIZE)
    setup = os.path.join(build.bin, "stand_in_setup.exe")

    app = os.path.join(work, "app")
    os.makedirs(app)
    installer = os.path.join(app, "installer.exe")
    packed = subprocess.run(
        [sys.executable, os.path.join(REPO, "tools", "pack"), "--kit", build.kit,
         "-o", installer, "--archive", archive, "--setup", setup],
        env=dict(os.environ, TARVEL_CAB=os.path.join(build.dir, "host", "bin", "tarvel-cab")),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(packed.returncode == 0, "packing failed: " + packed.stdout)
    check(os.path.getsize(installer) > ARCHIVE_SIZE, "the installer is smaller than its archive")

    # What the setup program reads from the original archive.
    reference = os.path.join(work, "reference.txt")
    os.environ["STAND_IN_RECORD"] = windows_path(reference)
    build.wine(setup, f"--install-archive={windows_path(archive)}")
    expected = read_record(reference)
    check(expected.get("archive_size") == str(ARCHIVE_SIZE),
          f"setup read {expected.get('archive_size')} bytes of the original archive")

    temp = os.path.join(work, "temp")
    os.makedirs(temp)
    record = os.path.join(work, "record.txt")
    os.environ["STAND_IN_RECORD"] = windows_path(record)
    build.reg_reset()
    (child,) = build.run_stub(installer, [], temp, timeout_ms=600000)
    check(child.get("exit") == 0, f"the installer's run ended with {child}")
    seen = read_record(record)
    check(seen.get("archive_check") == "ok", f"setup's archive check: {seen}")
    check(seen.get("archive_size") == expected["archive_size"],
          f"setup saw {seen.get('archive_size')} bytes of {ARCHIVE_SIZE}")
    check(seen.get("archive_hash") == expected["archive_hash"],
          f"setup saw hash {seen.get('archive_hash')}, the archive's is "
          f"{expected['archive_hash']}")
    check(listing(app) == ["installer.exe"], f"left beside the installer: {listing(app)}")
    check(listing(temp) == [], f"left in the temp directory: {listing(temp)}")
    values = build.reg_values()
    check(values.get("InstallerExtraCode1") == 0x20000, f"registry holds {values}")
    build.reg_delete()
    print(f"a {os.path.getsize(installer):,}-byte installer: setup saw all "
          f"{ARCHIVE_SIZE:,} bytes of the archive, hash {seen['archive_hash']}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    arguments = parser.parse_args(argv)
    build = Build(arguments.build, CASE)
    try:
        run(build)
    except Failure as failure:
        print(f"FAIL: {failure}")
        # The records stay for a look; the gigabytes go.
        for large in (os.path.join(build.work, "product.7z"),
                      os.path.join(build.work, "app", "installer.exe")):
            if os.path.exists(large):
                os.unlink(large)
        return 1
    remove_tree(build.work)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
