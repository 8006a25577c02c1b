#!/usr/bin/env python3
"""Faults the stub survives, run under Wine from the Linux side.

    faults.py --build BUILD_DIR CASE

Each case packs real stubs with tools/pack, runs them through the Windows
runner (own TMP/TEMP, full exit codes) and checks the outcome, that nothing
is left half-written and that nothing of another run is lost. Exit status 0
is a pass, 77 a skip (with the reason printed), anything else a failure.
"""
import argparse
import concurrent.futures
import ntpath
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from faultlib import (SKIP, WINE_RUN, Build, CannotMount, Failure, check, fill_to, fnv1a64,  # noqa: E402
                      free_bytes, is_root,
                      listing, long_directory, make_archive, pages, remove_tree, tmpfs_drive,
                      windows_path)

ERROR_DISK_FULL = 112
DELAY_LOAD_MODULE_NOT_FOUND = 0xC06D007E


def packed_stub(build, directory, archive_bytes=1 << 20, name="stub.exe"):
    """A stub with an archive of archive_bytes and the fault setup program;
    archives and the cabinet are made once per case."""
    os.makedirs(directory, exist_ok=True)
    archive = os.path.join(build.work, f"archive_{archive_bytes}.7z")
    if not os.path.exists(archive):
        make_archive(archive, archive_bytes)
    cabinet = os.path.join(build.work, "SETUP.EX_")
    if not os.path.exists(cabinet):
        build.setup_cabinet(cabinet)
    stub = os.path.join(directory, name)
    build.pack(stub, archive, cabinet)
    return stub, archive, cabinet


def setup_args(markers, reference=None, hold_ms=None, self_sum=None):
    """Arguments for the stub that it forwards to the fault setup program."""
    args = [f'--marker="{windows_path(markers)}"']
    if reference:
        args.append(f'--reference="{windows_path(reference)}"')
    if hold_ms:
        args.append(f"--hold-ms={hold_ms}")
    if self_sum:
        args.append(f"--self-sum={self_sum}")
    return args


def started(markers):
    return [name for name in listing(markers) if name.startswith("started-")]


def fresh_dir(path):
    if os.path.exists(path):
        remove_tree(path)
    os.makedirs(path)
    return path


# ----------------------------------------------------------------------------


def case_disk_full(build):
    """The work directory on a tiny drive: the archive write fails (112, extra
    112), then the archive fits and the expansion of setup fails (115)."""
    if not is_root():
        print("SKIP: mounting a small tmpfs needs root")
        return SKIP
    archive_bytes = 3 << 20  # under one write chunk: a short write is the last one
    stub, archive, cabinet = packed_stub(build, os.path.join(build.work, "images"), archive_bytes)
    temp = fresh_dir(os.path.join(build.work, "tmp"))
    markers = fresh_dir(os.path.join(build.work, "markers"))
    mount = os.path.join(build.work, "disk")
    size = pages(os.path.getsize(stub)) + pages(os.path.getsize(archive)) + (4 << 20)
    try:
        return disk_full_phases(build, stub, archive, cabinet, temp, markers, mount, size)
    except CannotMount as reason:
        print(f"SKIP: cannot mount a small tmpfs here: {reason}")
        return SKIP


