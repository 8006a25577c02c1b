#!/usr/bin/env python3
"""Measures the installer stub against a floor and a peer, under Wine.

    python3 bench/run.py [--build DIR] [--rounds N] [--no-results]

Builds what it needs (the target bench_images of the build tree, configuring
the tree first if it is new), checks that every contender really starts the
setup program, warms up, then runs every contender once per round, in an
order shuffled from round to round, under Wine with a warm persistent
wineserver. Prints medians and min-max with ratios against the
floor and the peer, the 256/64 MiB ratio, image overheads and file alignment,
peak memory measured from the Wine process, and the purge's growth with the
number of stale work directories; writes the table into bench/RESULTS.md.

Contenders:
  exit-only   a program that only exits: Wine's own process-start cost
  cp          a plain Linux cp of the archive: the physical limit
  floor       bench/floor.cpp: the same system calls and nothing else
  stub        the installer stub, packed by tools/pack
  nsis        bench/peer.nsi built by makensis, CRC self-check on and off
"""
import argparse
import datetime
import os
import platform
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(REPO, "bench", "RESULTS.md")
SIZES = (64, 256)
WINE64 = "/usr/lib/wine/wine64"
BEGIN_MARK = "<!-- bench table: written by bench/run.py -->"
END_MARK = "<!-- end of bench table -->"

TARGET_FLOOR_RATIO = 1.10
TARGET_PEER_RATIO = 1 / 3
TARGET_GROWTH = 2.2
TARGET_OVERHEAD = 24 * 1024
TARGET_MEMORY = 1 << 20


class BenchError(Exception):
    pass


