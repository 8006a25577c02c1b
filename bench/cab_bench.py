#!/usr/bin/env python3
"""Measures the cabinet writer on real Windows programs.

    python3 bench/cab_bench.py [--build DIR] [--rounds N] [--wine-rounds N] [--no-wine] [FILE...]

For each file (default: the build's e2e_test.exe and four of Wine's DLLs, all
stripped with llvm-strip, 1.3 to 9.6 MB) it prints:

  sizes    our LZX stream at 2^18 and 2^21 (the data blocks' bytes, the
           cabinet's headers left out) and the whole cabinet; wimlib's LZX
           stream at the same windows (wimcapture --compress=LZX:100 with
           chunks of the window's size; the blob's compressed size less its
           chunk table); gcab's MSZIP cabinet; xz -9e
  speed    our writer at the default (lzx:18) and at lzx:21, MB/s of input
           per second of processor time (it runs on one core), the median of
           --rounds runs
  memory   the writer's peak resident memory at lzx:21

and then, under Wine, the stub's run time with the largest file as its setup
program, its cabinet made each way (gcab MSZIP, our lzx:18 and lzx:21,
and stored, for the run's fixed part): medians of --wine-rounds runs in
shuffled order.

Targets, each printed as met or missed:
  - lzx:18 no larger than wimlib at 2^18 on every file, lzx:21 no larger
    than wimlib at 2^21 (stream against stream)
  - at least 4 MB/s at the default setting
  - peak memory under 64 MiB at lzx:21
  - the stub's run with an LZX cabinet no slower than 1.2x its run with the
    MSZIP cabinet of the same file
"""
import argparse
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
import run as stub_bench  # noqa: E402  (its Wine runner)

WINE_DLLS = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
DEFAULT_DLLS = ("shell32.dll", "kernelbase.dll", "wined3d.dll", "msi.dll")
LLVM_STRIP = "/usr/lib/llvm-19/bin/llvm-strip"
WINDOWS = (18, 21)
DEFAULT_WINDOW = 18
FIXED_EPOCH = "315532800"  # 1980-01-01, so runs compare byte for byte

TARGET_SPEED = 4e6            # bytes of input per second of processor time
TARGET_MEMORY = 64 << 20      # bytes
TARGET_EXPANSION_RATIO = 1.2

CFHEADER_SIZE = 36
CFDATA_HEADER_SIZE = 8
WIM_CHUNK_ENTRY = 4           # chunk table entries of a resource under 4 GiB


class BenchError(Exception):
    pass


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise BenchError(f"{name} is needed (scripts/bootstrap.sh installs it)")
    return path


def run_quiet(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, **kwargs)
    if result.returncode != 0:
        raise BenchError(f"{' '.join(command)} failed:\n{result.stdout}")
    return result.stdout


# ----------------------------------------------------------------------------
# Inputs


def default_files(build_dir, work):
    sources = [os.path.join(build_dir, "bin", "e2e_test.exe")]
    sources += [os.path.join(WINE_DLLS, name) for name in DEFAULT_DLLS]
    files = []
    for source in sources:
        if not os.path.exists(source):
            raise BenchError(f"{source} is missing (build first, or name files)")
        stripped = os.path.join(work, os.path.basename(source))
        run_quiet([LLVM_STRIP, "--strip-all", "-o", stripped, source])
        files.append(stripped)
    return files


# ----------------------------------------------------------------------------
# Compressors


def stream_bytes(cabinet):
    """The data blocks' compressed bytes of a one-folder cabinet."""
    with open(cabinet, "rb") as source:
        data = source.read()
    first_block, blocks = struct.unpack_from("<IH", data, CFHEADER_SIZE)
    total, at = 0, first_block
    for _ in range(blocks):
        compressed = struct.unpack_from("<H", data, at + 4)[0]
        total += compressed
        at += CFDATA_HEADER_SIZE + compressed
    return total