def disk_full_phases(build, stub, archive, cabinet, temp, markers, mount, size):
    setup_bytes = os.path.getsize(build.setup)
    with tmpfs_drive(build, mount, size) as drive:
        shutil.copyfile(stub, os.path.join(mount, "stub.exe"))
        filler = os.path.join(mount, "filler")
        archive_size = os.path.getsize(archive)
        cabinet_size = os.path.getsize(cabinet)
        phases = [
            ("archive write", archive_size // 2, 112, ERROR_DISK_FULL),
            # The archive and the cabinet fit; setup.exe (hundreds of KiB) does not.
            ("setup expansion", pages(archive_size) + pages(cabinet_size) + 16384, 115, 0),
        ]
        check(setup_bytes > 16384 * 4, "the setup program is too small for this test")
        for what, leave_free, code, extra in phases:
            build.reg_reset()
            fill_to(filler, mount, leave_free)
            (child,) = build.run_stub(f"{drive}\\stub.exe", setup_args(markers), temp)
            check(child.get("exit") == code,
                  f"{what}: exit {child} where {code} was expected")
            check(listing(mount) == ["filler", "stub.exe"],
                  f"{what}: the drive holds {listing(mount)} after the run")
            check(listing(temp) == [], f"{what}: the temp directory holds {listing(temp)}")
            check(started(markers) == [], f"{what}: setup was started")
            values = build.reg_values()
            for name, wanted in (("InstallerResult", 1), ("InstallerError", code),
                                 ("InstallerExtraCode1", extra)):
                check(values.get(name) == wanted,
                      f"{what}: {name} is {values.get(name)}, expected {wanted} ({values})")
            print(f"{what}: exit {code}, extra {extra} recorded, nothing left "
                  f"({free_bytes(mount)} bytes free after)")
    build.reg_delete()
    return 0


def case_cabinet_unavailable(build):
    """cabinet.dll disabled for the process tree: 115 and nothing left."""
    stub, _, _ = packed_stub(build, os.path.join(build.work, "images"))
    temp = fresh_dir(os.path.join(build.work, "tmp"))
    markers = fresh_dir(os.path.join(build.work, "markers"))
    build.reg_reset()
    (child,) = build.run_stub(stub, setup_args(markers), temp, overrides="cabinet=d")
    check(child.get("exit") == 115, f"exit {child}, expected 115")
    check(listing(os.path.dirname(stub)) == ["stub.exe"],
          f"left beside the stub: {listing(os.path.dirname(stub))}")
    check(listing(temp) == [] and started(markers) == [], "files left or setup started")
    values = build.reg_values()
    check(values.get("InstallerError") == 115 and values.get("InstallerExtraCode1") == 0,
          f"registry holds {values}")
    build.reg_delete()
    print("cabinet.dll disabled: exit 115, recorded, nothing left")
    return 0


def case_advapi32_unavailable(build):
    """ADVAPI32 disabled: the first call ends the process with the delay-load
    exception, before anything is written."""
    stub, _, _ = packed_stub(build, os.path.join(build.work, "images"))
    temp = fresh_dir(os.path.join(build.work, "tmp"))
    markers = fresh_dir(os.path.join(build.work, "markers"))
    build.reg_reset({"ap": "stable"})
    (child,) = build.run_stub(stub, setup_args(markers), temp, overrides="advapi32=d")
    check(child.get("exit") == DELAY_LOAD_MODULE_NOT_FOUND,
          f"exit {child}, expected 0x{DELAY_LOAD_MODULE_NOT_FOUND:08X}")
    check(listing(os.path.dirname(stub)) == ["stub.exe"],
          f"left beside the stub: {listing(os.path.dirname(stub))}")
    check(listing(temp) == [] and started(markers) == [], "files left or setup started")
    values = build.reg_values()
    check(values == {"ap": "stable"}, f"registry changed: {values}")
    build.reg_delete()
    print(f"ADVAPI32 disabled: exit 0x{child['exit']:08X}, nothing written")
    return 0


def concurrent_rounds(build, directory, name, rounds):
    stub, archive, _ = packed_stub(build, directory, 2 << 20, name=name)
    for round_index in range(rounds):
        temp = fresh_dir(os.path.join(build.work, "tmp"))
        markers = fresh_dir(os.path.join(build.work, "markers"))
        children = build.run_stub(stub, setup_args(markers, archive, hold_ms=400), temp,
                                  count=32)
        bad = [(i, c) for i, c in enumerate(children) if c.get("exit") != 0]
        check(not bad, f"round {round_index + 1}: runs failed: {bad} "
              "(201 archive missing, 202 differs, 205 lost while setup ran)")
        seen = set()
        for marker in started(markers):
            with open(os.path.join(markers, marker), "rb") as source:
                seen.add(source.read().decode("utf-16-le"))
        check(len(seen) == 32, f"round {round_index + 1}: {len(seen)} distinct archives seen")
        check(listing(directory) == [name], f"left beside the stub: {listing(directory)}")
        check(listing(temp) == [], f"left in the temp directory: {listing(temp)}")
        times = sorted(c["ms"] for c in children)
        print(f"round {round_index + 1}: 32 runs, all exit 0, 32 distinct complete archives; "
              f"{times[0]:.0f}-{times[-1]:.0f} ms")
    return {ntpath.dirname(ntpath.dirname(path)) for path in seen}


def case_concurrent_runs(build):
    """32 runs at once beside the stub, then 32 at once that fall back to the
    one temp directory, where every run's purge meets the others' live work
    directories."""
    build.reg_delete()
    beside = os.path.join(build.work, "beside")
    parents = concurrent_rounds(build, beside, "stub.exe", rounds=1)
    check(all(p.startswith(windows_path(beside)) for p in parents),
          f"work directories not beside the stub: {parents}")
    # A folder whose path leaves no room for a work directory's name.
    far = long_directory(os.path.join(build.work, "far"), 248)
    parents = concurrent_rounds(build, far, "s.exe", rounds=3)
    temp = windows_path(os.path.join(build.work, "tmp"))
    check(all(p.startswith(temp) for p in parents),
          f"work directories not in the temp directory: {parents}")
    return 0


def find_linux_pid(marker_text):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as source:
                cmdline = source.read().decode("utf-8", "replace")
        except OSError:
            continue
        if marker_text in cmdline and "fault_runner" not in cmdline:
            return int(entry)
    return None


def catch_mid_write(temp, archive_size, stub_name, runner):
    """Watches the temp directory until the stub's archive is partly written,
    then stops and kills the stub's Wine process. Returns (work directory,
    bytes written) or None when the moment was missed."""
    pid = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and runner.poll() is None:
        if pid is None:
            pid = find_linux_pid(stub_name)
            continue
        for entry in os.listdir(temp):
            try:
                size = os.path.getsize(os.path.join(temp, entry, "TARVEL.PACKED.7Z"))
            except OSError:
                continue
            if size == 0:
                continue
            os.kill(pid, signal.SIGSTOP)
            size = os.path.getsize(os.path.join(temp, entry, "TARVEL.PACKED.7Z"))
            if size < archive_size:
                os.kill(pid, signal.SIGKILL)
                return entry, size
            os.kill(pid, signal.SIGCONT)
            return None
    return None


def case_killed_run(build):
    """A run killed while it writes its archive leaves its work directory in
    the temp directory; the next run's purge removes it."""
    far = long_directory(os.path.join(build.work, "far"), 248)
    stub_name = "kill_me.exe"
    stub, archive, _ = packed_stub(build, far, 64 << 20, name=stub_name)
    archive_size = os.path.getsize(archive)
    temp = fresh_dir(os.path.join(build.work, "tmp"))
    markers = fresh_dir(os.path.join(build.work, "markers"))
    caught = None
    for _ in range(8):
        runner = subprocess.Popen(
            [WINE_RUN, build.runner, "--env", "TMP=" + windows_path(temp),
             "--env", "TEMP=" + windows_path(temp), "--", windows_path(stub),
             *setup_args(markers)],
            env=build.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        caught = catch_mid_write(temp, archive_size, stub_name, runner)
        runner.communicate(timeout=120)
        if caught:
            break
        # Missed the moment: that run finished; clear up and try again.
        fresh_dir(temp)
        fresh_dir(markers)
    check(caught is not None, "never caught a run in the middle of writing its archive")
    entry, size = caught
    check(listing(temp) == [entry], f"temp directory after the kill: {listing(temp)}")
    print(f"killed with {size} of {archive_size} archive bytes written in {entry}")
    (child,) = build.run_stub(stub, ["--cleanup"], temp)
    check(child.get("exit") == 0, f"cleanup run: {child}")
    check(listing(temp) == [], f"the purge left {listing(temp)}")
    check(started(markers) == [], "setup was started by the killed run")
    print("the next run's purge removed the killed run's work directory")
    return 0


# ----------------------------------------------------------------------------
# Hostile cabinets


def cabinet_layout(data):
    check(data[:4] == b"MSCF", "not a cabinet")
    cb_cabinet, = struct.unpack_from("<I", data, 8)
    coff_files, = struct.unpack_from("<I", data, 16)
    folders, files, flags = struct.unpack_from("<HHH", data, 26)
    check(flags == 0 and folders == 1 and files == 1, "expected one folder, one file, no flags")
    folder = 36
    coff_cab_start, data_blocks, compression = struct.unpack_from("<IHH", data, folder)
    blocks = []
    at = coff_cab_start
    for _ in range(data_blocks):
        cb_data, cb_uncomp = struct.unpack_from("<HH", data, at + 4)
        blocks.append((at, cb_data, cb_uncomp))
        at += 8 + cb_data
    return dict(size=cb_cabinet, coff_files=coff_files, folder=folder,
                coff_cab_start=coff_cab_start, blocks=blocks)


def hostile_variants(cabinet):
    """(description, bytes) pairs derived from one good cabinet."""
    layout = cabinet_layout(cabinet)
    blocks = layout["blocks"]
    variants = []

    def put(description, offset, fmt, value):
        data = bytearray(cabinet)
        struct.pack_into(fmt, data, offset, value)
        variants.append((description, bytes(data)))

    def flip(description, offset):
        data = bytearray(cabinet)
        data[offset] ^= 0xFF
        variants.append((description, bytes(data)))

    # Cut off at many offsets, every structure boundary among them.
    cuts = {0, 1, 4, 8, 26, 35, 36, 40, 44, layout["coff_files"], layout["coff_files"] + 16,
            layout["coff_cab_start"], layout["coff_cab_start"] + 4, layout["coff_cab_start"] + 8,
            len(cabinet) - 1}
    for at, cb_data, _ in blocks:
        cuts.update({at, at + 8, at + 8 + cb_data // 2, at + 8 + cb_data - 1})
    cuts.update(range(0, len(cabinet), max(1, len(cabinet) // 24)))
    for cut in sorted(c for c in cuts if 0 <= c < len(cabinet)):
        variants.append((f"truncated at {cut}", cabinet[:cut]))

    for offset in range(0, 36):
        flip(f"header byte {offset} flipped", offset)
    for offset in range(layout["folder"], layout["folder"] + 8):
        flip(f"folder byte {offset} flipped", offset)
    for offset in range(layout["coff_files"], layout["coff_files"] + 16):
        flip(f"file entry byte {offset} flipped", offset)
    for index in sorted({0, 1, len(blocks) // 2, len(blocks) - 1}):
        at, cb_data, _ = blocks[index]
        flip(f"data block {index} checksum flipped", at)
        flip(f"data block {index} size flipped", at + 4)
        flip(f"data block {index} uncompressed size flipped", at + 6)
        flip(f"data block {index} first data byte flipped", at + 8)
        flip(f"data block {index} middle data byte flipped", at + 8 + cb_data // 2)
        flip(f"data block {index} last data byte flipped", at + 8 + cb_data - 1)
        put(f"data block {index} uncompressed size 0", at + 6, "<H", 0)
        put(f"data block {index} uncompressed size 0x8000+1", at + 6, "<H", 0x8001)

    folder = layout["folder"]
    files = layout["coff_files"]
    for value in (0, 2, 0xFFFF):
        put(f"folder count {value}", 26, "<H", value)
        put(f"file count {value}", 28, "<H", value)
    for value in (0, len(blocks) - 1, len(blocks) + 1, 0xFFFF):
        put(f"data block count {value}", folder + 4, "<H", value)
    for value in (1, 2, 3, 0x100):
        put(f"compression type {value}", folder + 6, "<H", value)
    declared, = struct.unpack_from("<I", cabinet, files)
    for value in (0xFFFFFFFF, 0x7FFFFFFF, declared + 1, declared - 1, declared // 2, 0):
        put(f"declared file size {value}", files, "<I", value)
    for value in (1, declared, 0xFFFFFFF0):
        put(f"file offset in folder {value}", files + 4, "<I", value)
    for value in (1, 0xFFFD, 0xFFFE, 0xFFFF):
        put(f"file folder index {value:#x}", files + 8, "<H", value)
    put("cabinet size 0xFFFFFFFF", 8, "<I", 0xFFFFFFFF)
    put("files offset beyond the end", 16, "<I", len(cabinet) + 100)
    put("data offset beyond the end", folder, "<I", len(cabinet) + 100)
    data = bytearray(cabinet)
    for at, _, _ in blocks:
        struct.pack_into("<H", data, at + 6, 0xFFFF)
    variants.append(("every data block declares 0xFFFF bytes", bytes(data)))
    variants.append(("data blocks repeated", cabinet + cabinet[layout["coff_cab_start"]:]))
    return variants


def expectation(data, layout, setup_image):
    """What a sound stub may do with one damaged cabinet: install the file
    that the cabinet declares (checked by the setup program against the sum
    of exactly those bytes), or refuse with these exit codes."""
    if not data:
        # An empty resource is not written at all.
        return {"sum": None, "refusals": {116}}
    refusals = {115}
    content = setup_image
    files = layout["coff_files"]
    if len(data) >= files + 4 and data[16:20] == struct.pack("<I", files):
        declared, = struct.unpack_from("<I", data, files)
        if declared < len(setup_image):
            # A smaller declared size is a complete, shorter file: it may run
            # (padding cut off) or fail to start as a program (124).
            content = setup_image[:declared]
            refusals.add(124)
    return {"sum": prefix_sum(setup_image, len(content)), "refusals": refusals}


_prefix_sums = {}


def prefix_sum(image, length):
    if length not in _prefix_sums:
        _prefix_sums[length] = f"{fnv1a64(image[:length]):016X}"
    return _prefix_sums[length]


def case_hostile_cabinets(build):
    """Damaged cabinets never crash or hang the stub; whenever the library does
    not complete the file, setup is not started and no setup.exe is left."""
    good = build.setup_cabinet(os.path.join(build.work, "SETUP.EX_"))
    with open(good, "rb") as source:
        cabinet = source.read()
    variants = hostile_variants(cabinet)
    archive = make_archive(os.path.join(build.work, "archive.7z"), 64 << 10)
    temp = fresh_dir(os.path.join(build.work, "tmp"))
    build.reg_delete()

    def prepare(index):
        directory = os.path.join(build.work, f"v{index:03d}")
        os.makedirs(os.path.join(directory, "m"))
        cab_path = os.path.join(directory, "cabinet.bin")
        with open(cab_path, "wb") as sink:
            sink.write(variants[index][1])
        os.makedirs(os.path.join(directory, "image"))
        build.pack(os.path.join(directory, "image", "stub.exe"), archive, cab_path)
        os.unlink(cab_path)
        return directory

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        directories = list(pool.map(prepare, range(len(variants))))
    with open(build.setup, "rb") as source:
        setup_image = source.read()
    layout = cabinet_layout(cabinet)
    batch = os.path.join(build.work, "batch.txt")
    expectations = []
    with open(batch, "w", encoding="utf-8") as sink:
        for (_, data), directory in zip(variants, directories):
            expected = expectation(data, layout, setup_image)
            expectations.append(expected)
            stub = os.path.join(directory, "image", "stub.exe")
            args = setup_args(os.path.join(directory, "m"), self_sum=expected["sum"])
            sink.write(f'"{windows_path(stub)}" {" ".join(args)}\n')
    children = build.run_children(["--timeout", "30000", "--batch", batch], temp)
    check(len(children) == len(variants), f"{len(children)} results for {len(variants)} cabinets")

    failures = []
    outcomes = {}
    for (description, _), directory, child, expected in zip(variants, directories, children,
                                                             expectations):
        code = child.get("exit")
        left = listing(os.path.join(directory, "image"))
        ran = started(os.path.join(directory, "m"))
        if code == 0 and ran and left == ["stub.exe"]:
            outcome = "installed"
        elif code in expected["refusals"] and not ran and left == ["stub.exe"]:
            outcome = f"refused with {code}"
        else:
            shown = f"exit 0x{code:08X}" if code is not None else str(child)
            failures.append(f"{description}: {shown}, setup started {len(ran)}, left {left}")
            continue
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    check(listing(temp) == [], f"left in the temp directory: {listing(temp)}")
    print(f"{len(variants)} damaged cabinets: " +
          ", ".join(f"{count} {outcome}" for outcome, count in sorted(outcomes.items())))
    check(not failures, "\n  ".join(["damaged cabinets mishandled:"] + failures))
    return 0


# ----------------------------------------------------------------------------


def case_stale_purge(build):
    """1,000 stale work directories, some deep, both prefixes: the purge
    removes them all and nothing else."""
    stub, _, _ = packed_stub(build, os.path.join(build.work, "images"))
    temp = fresh_dir(os.path.join(build.work, "tmp"))
    outside = fresh_dir(os.path.join(build.work, "outside"))
    with open(os.path.join(outside, "keep.txt"), "w") as sink:
        sink.write("keep")
    for i in range(1000):
        prefix = "TV_" if i % 2 == 0 else "tarvel_"
        top = os.path.join(temp, f"{prefix}{i:05X}.tmp")
        os.makedirs(top)
        for name in ("TARVEL.PACKED.7Z", "setup.exe", ".config"):
            with open(os.path.join(top, name), "wb") as sink:
                sink.write(b"x" * 100)
        if i % 10 == 0:
            level = top
            for depth in range(20):
                level = os.path.join(level, f"d{depth:02d}")
                os.makedirs(level)
                with open(os.path.join(level, "f"), "wb") as sink:
                    sink.write(b"y")
    # What must stay: a file with the prefix, another directory, and a link
    # with the prefix that points outside.
    with open(os.path.join(temp, "TV_file.tmp"), "w") as sink:
        sink.write("file")
    os.makedirs(os.path.join(temp, "other", "inner"))
    os.symlink(outside, os.path.join(temp, "TV_link.tmp"))
    (child,) = build.run_stub(stub, ["--cleanup"], temp)
    check(child.get("exit") == 0, f"cleanup run: {child}")
    check(listing(temp) == ["TV_file.tmp", "TV_link.tmp", "other"],
          f"after the purge the temp directory holds {listing(temp)[:10]}...")
    check(listing(outside) == ["keep.txt"] and os.path.isdir(os.path.join(temp, "other", "inner")),
          "the purge deleted something it must not")
    print(f"1000 stale directories removed in {child['ms']:.0f} ms (whole run); "
          "files, other directories and links left alone")
    return 0


CASES = {
    "disk_full": case_disk_full,
    "cabinet_unavailable": case_cabinet_unavailable,
    "advapi32_unavailable": case_advapi32_unavailable,
    "concurrent_runs": case_concurrent_runs,
    "killed_run": case_killed_run,
    "hostile_cabinets": case_hostile_cabinets,
    "stale_purge": case_stale_purge,
}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    arguments = parser.parse_args(argv)
    build = Build(arguments.build, arguments.case)
    try:
        status = CASES[arguments.case](build)
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    if status == 0:
        remove_tree(build.work)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
