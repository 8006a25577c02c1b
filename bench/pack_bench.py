#!/usr/bin/env python3
"""Measures tools/pack and tools/inspect on large payloads against a copy.

    python3 bench/pack_bench.py [--build DIR] [--sizes MIB,...] [--rounds N]

For archives of 64 MiB, 512 MiB and 2 GiB of random bytes (the last is 2 GiB
less 1 MiB, the largest round size an image below the 2 GiB Windows maps
holds with the stub and its setup cabinet), generated into BUILD/bench/pack
and removed after, it runs in the same round: cp and sha256sum of the
archive; pack (--archive, --setup with the plain stub as the setup program);
pack with signing (a throw-away self-signed key); inspect of the unsigned
and of the signed installer; sha256sum of the installer. Each command's wall
time and peak memory (the largest resident set of the command and of every
process it waited for, from GNU time, else wait4) are printed, the medians of
--rounds rounds.

Targets, each printed as met or missed:
  - pack <= 2 x (cp + sha256sum of the archive) at 512 MiB and 2 GiB
  - inspect <= 1.5 x sha256sum of the installer at 512 MiB and 2 GiB
  - peak memory of pack and of inspect <= 128 MiB at every size, and its
    growth from 64 MiB to 2 GiB <= 1.2 x
The signed runs are held to the same targets; their time and memory include
osslsigncode's own passes over the image (signing and verifying), which
pack and inspect do not control.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "tools"))
from tooltest import write_random_seven_zip  # noqa: E402  (a 7z-shaped archive of random bytes)
TOOLS = os.path.join(REPO, "tools")

MIB = 1 << 20
DEFAULT_SIZES = (64, 512, 2047)
TIMED_SIZES = (512, 2047)   # the sizes the time targets hold at
PACK_RATIO = 2.0
INSPECT_RATIO = 1.5
MEMORY_LIMIT = 128 * MIB
MEMORY_GROWTH = 1.2


def make_key(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "30", "-subj", "/CN=Pack Bench"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


GNU_TIME = "/usr/bin/time"


def measure(command, env=None):
    """(seconds, peak bytes) of a command and everything it waited for.

    GNU time runs the command when it is installed: a child of this
    process starts with this process's own resident set as its peak, one
    of time's with time's few pages."""
    report = None
    if os.access(GNU_TIME, os.X_OK):
        handle, report = tempfile.mkstemp(prefix="pack-bench-time-")
        os.close(handle)
        command = [GNU_TIME, "-f", "%M", "-o", report] + command
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=env)
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stderr.close()
    peak = usage.ru_maxrss * 1024
    if report is not None:
        with open(report, encoding="ascii") as source:
            lines = source.read().split()
        os.unlink(report)
        peak = int(lines[-1]) * 1024 if lines and lines[-1].isdigit() else peak
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({process.returncode}):\n"
                         f"{stderr.decode(errors='replace')}")
    return elapsed, peak


def remove(*paths):
    for path in paths:
        if os.path.exists(path):
            os.unlink(path)


def one_round(work, archive, setup, key, env):
    cert, private_key = key
    installer, signed, copy = (os.path.join(work, name)
                               for name in ("installer.exe", "signed.exe", "copy.7z"))
    figures = {}
    figures["cp"] = measure(["cp", archive, copy])
    remove(copy)
    figures["sha256sum"] = measure(["sha256sum", archive])
    pack = [sys.executable, os.path.join(TOOLS, "pack"), "--kit",
            os.path.join(env["BUILD"], "kit"), "--archive", archive, "--setup", setup]
    figures["pack"] = measure(pack + ["-o", installer], env)
    figures["pack signed"] = measure(pack + ["-o", signed, "--sign-cert", cert,
                                             "--sign-key", private_key], env)
    inspect = [sys.executable, os.path.join(TOOLS, "inspect")]
    figures["inspect"] = measure(inspect + [installer], env)
    figures["inspect signed"] = measure(inspect + [signed], env)
    figures["sha256sum installer"] = measure(["sha256sum", installer])
    remove(installer, signed)
    return figures


def medians(rounds):
    return {name: (statistics.median(r[name][0] for r in rounds),
                   max(r[name][1] for r in rounds)) for name in rounds[0]}


def verdict(ok):
    return "met" if ok else "MISSED"


def report(results):
    names = list(next(iter(results.values())))
    print(f"{'':22}" + "".join(f"{size:>10} MiB      " for size in results))
    for name in names:
        cells = "".join(f"{results[size][name][0]:8.2f} s {results[size][name][1] / MIB:6.1f} MiB"
                        for size in results)
        print(f"{name:22}{cells}")
    print()
    missed = 0
    for size in results:
        r = results[size]
        if size in TIMED_SIZES:
            floor = r["cp"][0] + r["sha256sum"][0]
            for name in ("pack", "pack signed"):
                ratio = r[name][0] / floor
                ok = ratio <= PACK_RATIO
                missed += not ok
                print(f"{size} MiB: {name} / (cp + sha256sum) = {ratio:.2f} "
                      f"(target <= {PACK_RATIO}): {verdict(ok)}")
            for name in ("inspect", "inspect signed"):
                ratio = r[name][0] / r["sha256sum installer"][0]
                ok = ratio <= INSPECT_RATIO
                missed += not ok
                print(f"{size} MiB: {name} / sha256sum of the installer = {ratio:.2f} "
                      f"(target <= {INSPECT_RATIO}): {verdict(ok)}")
        for name in ("pack", "pack signed", "inspect", "inspect signed"):
            ok = r[name][1] <= MEMORY_LIMIT
            missed += not ok
            print(f"{size} MiB: {name} peak memory {r[name][1] / MIB:.1f} MiB "
                  f"(target <= {MEMORY_LIMIT // MIB} MiB): {verdict(ok)}")
    sizes = sorted(results)
    if len(sizes) > 1:
        for name in ("pack", "pack signed", "inspect", "inspect signed"):
            growth = results[sizes[-1]][name][1] / results[sizes[0]][name][1]
            ok = growth <= MEMORY_GROWTH
            missed += not ok
            print(f"{name} peak memory growth {sizes[0]} MiB -> {sizes[-1]} MiB: "
                  f"{growth:.2f}x (target <= {MEMORY_GROWTH}x): {verdict(ok)}")
    return missed


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--sizes", default=",".join(map(str, DEFAULT_SIZES)),
                        help="archive sizes in MiB (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=1)
    arguments = parser.parse_args(argv)
    build = os.path.abspath(arguments.build)
    setup = os.path.join(build, "stub.exe")
    if not os.path.exists(setup):
        raise SystemExit(f"no build at {build}: build the project first")
    env = dict(os.environ, BUILD=build,
               TARVEL_CAB=os.path.join(build, "host", "bin", "tarvel-cab"))
    base = os.path.join(build, "bench")
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pack-", dir=base)
    results = {}
    try:
        key = make_key(work)
        for size in (int(text) for text in arguments.sizes.split(",")):
            archive = os.path.join(work, f"archive_{size}.7z")
            print(f"generating {size} MiB of random bytes ...", file=sys.stderr)
            write_random_seven_zip(archive, size * MIB)
            rounds = [one_round(work, archive, setup, key, env) for _ in range(arguments.rounds)]
            results[size] = medians(rounds)
            remove(archive)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    missed = report(results)
    print(f"\n{missed} target(s) missed" if missed else "\nevery target met")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
