#!/usr/bin/env python3
"""Measures the cabinet writer on real Windows programs and on large inputs.

    python3 bench/cab_bench.py [--build DIR] [--rounds N] [--jobs N] [--sizes MIB,...]
                               [--wine-rounds N] [--no-wine] [FILE...]

For each file (default: every 64-bit Wine DLL over 1 MiB once stripped with
llvm-strip, 17 of them, 1.1 to 9.6 MB) it prints:

  sizes    our LZX stream at 2^18 and 2^21 (the data blocks' bytes, the
           cabinet's headers left out) and the whole cabinet; wimlib's LZX
           stream at the same windows (wimcapture --compress=LZX:100 with
           chunks of the window's size; the blob's compressed size less its
           chunk table); gcab's MSZIP cabinet; xz -9e
  time     processor seconds of our writer and of wimcapture (one thread)
           at each window, the median of --rounds runs, one run at a time
  memory   the peak resident memory of each of those runs

then the writer's peak memory and processor time for every method (lzx:15
to lzx:21, mszip, none) on mixed data (stripped DLLs, text, random bytes and
runs) of each of --sizes MiB (default 16, 256 and 1024), generated into the
build tree and removed after; these runs go --jobs at a time, so their times
are rough. Last, under Wine, the stub's run time with the largest file as its
setup program, its cabinet made each way (gcab MSZIP, our lzx:18 and lzx:21,
and stored, for the run's fixed part): medians of --wine-rounds runs in
shuffled order.

Targets, each printed as met or missed:
  - lzx:18 no larger than wimlib at 2^18 on every file, lzx:21 no larger
    than wimlib at 2^21 (stream against stream)
  - lzx:18 at least as fast as wimlib at 2^18 (processor time over all files)
  - at least 4 MB/s at the default setting
  - peak memory under 128 MiB for every method, window and input size
  - the stub's run with an LZX cabinet no slower than 1.2x its run with the
    MSZIP cabinet of the same file
"""
import argparse
import concurrent.futures
import glob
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
sys.path.insert(0, os.path.join(REPO, "tools"))
import run as stub_bench  # noqa: E402  (its Wine runner)
from tarvel_release.archive.from_folder import seven_zip_program  # noqa: E402

WINE_DLLS = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
MIN_DLL_SIZE = 1 << 20        # stripped
WINDOWS = (18, 21)
DEFAULT_WINDOW = 18
FIXED_EPOCH = "315532800"  # 1980-01-01, so runs compare byte for byte

TARGET_SPEED = 4e6            # bytes of input per second of processor time
TARGET_MEMORY = 128 << 20     # bytes, at any input size
SWEEP_METHODS = tuple(f"lzx:{bits}" for bits in range(15, 22)) + ("mszip", "none")
DEFAULT_SIZES = (16, 256, 1024)  # MiB
SWEEP_PIECE = 1 << 20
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


