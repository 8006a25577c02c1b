"""Shared pieces of the fault tests: Wine runs through the Windows runner,
packing stubs, registry values, payloads, and small Wine drives.

Every stub run goes through fault_runner.exe, a Windows parent that gives the
stub its own TMP and TEMP (so its purge sees only the test's directory) and
reports the stub's full 32-bit exit code.
"""
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))
from tarvel_release.archive.from_folder import seven_zip_program  # noqa: E402

WINE_RUN = os.path.join(REPO, "tests", "harness", "wine-run")
DEFAULT_OVERRIDES = "mscoree,mshtml="
SKIP = 77


class Failure(Exception):
    pass


class CannotMount(Exception):
    """This machine does not let the test mount a small file system."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def stable_app_id():
    with open(os.path.join(REPO, "src", "driver", "app_ids.h"), encoding="utf-8") as header:
        return re.search(r'kStableAppId\[\]\s*=\s*L"([^"]+)"', header.read()).group(1)


def client_state_key():
    return "HKCU\\Software\\Brivel\\Update\\ClientState\\" + stable_app_id()


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fnv1a64(data):
    value = 0xcbf29ce484222325
    for byte in data:
        value ^= byte
        value = (value * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


class Build:
    """The build tree: its programs, its kit and its Wine prefix."""

    def __init__(self, build_dir, case):
        self.dir = os.path.abspath(build_dir)
        self.bin = os.path.join(self.dir, "bin")
        self.kit = os.path.join(self.dir, "kit")
        self.prefix = os.path.join(self.dir, "wineprefix")
        self.runner = os.path.join(self.bin, "fault_runner.exe")
        self.setup = os.path.join(self.bin, "fault_setup.exe")
        # Each case works in its own directory, emptied at its start and left
        # behind only when the case fails, for a look.
        self.work = os.path.join(self.dir, "faults-work", case)
        if os.path.exists(self.work):
            remove_tree(self.work)
        os.makedirs(self.work)

    def env(self, overrides=None):
        env = dict(os.environ, STUB_WINEPREFIX=self.prefix, WINEDEBUG="-all")
        env["WINEDLLOVERRIDES"] = DEFAULT_OVERRIDES + (";" + overrides if overrides else "")
        return env

    def wine(self, *args, overrides=None, timeout=600, check_status=True):
        result = subprocess.run([WINE_RUN, *args], env=self.env(overrides),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=timeout)
        if check_status and result.returncode != 0:
            raise Failure(f"wine {' '.join(args)} failed ({result.returncode}): "
                          f"{result.stderr.strip()}")
        return result

    def run_children(self, runner_args, temp_dir, overrides=None, timeout=600):
        """Runs the runner; returns its per-child results in order."""
        args = [self.runner, "--env", "TMP=" + windows_path(temp_dir),
                "--env", "TEMP=" + windows_path(temp_dir), *runner_args]
        result = self.wine(*args, overrides=overrides, timeout=timeout)
        children = []
        for line in result.stdout.splitlines():
            match = re.match(r"child=(\d+) (?:exit=0x([0-9A-F]{8}) ms=([\d.]+)|"
                             r"start_error=(\d+)|(timeout))", line.strip())
            if not match:
                continue
            if match.group(2):
                children.append({"exit": int(match.group(2), 16), "ms": float(match.group(3))})
            elif match.group(4):
                children.append({"start_error": int(match.group(4))})
            else:
                children.append({"timeout": True})
        return children

    def run_stub(self, stub, args, temp_dir, overrides=None, count=1, timeout_ms=120000):
        """Runs the stub (a Linux path, or a Windows one such as R:\\stub.exe)
        with the argument texts args; returns the children's results."""
        program = windows_path(stub) if stub.startswith("/") else stub
        children = self.run_children(["--count", str(count), "--timeout", str(timeout_ms),
                                      "--", program, *args], temp_dir, overrides=overrides)
        check(len(children) == count, f"runner reported {len(children)} of {count} children")
        return children

    def pack(self, output, archive, cabinet):
        result = subprocess.run(
            [sys.executable, os.path.join(REPO, "tools", "pack"), "--kit", self.kit,
             "-o", output, "--resource", "B7", "TARVEL.PACKED.7Z", archive,
             "--resource", "BL", "SETUP.EX_", cabinet],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise Failure("packing failed: " + result.stdout)

    def setup_cabinet(self, output):
        """The fault setup program as "setup.exe" in an MSZIP cabinet."""
        with tempfile.TemporaryDirectory(dir=self.work) as scratch:
            named = os.path.join(scratch, "setup.exe")
            shutil.copyfile(self.setup, named)
            subprocess.run(["gcab", "-c", "-z", "-n", output, named], check=True)
        return output

    # Registry, through Wine's reg.exe in the 32-bit view.
    def reg_reset(self, values=None):
        key = client_state_key()
        self.wine("reg", "delete", key, "/f", "/reg:32", check_status=False)
        self.wine("reg", "delete", "HKCU\\Software\\Brivel", "/v", "TarvelInstallerCleanup",
                  "/f", "/reg:32", check_status=False)
        self.wine("reg", "add", key, "/f", "/reg:32")
        for name, value in (values or {}).items():
            self.wine("reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f",
                      "/reg:32")

    def reg_values(self):
        result = self.wine("reg", "query", client_state_key(), "/reg:32", check_status=False)
        values = {}
        for line in result.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_") and parts[0] != "(Default)":
                data = parts[2] if len(parts) > 2 else ""
                values[parts[0]] = int(data, 16) if parts[1] == "REG_DWORD" else data
        return values

    def reg_delete(self):
        self.wine("reg", "delete", client_state_key(), "/f", "/reg:32", check_status=False)


def remove_tree(path):
    # Never follows links: a test may plant one that points outside.
    if os.path.islink(path) or not os.path.isdir(path):
        os.unlink(path)
        return
    shutil.rmtree(path)


def make_archive(path, size_bytes):
    """An incompressible 7z archive (7z -mx0 of random bytes)."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as scratch:
        data = os.path.join(scratch, "product.bin")
        with open(data, "wb") as sink:
            left = size_bytes
            while left:
                chunk = min(left, 1 << 20)
                sink.write(os.urandom(chunk))
                left -= chunk
        subprocess.run([seven_zip_program(), "a", "-mx0", "-bd", "-bso0", path, data],
                       check=True)
    return path


def listing(path):
    return sorted(os.listdir(path))


def long_directory(base, total_windows_length):
    """A directory whose Windows path, with its trailing backslash, is
    total_windows_length units long: too long for a work directory beside an
    executable with a short name, so the stub falls back to the temp
    directory."""
    path = os.path.abspath(base)
    while True:
        need = total_windows_length - (len(windows_path(path)) + 1)
        if need <= 0:
            break
        step = min(need - 1, 60) if need > 1 else 0
        if step <= 0:
            raise Failure("cannot reach the wanted path length")
        path = os.path.join(path, "d" * step)
    check(len(windows_path(path)) + 1 == total_windows_length, "long path has the wrong length")
    os.makedirs(path, exist_ok=True)
    return path


def is_root():
    return os.geteuid() == 0


@contextlib.contextmanager
def tmpfs_drive(build, mount_point, size_bytes):
    """A tmpfs of size_bytes mounted at mount_point and given a free drive
    letter in the prefix; yields the letter ("R:")."""
    os.makedirs(mount_point, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_bytes}", "tmpfs",
                              mount_point], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
    if mounted.returncode != 0:
        raise CannotMount(mounted.stdout.strip())
    link = None
    try:
        devices = os.path.join(build.prefix, "dosdevices")
        for letter in "rqpomnlkjihgf":
            candidate = os.path.join(devices, letter + ":")
            try:
                os.symlink(mount_point, candidate)
            except FileExistsError:
                continue
            link = candidate
            break
        check(link is not None, "no free drive letter in the prefix")
        yield os.path.basename(link).upper()
    finally:
        if link:
            os.unlink(link)
        subprocess.run(["umount", mount_point], check=False)


def free_bytes(path):
    stats = os.statvfs(path)
    return stats.f_bavail * stats.f_frsize


def fill_to(path, mount_point, leave_free):
    """Writes a filler file at path so that leave_free bytes stay free."""
    if os.path.exists(path):
        os.unlink(path)
    size = free_bytes(mount_point) - leave_free
    check(size >= 0, "the drive is already fuller than wanted")
    with open(path, "wb") as sink:
        sink.truncate(0)
        left = size
        block = b"\xAA" * (1 << 20)
        while left:
            chunk = min(left, len(block))
            sink.write(block[:chunk])
            left -= chunk
    check(abs(free_bytes(mount_point) - leave_free) < 8192,
          f"filler left {free_bytes(mount_point)} free, wanted {leave_free}")


def pages(size, page=4096):
    return (size + page - 1) // page * page
