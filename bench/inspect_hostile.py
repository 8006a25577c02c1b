#!/usr/bin/env python3
"""Runs tools/inspect on every hostile image shape, the large ones at full
size, and prints each one's wall time and peak memory, then the worst.

    python3 bench/inspect_hostile.py [--rounds N] [--dir DIR]

The shapes are the tests' (tests/tools/hostile_images.py): a resource tree
of three levels of 300 entries, NumberOfRvaAndSizes = 0xFFFFFFFF on a 1.5 GB
installer, a 7z index claiming a 1.5 GB archive, a setup cabinet of 1.5 GB
of zeros claiming a 1 GiB file, 10 MiB of import descriptors naming one
unterminated 10 MiB name, a manifest of 1 MiB repeating
"requestedExecutionLevel " with no ">", a 3.9 GB file, a stored setup
cabinet of 1.9 GB (neither copied nor tested: past the budget), a setup
cabinet of 65,535 folders, and every smaller shape.
The large images are sparse files, so they cost no disk. Peak memory is the
largest resident set of inspect and of every process it waited for (wait4).
Each image is read once before inspect runs on it, so the times are
inspect's own work, not the disk's; the time of that first read is printed
beside them.

Targets, each printed as met or missed: every run ends within 5 s beyond
reading the file once and under 64 MiB, and none says ready (exit 0).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "tools"))
import hostile_images  # noqa: E402

INSPECT = os.path.join(REPO, "tools", "inspect")
TIME_LIMIT = 5.0
MEMORY_LIMIT = 64 << 20


def run_once(path):
    """(wall seconds, peak resident bytes, exit status) of one inspect."""
    start = time.monotonic()
    process = subprocess.Popen([sys.executable, INSPECT, path, "--json"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_maxrss * 1024, process.returncode


def make_image(name, scale, path):
    """Writes the shape in a process of its own, so that this one stays
    small: a child's peak memory counts what it shared with its parent."""
    subprocess.run([sys.executable, "-c",
                    "import sys; sys.path.insert(0, sys.argv[1]); import hostile_images; "
                    "hostile_images.shape(sys.argv[2], int(sys.argv[3])).write(sys.argv[4])",
                    os.path.dirname(hostile_images.__file__), name, str(scale), path],
                   check=True)
    return path


def warm_up(path):
    """Reads the file once, as sha256sum would, so that the runs measure
    inspect's own work rather than the disk (a file fresh from pack is in
    the page cache too); gives the seconds that read took."""
    start = time.monotonic()
    buffer = memoryview(bytearray(8 << 20))
    with open(path, "rb", buffering=0) as source:
        while source.readinto(buffer):
            pass
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="where the images are written (default: TMPDIR)")
    arguments = parser.parse_args()
    worst_time = worst_memory = 0
    ready = []
    with tempfile.TemporaryDirectory(prefix="inspect-hostile-", dir=arguments.dir) as scratch:
        for name in {**hostile_images.SHAPES, **hostile_images.ROUND}:
            scale = hostile_images.FULL_SIZE.get(name, 1)
            path = make_image(name, scale, os.path.join(scratch, "hostile.exe"))
            size = os.path.getsize(path)
            cold = warm_up(path)
            # Reading it once more (holes are never cached) is what the
            # budget leaves out: inspect reads the whole file for its hash.
            reread = warm_up(path)
            runs = [run_once(path) for _ in range(arguments.rounds)]
            seconds = max(run[0] for run in runs) - reread
            memory = max(run[1] for run in runs)
            statuses = sorted({run[2] for run in runs})
            if 0 in statuses:
                ready.append(name)
            worst_time, worst_memory = max(worst_time, seconds), max(worst_memory, memory)
            print(f"{name}: {size:,} bytes, {seconds:.2f} s, {memory / (1 << 20):.1f} MiB, "
                  f"exit {'/'.join(map(str, statuses))} (beyond reading it once, "
                  f"{reread:.2f} s; reading it cold: {cold:.2f} s)",
                  flush=True)
            os.unlink(path)
    print(f"worst time: {worst_time:.2f} s (target {TIME_LIMIT:.0f} s): "
          f"{'met' if worst_time <= TIME_LIMIT else 'missed'}")
    print(f"peak memory: {worst_memory / (1 << 20):.1f} MiB (target "
          f"{MEMORY_LIMIT >> 20} MiB): {'met' if worst_memory <= MEMORY_LIMIT else 'missed'}")
    print(f"never ready: {'met' if not ready else 'missed: ' + ', '.join(ready)}")
    return 0 if worst_time <= TIME_LIMIT and worst_memory <= MEMORY_LIMIT and not ready else 1


if __name__ == "__main__":
    sys.exit(main())