def llvm_bin(build_dir):
    """The LLVM folder the build was configured with (its LLVM_BIN, which
    cmake/toolchain-dirs.cmake found or the user gave)."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("LLVM_BIN:"):
                    return line.split("=", 1)[1].strip()
    except FileNotFoundError:
        pass
    raise BenchError(f"{build_dir} is not configured: build the project first")


def strip(llvm_strip, source, work):
    stripped = os.path.join(work, os.path.basename(source))
    run_quiet([llvm_strip, "--strip-all", "-o", stripped, source])
    return stripped


def default_files(llvm_strip, work, jobs):
    """Every 64-bit Wine DLL over MIN_DLL_SIZE once stripped, smallest first."""
    sources = sorted(glob.glob(os.path.join(WINE_DLLS, "*.dll")))
    if not sources:
        raise BenchError(f"no DLLs in {WINE_DLLS} (scripts/bootstrap.sh installs Wine)")
    # Stripping only shrinks a file: the smaller ones cannot reach the limit.
    sources = [path for path in sources if os.path.getsize(path) > MIN_DLL_SIZE]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        stripped = list(pool.map(lambda path: strip(llvm_strip, path, work), sources))
    large = [path for path in stripped if os.path.getsize(path) > MIN_DLL_SIZE]
    return sorted(large, key=os.path.getsize)


def write_mixed(path, size, seed, programs):
    """`size` bytes of stripped programs, text, random bytes and runs, a
    piece of each in turn, so every part of the window sees all kinds."""
    generator = random.Random(seed)
    words = [generator.randbytes(generator.randrange(2, 9)).hex().encode() for _ in range(5000)]
    code = b"".join(programs) or b"MZ"
    code *= -(-SWEEP_PIECE // len(code))  # at least a piece of it
    code_at, written, kind = 0, 0, 0
    with open(path, "wb") as out:
        while written < size:
            count = min(SWEEP_PIECE, size - written)
            if kind == 0:
                if code_at + count > len(code):
                    code_at = 0
                piece = code[code_at:code_at + count]
                code_at += count
            elif kind == 1:
                piece = b" ".join(generator.choices(words, k=count // 8 + 1))[:count]
            elif kind == 2:
                piece = generator.randbytes(count)
            else:
                runs, length = [], 0
                while length < count:
                    run = bytes([generator.randrange(4)]) * generator.randrange(1, 5000)
                    runs.append(run)
                    length += len(run)
                piece = b"".join(runs)[:count]
            out.write(piece)
            written += len(piece)
            kind = (kind + 1) % 4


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


def run_measured(command, what, **kwargs):
    """Runs `command`; returns (processor seconds, peak resident bytes).

    GNU time starts it: a child's peak counts the memory of the process it
    was forked from, so one forked from this (large) interpreter would show
    this process's size as its floor."""
    with tempfile.NamedTemporaryFile("r", prefix="cab-bench-usage-") as usage:
        result = subprocess.run([tool("time"), "-f", "%U %S %M", "-o", usage.name] + command,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
        if result.returncode != 0:
            raise BenchError(f"{what} failed: {result.stderr.decode(errors='replace')}")
        user, system, peak_kib = usage.read().split()[-3:]
    return float(user) + float(system), int(peak_kib) * 1024


def run_writer(cab, path, method, out):
    """Runs tarvel-cab; returns (processor seconds, peak resident bytes)."""
    environment = dict(os.environ, SOURCE_DATE_EPOCH=FIXED_EPOCH)
    return run_measured([cab, "--quiet", "-o", out, "--method", method, path],
                        f"tarvel-cab --method {method} {path}", env=environment)


def wimlib_stream(path, window, work):
    """wimlib's LZX stream of `path` at the window; returns (bytes, processor
    seconds, peak resident bytes) of a one-thread capture."""
    staging = os.path.join(work, "wim-input")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    shutil.copy(path, staging)
    wim = os.path.join(work, "out.wim")
    if os.path.exists(wim):
        os.unlink(wim)
    chunk = 1 << window
    seconds, peak = run_measured(
        [tool("wimcapture"), "--compress=LZX:100", f"--chunk-size={chunk}", "--threads=1",
         staging, wim], f"wimcapture {path}")
    listing = run_quiet([tool("wiminfo"), "--blobs", wim])
    size = os.path.getsize(path)
    found = re.search(rf"Uncompressed size\s*=\s*{size} bytes\s*\n\s*Compressed size\s*=\s*(\d+)",
                      listing)
    if not found:
        raise BenchError(f"wiminfo lists no blob of {size} bytes for {path}")
    chunks = -(-size // chunk)
    return int(found.group(1)) - WIM_CHUNK_ENTRY * (chunks - 1), seconds, peak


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
    """Our writer and wimlib at each window, one run at a time (timed)."""
    row = {"name": os.path.basename(path), "size": os.path.getsize(path)}
    for window in WINDOWS:
        out = os.path.join(work, f"ours{window}.cab")
        ours, wim = [], []
        for _ in range(rounds):
            ours.append(run_writer(cab, path, f"lzx:{window}", out))
            stream, seconds, peak = wimlib_stream(path, window, work)
            wim.append((seconds, peak))
        row[f"cpu{window}"] = statistics.median(seconds for seconds, _ in ours)
        row[f"rss{window}"] = max(peak for _, peak in ours)
        row[f"stream{window}"] = stream_bytes(out)
        row[f"cab{window}"] = os.path.getsize(out)
        row[f"wim{window}"] = stream
        row[f"wimcpu{window}"] = statistics.median(seconds for seconds, _ in wim)
        row[f"wimrss{window}"] = max(peak for _, peak in wim)
    return row


def measure_others(path, work):
    """gcab's MSZIP and xz, untimed, so these run side by side."""
    own = tempfile.mkdtemp(dir=work)
    return {"mszip": os.path.getsize(gcab_mszip(path, own)), "xz": xz_size(path)}


def measure_sweep(cab, sizes, programs, build_dir, jobs):
    """Peak memory and processor time of every method on mixed data of each
    size (MiB), the inputs in the build tree while they are needed."""
    work = tempfile.mkdtemp(prefix="cab-bench-sweep-", dir=build_dir)
    try:
        inputs = {}
        for size in sizes:
            print(f"generating {size} MiB of mixed data ...", file=sys.stderr)
            inputs[size] = os.path.join(work, f"mixed-{size}.bin")
            write_mixed(inputs[size], size << 20, size, programs)

        def once(job):
            size, method = job
            out = os.path.join(work, f"{size}-{method.replace(':', '')}.cab")
            try:
                return job, run_writer(cab, inputs[size], method, out)
            finally:
                if os.path.exists(out):
                    os.unlink(out)

        # The longest runs first, so the last to finish is a short one.
        jobs_list = sorted(((size, method) for size in sizes for method in SWEEP_METHODS),
                           key=lambda job: -job[0] * sweep_weight(job[1]))
        print(f"writer on mixed data: {len(jobs_list)} runs, {jobs} at a time ...",
              file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            return dict(pool.map(once, jobs_list))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sweep_weight(method):
    """Roughly how slow a method is, to start the slow runs first."""
    if method.startswith("lzx:"):
        return 4 if int(method[4:]) > DEFAULT_WINDOW else 1
    return 0.1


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
        seven_zip = seven_zip_program()
        if seven_zip is None:
            raise BenchError("7z or 7zz is needed (scripts/bootstrap.sh installs 7zip)")
        run_quiet([seven_zip, "a", "-mx0", archive, note])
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


def report(rows, sweep, sizes):
    """The writer's tables and targets."""
    lines = []
    header = ("| file | bytes | ours 18 | (cab) | wim 18 | 18/wim | ours 21 | (cab) | wim 21 "
              "| 21/wim | gcab mszip | xz -9e |")
    lines += [header, "|" + "---|" * 12]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['size']:,} | {r['stream18']:,} | {r['cab18']:,} | {r['wim18']:,} "
            f"| {r['stream18'] / r['wim18']:.4f} | {r['stream21']:,} | {r['cab21']:,} "
            f"| {r['wim21']:,} | {r['stream21'] / r['wim21']:.4f} | {r['mszip']:,} "
            f"| {r['xz']:,} |")
    total = sum(r["size"] for r in rows)
    lines.append(f"| all | {total:,} | {sum(r['stream18'] for r in rows):,} | "
                 f"{sum(r['cab18'] for r in rows):,} | {sum(r['wim18'] for r in rows):,} | "
                 f"{sum(r['stream18'] for r in rows) / sum(r['wim18'] for r in rows):.4f} | "
                 f"{sum(r['stream21'] for r in rows):,} | {sum(r['cab21'] for r in rows):,} | "
                 f"{sum(r['wim21'] for r in rows):,} | "
                 f"{sum(r['stream21'] for r in rows) / sum(r['wim21'] for r in rows):.4f} | "
                 f"{sum(r['mszip'] for r in rows):,} | {sum(r['xz'] for r in rows):,} |")
    lines.append("")
    lines.append("Processor seconds (one core) and peak MiB, ours against wimlib:")
    lines.append("")
    lines.append("| file | ours 18 s | wim 18 s | 18 time/wim | ours 21 s | wim 21 s "
                 "| 21 time/wim | ours MiB 18 | wim MiB 18 | ours MiB 21 | wim MiB 21 |")
    lines.append("|" + "---|" * 11)
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['cpu18']:.2f} | {r['wimcpu18']:.2f} "
            f"| {r['cpu18'] / r['wimcpu18']:.2f} | {r['cpu21']:.2f} | {r['wimcpu21']:.2f} "
            f"| {r['cpu21'] / r['wimcpu21']:.2f} | {r['rss18'] / 2**20:.1f} "
            f"| {r['wimrss18'] / 2**20:.1f} | {r['rss21'] / 2**20:.1f} "
            f"| {r['wimrss21'] / 2**20:.1f} |")
    cpu = {key: sum(r[key] for r in rows) for key in ("cpu18", "wimcpu18", "cpu21", "wimcpu21")}
    lines.append(f"| all | {cpu['cpu18']:.2f} | {cpu['wimcpu18']:.2f} "
                 f"| {cpu['cpu18'] / cpu['wimcpu18']:.2f} | {cpu['cpu21']:.2f} "
                 f"| {cpu['wimcpu21']:.2f} | {cpu['cpu21'] / cpu['wimcpu21']:.2f} "
                 f"| {max(r['rss18'] for r in rows) / 2**20:.1f} "
                 f"| {max(r['wimrss18'] for r in rows) / 2**20:.1f} "
                 f"| {max(r['rss21'] for r in rows) / 2**20:.1f} "
                 f"| {max(r['wimrss21'] for r in rows) / 2**20:.1f} |")
    peaks = [max(r["rss18"], r["rss21"]) for r in rows]
    if sweep:
        lines.append("")
        lines.append("The writer on mixed data: peak MiB, processor seconds (MB/s), "
                     "runs side by side:")
        lines.append("")
        lines.append("| method | " + " | ".join(f"{size} MiB" for size in sizes)
                     + " | under 128 MiB |")
        lines.append("|" + "---|" * (len(sizes) + 2))
        for method in SWEEP_METHODS:
            cells = []
            for size in sizes:
                seconds, peak = sweep[(size, method)]
                # GNU time counts in hundredths of a second.
                speed = f"{(size << 20) / seconds / 1e6:.1f}" if seconds >= 0.1 else "-"
                cells.append(f"{peak / 2**20:.1f}, {seconds:.1f} s ({speed})")
            worst = max(sweep[(size, method)][1] for size in sizes)
            peaks.append(worst)
            lines.append(f"| {method} | " + " | ".join(cells)
                         + f" | {verdict(worst < TARGET_MEMORY)} |")
    speed18 = total / cpu["cpu18"]
    speed21 = total / cpu["cpu21"]
    lines.append("")
    lines.append("Targets:")
    ok18 = all(r["stream18"] <= r["wim18"] for r in rows)
    ok21 = all(r["stream21"] <= r["wim21"] for r in rows)
    for window, ok in ((18, ok18), (21, ok21)):
        # The closest file says how much room the parse has left.
        closest = max(rows, key=lambda r: r[f"stream{window}"] / r[f"wim{window}"])
        ratio = closest[f"stream{window}"] / closest[f"wim{window}"]
        lines.append(f"- lzx:{window} no larger than wimlib at 2^{window} on every file "
                     f"(closest {closest['name']}, {ratio:.4f}): {verdict(ok)}")
    lines.append(f"- lzx:18 at least as fast as wimlib at 2^18: {cpu['cpu18']:.2f} s against "
                 f"{cpu['wimcpu18']:.2f} s, {verdict(cpu['cpu18'] <= cpu['wimcpu18'])}")
    lines.append(f"- default setting at least 4 MB/s on one core: {speed18 / 1e6:.2f} MB/s, "
                 f"{verdict(speed18 >= TARGET_SPEED)}")
    lines.append(f"- lzx:21 speed (no target): {speed21 / 1e6:.2f} MB/s, "
                 f"{cpu['cpu21'] / cpu['wimcpu21']:.2f}x wimlib's time at 2^21")
    lines.append(f"- peak memory under 128 MiB for every method, window and size: "
                 f"{max(peaks) / 2**20:.1f} MiB at most, {verdict(max(peaks) < TARGET_MEMORY)}")
    return "\n".join(lines)


