#!/usr/bin/env python3
"""Measures tools/pack's peak memory with large setup programs.

    python3 bench/setup_bench.py [--build DIR] [--setup-mib N] [--expanded-mib N]

Two packs, each with a small archive, generated into BUILD/bench/setup and
removed after:
  - --setup with a program of 400 MiB (a Windows program followed by random
    bytes), compressed at the default method (lzx:18; this takes most of
    the run);
  - --setup-cab with an MSZIP cabinet of a few MB whose one file, a Windows
    program followed by zeros, expands to 1 GiB.
Each row gives the wall time and the peak memory (the largest resident set
of pack and of every process it waited for, as pack_bench measures it),
and the target, at most 256 MiB, as met or missed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "tools"))
from pack_bench import measure, verdict  # noqa: E402
from tooltest import write_random_seven_zip  # noqa: E402

MIB = 1 << 20
MEMORY_LIMIT = 256 * MIB
PIECE = 8 * MIB


def program(path, stub, size, random):
    """The stub followed by random bytes or zeros (sparse), size bytes in all."""
    with open(stub, "rb") as source, open(path, "wb") as out:
        out.write(source.read())
        if random:
            while out.tell() < size:
                out.write(os.urandom(min(PIECE, size - out.tell())))
        out.truncate(size)
    return path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--setup-mib", type=int, default=400,
                        help="size of the --setup program (default: %(default)s)")
    parser.add_argument("--expanded-mib", type=int, default=1024,
                        help="size the --setup-cab cabinet expands to (default: %(default)s)")
    arguments = parser.parse_args(argv)
    build = os.path.abspath(arguments.build)
    stub = os.path.join(build, "stub.exe")
    if not os.path.exists(stub):
        raise SystemExit(f"no build at {build}: build the project first")
    env = dict(os.environ, TARVEL_CAB=os.path.join(build, "host", "bin", "tarvel-cab"))
    base = os.path.join(build, "bench")
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix="setup-", dir=base)
    rows = []
    try:
        archive = write_random_seven_zip(os.path.join(work, "product.7z"), MIB)
        pack = [sys.executable, os.path.join(REPO, "tools", "pack"), "--quiet",
                "--kit", os.path.join(build, "kit"), "-o", os.path.join(work, "installer.exe"),
                "--archive", archive]

        print(f"generating a {arguments.setup_mib} MiB setup program ...", file=sys.stderr)
        large = program(os.path.join(work, "setup.exe"), stub, arguments.setup_mib * MIB, True)
        rows.append((f"--setup, a {arguments.setup_mib} MiB program",
                     measure(pack + ["--setup", large], env)))
        os.unlink(large)

        print(f"generating a cabinet expanding to {arguments.expanded_mib} MiB ...",
              file=sys.stderr)
        folder = os.path.join(work, "cabinet")
        os.mkdir(folder)
        program(os.path.join(folder, "setup.exe"), stub, arguments.expanded_mib * MIB, False)
        cabinet = os.path.join(work, "setup.cab")
        subprocess.run(["gcab", "-c", "-z", cabinet, "setup.exe"], cwd=folder, check=True)
        shutil.rmtree(folder)
        rows.append((f"--setup-cab, {os.path.getsize(cabinet) / 1e6:.1f} MB expanding to "
                     f"{arguments.expanded_mib} MiB", measure(pack + ["--setup-cab", cabinet], env)))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    missed = 0
    for name, (seconds, peak) in rows:
        ok = peak <= MEMORY_LIMIT
        missed += not ok
        print(f"pack {name}: {seconds:.1f} s, peak memory {peak / MIB:.1f} MiB "
              f"(target <= {MEMORY_LIMIT // MIB} MiB): {verdict(ok)}")
    print(f"\n{missed} target(s) missed" if missed else "\nevery target met")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
