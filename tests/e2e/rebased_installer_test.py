#!/usr/bin/env python3
"""An installer packed by tools/pack, moved to another base the way Windows'
loader moves a DYNAMIC_BASE image (tests/tools/pe_rebase.py applies its own
base-relocation directory), runs a whole install under Wine at that base.

Wine loads an image at its preferred base and applies no relocations, so
without this no test runs relocated code; on Windows every installer runs
so. The rebased installer says the new base is its preferred one, Wine maps
it there (the stand-in setup records where its parent's image lies), and
the install goes as it does at the linked base: exit 0, setup given the
whole archive, the success marker written, nothing left. The same image
with ImageBase changed and no relocation applied must not get that far,
which shows that the stub's code depends on the relocations applied.

    rebased_installer_test.py --build BUILD_DIR
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(REPO, "tests", "faults"), os.path.join(REPO, "tests", "tools")]

from faultlib import Build, Failure, check, fnv1a64, listing, remove_tree, windows_path  # noqa: E402
import pe_rebase  # noqa: E402
from tooltest import write_random_seven_zip  # noqa: E402

CASE = "rebased-installer"
ARCHIVE_SIZE = 256 << 10
# As Windows places a high-entropy 64-bit program: on a 64 KiB boundary,
# above 4 GiB, far from the linked base (0x140000000).
NEW_BASE = 0x7FF6_3B2A_0000
SUCCESS_MARKER = 0x20000


def read_record(path):
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as source:
        return dict(line.split("=", 1) for line in source.read().splitlines() if "=" in line)


def place(build, name, image):
    """The image as installer.exe in an application folder of its own, with
    a temp folder and a record path for its run."""
    app = os.path.join(build.work, name)
    temp = os.path.join(build.work, name + "-temp")
    os.makedirs(app)
    os.makedirs(temp)
    installer = os.path.join(app, "installer.exe")
    with open(installer, "wb") as out:
        out.write(image)
    return installer, temp, os.path.join(build.work, name + "-record.txt")


def run_installer(build, installer, temp, record):
    os.environ["STAND_IN_RECORD"] = windows_path(record)
    os.environ["STAND_IN_PARENT_BASE"] = "1"
    (child,) = build.run_stub(installer, [], temp, timeout_ms=60000)
    return child, read_record(record)


def run(build):
    work = build.work
    archive = os.path.join(work, "product.7z")
    write_random_seven_zip(archive, ARCHIVE_SIZE)
    with open(archive, "rb") as source:
        archive_hash = f"{fnv1a64(source.read()):016x}"
    packed_path = os.path.join(work, "packed.exe")
    packed = subprocess.run(
        [sys.executable, os.path.join(REPO, "tools", "pack"), "--quiet", "--kit", build.kit,
         "-o", packed_path, "--archive", archive,
         "--setup", os.path.join(build.bin, "stand_in_setup.exe")],
        env=dict(os.environ, TARVEL_CAB=os.path.join(build.dir, "host", "bin", "tarvel-cab")),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(packed.returncode == 0, "packing failed: " + packed.stdout)
    with open(packed_path, "rb") as source:
        image = source.read()
    check(abs(NEW_BASE - pe_rebase.image_base(image)) > 1 << 40,
          f"the linked base {pe_rebase.image_base(image):#x} is not far from {NEW_BASE:#x}")
    try:
        rebased = pe_rebase.rebase(image, NEW_BASE)
        unrelocated = pe_rebase.rebase(image, NEW_BASE, apply_relocations=False)
    except pe_rebase.RebaseError as error:
        raise Failure(f"the packed installer cannot be rebased as Windows' loader would: "
                      f"{error}") from None
    check(pe_rebase.image_base(rebased) == NEW_BASE, "ImageBase was not changed")

    installer, temp, record_path = place(build, "rebased", rebased)
    build.reg_reset()
    child, record = run_installer(build, installer, temp, record_path)
    check(child.get("exit") == 0, f"the rebased installer's run ended with {child}, "
                                  f"setup recorded {record}")
    check(record.get("parent_image_base") == f"{NEW_BASE:#x}",
          f"Wine loaded the installer at {record.get('parent_image_base')}, not {NEW_BASE:#x}")
    check(record.get("archive_check") == "ok", f"setup's archive check: {record}")
    check(record.get("archive_size") == str(ARCHIVE_SIZE) and
          record.get("archive_hash") == archive_hash,
          f"setup saw {record.get('archive_size')} bytes, hash {record.get('archive_hash')}; "
          f"the archive has {ARCHIVE_SIZE}, hash {archive_hash}")
    check(listing(os.path.dirname(installer)) == ["installer.exe"],
          f"left beside the installer: {listing(os.path.dirname(installer))}")
    check(listing(temp) == [], f"left in the temp directory: {listing(temp)}")
    values = build.reg_values()
    check(values.get("InstallerExtraCode1") == SUCCESS_MARKER, f"registry holds {values}")

    installer, temp, record_path = place(build, "unrelocated", unrelocated)
    child, record = run_installer(build, installer, temp, record_path)
    check(child.get("exit") not in (0, None),
          f"the installer moved without its relocations applied ran to {child}: the test "
          "no longer shows that relocated code runs")
    build.reg_delete()
    print(f"rebased from {pe_rebase.image_base(image):#x} to {NEW_BASE:#x} "
          f"({len(pe_rebase.relocations(image))} relocations): installed, exit 0; "
          f"unrelocated: exit {child.get('exit', 0):#x}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    arguments = parser.parse_args(argv)
    build = Build(arguments.build, CASE)
    try:
        run(build)
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    remove_tree(build.work)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