# ----------------------------------------------------------------------------
# Building


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL)
    result = subprocess.run(["cmake", "--build", build_dir, "--target", "bench_images",
                             "stub_image"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    if result.returncode != 0:
        raise BenchError("building the benchmark images failed:\n" + result.stdout[-4000:])


# ----------------------------------------------------------------------------
# Wine


class Wine:
    def __init__(self, build_dir):
        self.prefix = os.path.join(build_dir, "wineprefix")
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINELOADER=WINE64,
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def create_prefix(self):
        # wine-run creates the prefix once, under its lock, like the tests do;
        # a build made with scripts/build.sh alone has none yet.
        env = dict(self.env, STUB_WINEPREFIX=self.prefix)
        result = subprocess.run([os.path.join(REPO, "tests", "harness", "wine-run"),
                                 "--version"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise BenchError(f"cannot make the Wine prefix {self.prefix}: "
                             + result.stderr.strip()[-2000:])

    def prepare(self, program):
        env = dict(self.env, STUB_WINEPREFIX=self.prefix)
        subprocess.run([os.path.join(REPO, "tests", "harness", "wine-run"), program],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        # A server that stays up between processes: each start then costs
        # only the process itself. One already running is left as it is.
        subprocess.run(["wineserver", "-p60"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def temp_dir(self):
        users = os.path.join(self.prefix, "drive_c", "users")
        for user in (os.environ.get("USER", ""), "root"):
            path = os.path.join(users, user, "Temp")
            if user and os.path.isdir(path):
                return path
        for entry in sorted(os.listdir(users)):
            path = os.path.join(users, entry, "Temp")
            if os.path.isdir(path):
                return path
        raise BenchError(f"no Temp directory in {users}")

    def popen(self, program, *args):
        return subprocess.Popen([WINE64, program, *args], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ----------------------------------------------------------------------------
# Contenders


class Contender:
    def __init__(self, name, size, image=None, payload_bytes=0, command=None, leftovers=()):
        self.name = name
        self.size = size            # payload MiB, or None
        self.image = image          # the Windows program, or None for a Linux command
        self.payload_bytes = payload_bytes
        self.command = command      # Linux command (cp)
        self.leftovers = leftovers  # (directory, name prefix) pairs that must stay empty
        self.times = []


def run_once(wine, contender):
    if contender.command:
        start = time.perf_counter()
        subprocess.run(contender.command, check=True)
        elapsed = time.perf_counter() - start
        os.unlink(contender.command[-1])
        return elapsed
    start = time.perf_counter()
    process = wine.popen(contender.image)
    code = process.wait()
    elapsed = time.perf_counter() - start
    if code != 0:
        raise BenchError(f"{contender.name} exited with {code}")
    for directory, prefix in contender.leftovers:
        left = [e for e in os.listdir(directory) if e.startswith(prefix)]
        if left:
            raise BenchError(f"{contender.name} left {left} in {directory}")
    return elapsed


def contenders(build_dir, wine):
    bench = os.path.join(build_dir, "bench")
    images = os.path.join(bench, "images")
    payload = os.path.join(bench, "payload")
    cabinet_bytes = os.path.getsize(os.path.join(payload, "SETUP.EX_"))
    setup_bytes = os.path.getsize(os.path.join(bench, "setup", "setup.exe"))
    temp = wine.temp_dir()
    result = [Contender("exit-only", None, os.path.join(bench, "bin", "exit_only.exe"))]
    for size in SIZES:
        archive = os.path.join(payload, f"archive_{size}.7z")
        archive_bytes = os.path.getsize(archive)
        result.append(Contender(f"cp {size}", size, payload_bytes=archive_bytes,
                                command=["cp", archive, os.path.join(bench, f"cp_{size}.tmp")]))
        result.append(Contender(f"floor {size}", size, os.path.join(images, f"floor_{size}.exe"),
                                archive_bytes + cabinet_bytes, leftovers=[(images, "FW_")]))
        result.append(Contender(f"stub {size}", size, os.path.join(images, f"stub_{size}.exe"),
                                archive_bytes + cabinet_bytes, leftovers=[(images, "TV_")]))
        for crc in ("on", "off"):
            result.append(Contender(f"nsis {size} crc {crc}", size,
                                    os.path.join(images, f"nsis_{size}_crc{crc}.exe"),
                                    archive_bytes + setup_bytes, leftovers=[(temp, "ns")]))
    return result


def check_runs_setup(wine, contender):
    """A contender that exits 0 without doing the job would look fast (a
    32-bit image under this 64-bit-only Wine does): each must be seen to
    start the setup program, with the archive's path."""
    if contender.command:
        return
    trace = os.path.join(os.path.dirname(contender.image), "exec.trace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-s", "512", "-o", trace,
                    WINE64, contender.image], env=wine.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(trace, errors="replace") as source:
        text = source.read()
    os.unlink(trace)
    if contender.size and not re.search(r"setup\.exe.*--install-archive=.*TARVEL\.PACKED\.7Z",
                                        text, re.I):
        raise BenchError(f"{contender.name} never started setup.exe with the archive")


def measure_times(wine, all_contenders, rounds, warmups):
    if shutil.which("strace"):
        for contender in all_contenders:
            check_runs_setup(wine, contender)
    for _ in range(warmups):
        for contender in all_contenders:
            run_once(wine, contender)
    # Each round in its own shuffled order: a fixed order gives every
    # contender the same predecessor, and one that follows a big writer
    # (cp, a 256 MiB install) inherits its write-back.
    shuffle = random.Random(20240601)
    for round_index in range(rounds):
        order = list(all_contenders)
        shuffle.shuffle(order)
        for contender in order:
            contender.times.append(run_once(wine, contender))
        print(f"  round {round_index + 1}/{rounds} done", file=sys.stderr)


# ----------------------------------------------------------------------------
# Memory: sampled from /proc while the Wine process runs the program.


def read_status(pid):
    try:
        with open(f"/proc/{pid}/status") as source:
            text = source.read()
    except OSError:
        return None
    values = {}
    for key in ("RssAnon", "RssFile", "RssShmem", "VmHWM"):
        match = re.search(rf"^{key}:\s+(\d+) kB", text, re.M)
        if match:
            values[key] = int(match.group(1)) * 1024
    return values or None


def sample_peak(wine, image):
    process = wine.popen(image)
    peak = {"RssAnon": 0, "RssFile": 0, "RssShmem": 0, "VmHWM": 0}
    samples = 0
    while process.poll() is None:
        values = read_status(process.pid)
        if values:
            samples += 1
            for key, value in values.items():
                peak[key] = max(peak[key], value)
    if process.returncode != 0:
        raise BenchError(f"{image} exited with {process.returncode} while sampled")
    peak["samples"] = samples
    return peak


def measure_memory(wine, chosen, repeats=5):
    result = {}
    for contender in chosen:
        peaks = [sample_peak(wine, contender.image) for _ in range(repeats)]
        result[contender.name] = {key: statistics.median(p[key] for p in peaks)
                                  for key in peaks[0]}
    return result


# ----------------------------------------------------------------------------
# Image sizes


def file_alignment(path):
    with open(path, "rb") as image:
        header = image.read(4096)
    pe = struct.unpack_from("<I", header, 0x3C)[0]
    optional = pe + 24
    return struct.unpack_from("<I", header, optional + 36)[0]


def section_map(path):
    with open(path, "rb") as image:
        header = image.read(4096)
    pe = struct.unpack_from("<I", header, 0x3C)[0]
    count = struct.unpack_from("<H", header, pe + 6)[0]
    optional_size = struct.unpack_from("<H", header, pe + 20)[0]
    table = pe + 24 + optional_size
    sections = []
    for i in range(count):
        entry = table + 40 * i
        name = header[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, _, raw_size = struct.unpack_from("<III", header, entry + 8)
        sections.append((name, virtual_size, raw_size))
    return sections


# ----------------------------------------------------------------------------
# The purge: a temp directory full of stale work directories.


def make_stale_tree(temp, count):
    for i in range(count):
        prefix = "TV_" if i % 2 == 0 else "tarvel_"
        top = os.path.join(temp, f"{prefix}{i:05X}.tmp")
        os.makedirs(top)
        for name in ("TARVEL.PACKED.7Z", "setup.exe"):
            with open(os.path.join(top, name), "wb") as sink:
                sink.write(b"x" * 64)
        if i % 10 == 0:
            # Some deep ones: a chain of eight levels with a file in each.
            level = top
            for depth in range(8):
                level = os.path.join(level, f"d{depth}")
                os.makedirs(level)
                with open(os.path.join(level, "f"), "wb") as sink:
                    sink.write(b"y")


def measure_purge(wine, plain_stub, counts=(0, 250, 500, 1000), repeats=3):
    temp = wine.temp_dir()
    stale = [e for e in os.listdir(temp) if e.startswith(("TV_", "tarvel_"))]
    if stale:
        raise BenchError(f"{temp} already holds work directories: {stale[:5]}")
    result = {}
    for count in counts:
        times = []
        for _ in range(repeats):
            make_stale_tree(temp, count)
            start = time.perf_counter()
            code = wine.popen(plain_stub, "--cleanup").wait()
            times.append(time.perf_counter() - start)
            left = [e for e in os.listdir(temp) if e.startswith(("TV_", "tarvel_"))]
            if code != 0:
                raise BenchError(f"purge of {count}: exit {code}")
            for entry in left:
                shutil.rmtree(os.path.join(temp, entry))
        result[count] = (statistics.median(times), len(left))
    return result


# ----------------------------------------------------------------------------
# Report


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def kib(count):
    return f"{count / 1024:.1f} KiB"


def machine_description():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as source:
            match = re.search(r"^model name\s*:\s*(.+)$", source.read(), re.M)
            if match:
                cpu = match.group(1).strip()
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as source:
            match = re.search(r"^MemTotal:\s+(\d+) kB", source.read(), re.M)
            if match:
                memory = f", {int(match.group(1)) / (1 << 20):.0f} GiB"
    except OSError:
        pass
    wine = subprocess.run([WINE64, "--version"], stdout=subprocess.PIPE, text=True).stdout.strip()
    return (f"{platform.node()}: {cpu}, {os.cpu_count()} CPUs{memory}; "
            f"Linux {platform.release()}; {wine}")


def report(data):
    lines = []
    add = lines.append
    by_name = {c.name: c for c in data["contenders"]}
    median = {c.name: statistics.median(c.times) for c in data["contenders"]}

    add(f"Run of {data['date']} on {data['machine']}.")
    add(f"Load average {data['load_before'][0]:.2f} before, {data['load_after'][0]:.2f} after "
        f"(1 min); {data['rounds']} rounds after {data['warmups']} warm-up round(s), "
        "each round every contender once, in a shuffled order.")
    add("")
    add("| contender | median ms | min–max ms | × floor | × NSIS (CRC on) | × NSIS (CRC off) |")
    add("|---|---:|---:|---:|---:|---:|")
    for c in data["contenders"]:
        size = c.size
        floor = median.get(f"floor {size}") if size else None
        nsis_on = median.get(f"nsis {size} crc on") if size else None
        nsis_off = median.get(f"nsis {size} crc off") if size else None

        def ratio(base):
            return f"{median[c.name] / base:.2f}" if base else "–"
        add(f"| {c.name} | {ms(median[c.name])} | {ms(min(c.times))}–{ms(max(c.times))} | "
            f"{ratio(floor)} | {ratio(nsis_on)} | {ratio(nsis_off)} |")
    add("")

    growth = {}
    for kind in ("stub {}", "floor {}", "nsis {} crc on", "nsis {} crc off", "cp {}"):
        a, b = kind.format(SIZES[0]), kind.format(SIZES[1])
        if a in median and b in median:
            growth[kind.format("").replace("  ", " ").strip()] = median[b] / median[a]
    add("Growth, median at 256 MiB / median at 64 MiB: " +
        ", ".join(f"{k} {v:.2f}" for k, v in growth.items()) + ".")
    add("")

    add("| image | file alignment | image bytes | payload bytes | overhead |")
    add("|---|---:|---:|---:|---:|")
    for c in data["contenders"]:
        if c.image and c.size:
            size = os.path.getsize(c.image)
            add(f"| {c.name} | {file_alignment(c.image)} | {size} | {c.payload_bytes} | "
                f"{kib(size - c.payload_bytes)} |")
    plain = data["plain_stub"]
    add(f"| stub without payload | {file_alignment(plain)} | {os.path.getsize(plain)} | 0 | "
        f"{kib(os.path.getsize(plain))} |")
    add("")
    add("Sections of the stub without payload (name, virtual size, raw size): " +
        ", ".join(f"{n} {v}/{r}" for n, v, r in section_map(plain)) + ".")
    add("")

    memory = data["memory"]
    base = memory["exit-only"]
    add("Peak memory of the Wine process running each program (median of the peaks of "
        f"{data['memory_repeats']} sampled runs; /proc/PID/status):")
    add("")
    add("| program | private (RssAnon) | above exit-only | file-backed (RssFile) | "
        "shared (RssShmem) | VmHWM |")
    add("|---|---:|---:|---:|---:|---:|")
    for name, values in memory.items():
        add(f"| {name} | {kib(values['RssAnon'])} | {kib(values['RssAnon'] - base['RssAnon'])} | "
            f"{kib(values['RssFile'])} | {kib(values['RssShmem'])} | {kib(values['VmHWM'])} |")
    add("")

    purge = data["purge"]
    add("Purge of stale work directories (`stub --cleanup`, median wall time; a tenth of the "
        "directories eight levels deep):")
    add("")
    add("| stale directories | ms | ms above none | left behind |")
    add("|---:|---:|---:|---:|")
    for count, (seconds, left) in purge.items():
        add(f"| {count} | {ms(seconds)} | {ms(seconds - purge[0][0])} | {left} |")
    counts = sorted(purge)
    if len(counts) >= 3:
        mid, top = counts[-2], counts[-1]
        linear = (purge[top][0] - purge[0][0]) / max(purge[mid][0] - purge[0][0], 1e-9)
        add("")
        add(f"Growth {mid} → {top}: {linear:.2f}× the time above none for {top / mid:.1f}× "
            "the directories.")
    add("")

    add("Targets:")
    add("")
    checks = []
    for size in SIZES:
        stub = median[f"stub {size}"]
        checks.append((f"stub {size} ≤ {TARGET_FLOOR_RATIO:.2f}× floor",
                       f"{stub / median[f'floor {size}']:.2f}×",
                       stub <= TARGET_FLOOR_RATIO * median[f"floor {size}"]))
        checks.append((f"stub {size} ≤ 1/3 NSIS (CRC on)",
                       f"{stub / median[f'nsis {size} crc on']:.2f}×",
                       stub <= TARGET_PEER_RATIO * median[f"nsis {size} crc on"]))
    checks.append((f"stub 256/64 ≤ {TARGET_GROWTH}", f"{growth['stub']:.2f}",
                   growth["stub"] <= TARGET_GROWTH))
    stub64 = by_name["stub 64"]
    overhead = os.path.getsize(stub64.image) - stub64.payload_bytes
    nsis64 = by_name["nsis 64 crc on"]
    nsis_overhead = os.path.getsize(nsis64.image) - nsis64.payload_bytes
    checks.append((f"stub overhead ≤ {kib(TARGET_OVERHEAD)}",
                   f"{kib(overhead)} (NSIS {kib(nsis_overhead)})", overhead <= TARGET_OVERHEAD))
    for size in SIZES:
        extra = memory[f"stub {size}"]["RssAnon"] - base["RssAnon"]
        checks.append((f"stub {size} private memory ≤ exit-only + 1 MiB",
                       f"+{kib(extra)}", extra <= TARGET_MEMORY))
    for what, figure, met in checks:
        add(f"- {what}: {figure}, {'met' if met else 'MISSED'}")
    return "\n".join(lines)


def write_results(table):
    try:
        with open(RESULTS, encoding="utf-8") as source:
            text = source.read()
    except FileNotFoundError:
        text = "# Benchmark results\n\n" + BEGIN_MARK + "\n" + END_MARK + "\n"
    if BEGIN_MARK not in text or END_MARK not in text:
        text = text.rstrip("\n") + "\n\n" + BEGIN_MARK + "\n" + END_MARK + "\n"
    head, rest = text.split(BEGIN_MARK, 1)
    _, tail = rest.split(END_MARK, 1)
    with open(RESULTS, "w", encoding="utf-8") as sink:
        sink.write(head + BEGIN_MARK + "\n" + table + "\n" + END_MARK + tail)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"),
                        help="the build tree (default: build)")
    parser.add_argument("--rounds", type=int, default=11, help="measured rounds (default 11)")
    parser.add_argument("--warmups", type=int, default=2, help="warm-up rounds (default 2)")
    parser.add_argument("--memory-repeats", type=int, default=5)
    parser.add_argument("--no-results", action="store_true",
                        help="print the table without writing bench/RESULTS.md")
    arguments = parser.parse_args(argv)
    build_dir = os.path.abspath(arguments.build)

    try:
        print("building the benchmark images ...", file=sys.stderr)
        build(build_dir)
        wine = Wine(build_dir)
        wine.create_prefix()
        all_contenders = contenders(build_dir, wine)
        wine.prepare(all_contenders[0].image)
        load_before = os.getloadavg()
        date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
        print("timing ...", file=sys.stderr)
        measure_times(wine, all_contenders, arguments.rounds, arguments.warmups)
        print("sampling memory ...", file=sys.stderr)
        sampled = [c for c in all_contenders
                   if c.name in ("exit-only", "floor 64", "stub 64", "floor 256", "stub 256")]
        memory = measure_memory(wine, sampled, arguments.memory_repeats)
        print("timing the purge ...", file=sys.stderr)
        plain_stub = os.path.join(build_dir, "stub.exe")
        purge = measure_purge(wine, plain_stub)
        load_after = os.getloadavg()
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1

    table = report(dict(contenders=all_contenders, date=date, machine=machine_description(),
                        load_before=load_before, load_after=load_after,
                        rounds=arguments.rounds, warmups=arguments.warmups, memory=memory,
                        memory_repeats=arguments.memory_repeats, purge=purge,
                        plain_stub=plain_stub))
    print(table)
    if not arguments.no_results:
        write_results(table)
        print(f"\nwritten to {os.path.relpath(RESULTS, REPO)}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