def report_expansion(expansion, setup_size):
    """The stub's runs under Wine and their target."""
    lines = []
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


def parse_sizes(text):
    try:
        sizes = [int(part) for part in text.split(",") if part]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: sizes in MiB, separated by commas")
    if any(size <= 0 for size in sizes):
        raise argparse.ArgumentTypeError(f"{text}: sizes are positive")
    return sizes


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", help="programs to compress (default: see above)")
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--rounds", type=int, default=3,
                        help="timed runs per file, window and compressor")
    parser.add_argument("--jobs", type=int, default=6, help="untimed runs side by side")
    parser.add_argument("--sizes", type=parse_sizes, default=list(DEFAULT_SIZES),
                        help="MiB of mixed data for the memory runs, e.g. 16,256,1024 "
                             "(empty: none)")
    parser.add_argument("--wine-rounds", type=int, default=15)
    parser.add_argument("--no-wine", action="store_true", help="skip the stub's runs")
    arguments = parser.parse_args(argv)
    build_dir = os.path.abspath(arguments.build)
    cab = os.path.join(build_dir, "host", "bin", "tarvel-cab")
    try:
        if not os.access(cab, os.X_OK):
            raise BenchError(f"{cab} is missing: build the project first")
        with tempfile.TemporaryDirectory(prefix="cab-bench-") as work:
            files = arguments.files or default_files(
                os.path.join(llvm_bin(build_dir), "llvm-strip"), work, arguments.jobs)
            print(f"gcab and xz on {len(files)} files, {arguments.jobs} at a time ...",
                  file=sys.stderr)
            with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
                others = list(pool.map(lambda path: measure_others(path, work), files))
            rows = []
            for path, other in zip(files, others):
                print(f"measuring {os.path.basename(path)} ...", file=sys.stderr)
                rows.append(dict(measure_file(cab, path, arguments.rounds, work), **other))
            sweep = None
            if arguments.sizes:
                sweep = measure_sweep(cab, arguments.sizes, [open(path, "rb").read()
                                                             for path in files],
                                      build_dir, arguments.jobs)
            # The writer's figures first: the runs under Wine take a while more.
            print(report(rows, sweep, arguments.sizes), flush=True)
            if not arguments.no_wine:
                largest = max(files, key=os.path.getsize)
                print(f"stub runs under Wine with {os.path.basename(largest)} ...",
                      file=sys.stderr)
                images, setup_size = expansion_images(build_dir, cab, largest, work)
                expansion = measure_expansion(build_dir, images, arguments.wine_rounds)
                print(report_expansion(expansion, setup_size))
    except (BenchError, stub_bench.BenchError) as error:
        print(f"cab_bench: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