def run_writer(cab, path, method, out):
    """Runs tarvel-cab; returns (processor seconds, peak resident bytes)."""
    environment = dict(os.environ, SOURCE_DATE_EPOCH=FIXED_EPOCH)
    process = subprocess.Popen([cab, "--quiet", "-o", out, "--method", method, path], env=environment,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    message = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if process.returncode != 0:
        raise BenchError(f"tarvel-cab --method {method} {path} failed: {message}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def wimlib_stream(path, window, work):
    staging = os.path.join(work, "wim-input")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    shutil.copy(path, staging)
    wim = os.path.join(work, "out.wim")
    if os.path.exists(wim):
        os.unlink(wim)
    chunk = 1 << window
    run_quiet([tool("wimcapture"), "--compress=LZX:100", f"--chunk-size={chunk}", staging, wim])
    listing = run_quiet([tool("wiminfo"), "--blobs", wim])
    size = os.path.getsize(path)
    found = re.search(rf"Uncompressed size\s*=\s*{size} bytes\s*\n\s*Compressed size\s*=\s*(\d+)",
                      listing)
    if not found:
        raise BenchError(f"wiminfo lists no blob of {size} bytes for {path}")
    chunks = -(-size // chunk)
    return int(found.group(1)) - WIM_CHUNK_ENTRY * (chunks - 1)


def gcab_mszip(path, work):
    """gcab's MSZIP cabinet of `path`, stored as setup.exe, in a folder of its own."""
    staging = os.path.join(work, "gcab")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    shutil.copy(path, os.path.join(staging, "setup.exe"))
    cabinet = os.path.join(staging, "setup.cab")
    run_quiet([tool("gcab"), "--create", "--zip", cabinet, "setup.exe"], cwd=staging)
    return cabinet


def xz_size(path):
    with open(path, "rb") as source:
        result = subprocess.run([tool("xz"), "-9e", "-c"], stdin=source, stdout=subprocess.PIPE,
                                check=True)
    return len(result.stdout)


def measure_file(cab, path, rounds, work):
    row = {"name": os.path.basename(path), "size": os.path.getsize(path)}
    for window in WINDOWS:
        out = os.path.join(work, f"ours{window}.cab")
        runs = [run_writer(cab, path, f"lzx:{window}", out) for _ in range(rounds)]
        row[f"cpu{window}"] = statistics.median(seconds for seconds, _ in runs)
        row[f"rss{window}"] = max(peak for _, peak in runs)
        row[f"stream{window}"] = stream_bytes(out)
        row[f"cab{window}"] = os.path.getsize(out)
        row[f"wim{window}"] = wimlib_stream(path, window, work)
    row["mszip"] = os.path.getsize(gcab_mszip(path, work))
    row["xz"] = xz_size(path)
    return row


# ----------------------------------------------------------------------------
# The stub under Wine


def expansion_images(build_dir, cab, setup_source, work):
    """Installers whose setup program is the benchmark's exit-only program
    with `setup_source` appended (so it is large and still starts), its
    cabinet made each way."""
    exit_only = os.path.join(build_dir, "bench", "setup", "setup.exe")
    if not os.path.exists(exit_only):
        raise BenchError(f"{exit_only} is missing: build the project first")
    setup = os.path.join(work, "big-setup", "setup.exe")
    os.makedirs(os.path.dirname(setup), exist_ok=True)
    with open(setup, "wb") as out:
        for part in (exit_only, setup_source):
            with open(part, "rb") as source:
                out.write(source.read())
    archive = os.path.join(work, "product.7z")
    if not os.path.exists(archive):
        note = os.path.join(work, "readme.txt")
        with open(note, "w") as out:
            out.write("benchmark product\n")
        run_quiet([tool("7z"), "a", "-mx0", archive, note])
    images_dir = os.path.join(work, "images")
    os.makedirs(images_dir, exist_ok=True)
    pack = [sys.executable, os.path.join(REPO, "tools", "pack"), "--kit",
            os.path.join(build_dir, "kit"), "--archive", archive]
    environment = dict(os.environ, TARVEL_CAB=cab, SOURCE_DATE_EPOCH=FIXED_EPOCH)
    images = {}
    mszip = gcab_mszip(setup, work)
    for name, arguments in (("stored", ["--setup", setup, "--setup-method", "none"]),
                            ("gcab mszip", ["--setup-cab", mszip]),
                            ("lzx:18", ["--setup", setup, "--setup-method", "lzx:18"]),
                            ("lzx:21", ["--setup", setup, "--setup-method", "lzx:21"])):
        image = os.path.join(images_dir, name.replace(" ", "_").replace(":", "") + ".exe")
        run_quiet(pack + ["-o", image] + arguments, env=environment)
        images[name] = image
    return images, os.path.getsize(setup)


def measure_expansion(build_dir, images, rounds):
    wine = stub_bench.Wine(build_dir)
    first = next(iter(images.values()))
    wine.prepare(first)
    times = {name: [] for name in images}

    def once(image):
        start = time.perf_counter()
        code = wine.popen(image).wait()
        elapsed = time.perf_counter() - start
        if code != 0:
            raise BenchError(f"{image} exited with {code} under Wine")
        leftovers = [e for e in os.listdir(os.path.dirname(image)) if e.startswith("TV_")]
        if leftovers:
            raise BenchError(f"{image} left {leftovers}")
        return elapsed

    for image in images.values():  # warm-up
        once(image)
    order = list(images)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            subprocess.run(["sync"], check=False)
            times[name].append(once(images[name]))
    return {name: (statistics.median(values), min(values), max(values))
            for name, values in times.items()}


# ----------------------------------------------------------------------------
# Report


def verdict(ok):
    return "met" if ok else "MISSED"


def report(rows, expansion, setup_size):
    lines = []
    header = ("| file | bytes | ours 18 | (cab) | wim 18 | ours 21 | (cab) | wim 21 | gcab mszip "
              "| xz -9e | 18/wim | 21/wim |")
    lines += [header, "|" + "---|" * 12]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['size']:,} | {r['stream18']:,} | {r['cab18']:,} | {r['wim18']:,} "
            f"| {r['stream21']:,} | {r['cab21']:,} | {r['wim21']:,} | {r['mszip']:,} | {r['xz']:,} "
            f"| {r['stream18'] / r['wim18']:.4f} | {r['stream21'] / r['wim21']:.4f} |")
    lines.append("")
    lines.append("| file | lzx:18 MB/s | lzx:21 MB/s | peak MiB 18 | peak MiB 21 |")
    lines.append("|---|---|---|---|---|")
    for r in rows:
        lines.append(f"| {r['name']} | {r['size'] / r['cpu18'] / 1e6:.2f} "
                     f"| {r['size'] / r['cpu21'] / 1e6:.2f} | {r['rss18'] / 2**20:.1f} "
                     f"| {r['rss21'] / 2**20:.1f} |")
    total = sum(r["size"] for r in rows)
    speed18 = total / sum(r["cpu18"] for r in rows)
    peak21 = max(r["rss21"] for r in rows)
    lines.append("")
    lines.append("Targets:")
    ok18 = all(r["stream18"] <= r["wim18"] for r in rows)
    ok21 = all(r["stream21"] <= r["wim21"] for r in rows)
    lines.append(f"- lzx:18 no larger than wimlib at 2^18 on every file: {verdict(ok18)}")
    lines.append(f"- lzx:21 no larger than wimlib at 2^21 on every file: {verdict(ok21)}")
    lines.append(f"- default setting at least 4 MB/s on one core: {speed18 / 1e6:.2f} MB/s, "
                 f"{verdict(speed18 >= TARGET_SPEED)}")
    lines.append(f"- peak memory at lzx:21 under 64 MiB: {peak21 / 2**20:.1f} MiB, "
                 f"{verdict(peak21 < TARGET_MEMORY)}")
    if expansion:
        base = expansion["gcab mszip"][0]
        lines.append("")
        lines.append(f"Stub run under Wine, setup program of {setup_size:,} bytes "
                     "(median, min-max, ratio to MSZIP):")
        for name, (median, low, high) in expansion.items():
            lines.append(f"- {name}: {median * 1e3:.1f} ms ({low * 1e3:.1f}-{high * 1e3:.1f}), "
                         f"{median / base:.2f}x")
        lzx = [name for name in expansion if name.startswith("lzx")]
        worst = max(expansion[name][0] / base for name in lzx)
        lines.append(f"- LZX no slower than 1.2x MSZIP (whole run): worst {worst:.2f}x, "
                     f"{verdict(worst <= TARGET_EXPANSION_RATIO)}")
        # The run less a stored cabinet's run: roughly the decoding alone.
        stored = expansion["stored"][0]
        decode = {name: expansion[name][0] - stored for name in lzx + ["gcab mszip"]}
        if decode["gcab mszip"] > 0:
            parts = ", ".join(f"{name} {decode[name] * 1e3:.1f} ms" for name in decode)
            worst_decode = max(decode[name] for name in lzx) / decode["gcab mszip"]
            lines.append(f"- beyond a stored cabinet's run: {parts}; LZX/MSZIP worst "
                         f"{worst_decode:.2f}x (noisy: a difference of medians)")
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", help="programs to compress (default: see above)")
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--rounds", type=int, default=3, help="writer runs per file and window")
    parser.add_argument("--wine-rounds", type=int, default=15)
    parser.add_argument("--no-wine", action="store_true", help="skip the stub's runs")
    arguments = parser.parse_args(argv)
    build_dir = os.path.abspath(arguments.build)
    cab = os.path.join(build_dir, "host", "bin", "tarvel-cab")
    try:
        if not os.access(cab, os.X_OK):
            raise BenchError(f"{cab} is missing: build the project first")
        with tempfile.TemporaryDirectory(prefix="cab-bench-") as work:
            files = arguments.files or default_files(build_dir, work)
            rows = []
            for path in files:
                print(f"measuring {os.path.basename(path)} ...", file=sys.stderr)
                rows.append(measure_file(cab, path, arguments.rounds, work))
            expansion, setup_size = None, 0
            if not arguments.no_wine:
                largest = max(files, key=os.path.getsize)
                print(f"stub runs under Wine with {os.path.basename(largest)} ...",
                      file=sys.stderr)
                images, setup_size = expansion_images(build_dir, cab, largest, work)
                expansion = measure_expansion(build_dir, images, arguments.wine_rounds)
            print(report(rows, expansion, setup_size))
    except (BenchError, stub_bench.BenchError) as error:
        print(f"cab_bench: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
