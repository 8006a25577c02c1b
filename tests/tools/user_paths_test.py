#!/usr/bin/env python3
"""The paths a user gives the four release tools (pack, sign, inspect, cab).

Two tables. OUT that is one of the inputs (by the same path, by ./, through a
hard link or a symbolic link) or that is not a regular file (a device node,
a FIFO, a directory, /dev/stdout, the empty string). Inputs that are not
regular files (a FIFO nobody writes to, /dev/zero, a directory) in every
option that names one. Each row must end in a refusal that says why, well
within the hang guard, with no traceback, every file's bytes unchanged and
nothing new left in the folder. A third table reads files past what the
format or the memory allows (sparse files, so they cost no disk).
"""
import concurrent.futures
import hashlib
import os
import resource
import stat
import subprocess
import sys

import tooltest
from tooltest import CAB, INSPECT, PACK, SIGN

# Not a speed limit: a row that takes this long is hanging.
HANG_GUARD_SECONDS = 30
WORKERS = 6


def fingerprint(folder):
    """Each entry of the folder with its kind and, for regular files, the
    hash of its bytes (symbolic links not followed)."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        if stat.S_ISREG(info.st_mode):
            with open(path, "rb") as source:
                found[name] = ("file", hashlib.sha256(source.read()).hexdigest())
        elif stat.S_ISLNK(info.st_mode):
            found[name] = ("link", os.readlink(path))
        else:
            found[name] = (stat.S_IFMT(info.st_mode), None)
    return found


def run_row(command, cwd, env=None, limit_memory=None):
    def limits():
        if limit_memory:
            resource.setrlimit(resource.RLIMIT_AS, (limit_memory, limit_memory))
    try:
        return subprocess.run([sys.executable] + command, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, errors="replace",
                              timeout=HANG_GUARD_SECONDS, preexec_fn=limits)
    except subprocess.TimeoutExpired as expired:
        return expired


class PathTableTestCase(tooltest.ToolTestCase):
    def setUp(self):
        super().setUp()
        self.work = self.path("work")
        os.mkdir(self.work)
        self.env = self.private_tmpdir_environment()
        installer = self.pack("--archive", self.archive(), "--setup", self.setup_program())
        self.assertEqual(installer.returncode, 0, installer.stderr)
        os.replace(self.path("out.exe"), self.path("work/installer.exe"))
        self.inputs = {
            "archive": self.archive(name="work/product.7z"),
            "setup": self.file("work/setup.exe", self.read(self.setup_program())),
            "cabinet": self.cabinet("work/setup.cab",
                                    [("setup.exe", self.read(self.setup_program()))]),
            "patch": self.file("work/setup.patch", b"a patch"),
            "resource": self.file("work/readme.txt", b"any bytes"),
            "installer": self.path("work/installer.exe"),
            # Only the checks of paths are reached; these need not be real.
            "cert": self.file("work/cert.pem", b"-----BEGIN CERTIFICATE-----\n"),
            "key": self.file("work/key.pem", b"-----BEGIN PRIVATE KEY-----\n"),
            "pkcs12": self.file("work/signer.p12", b"\x30\x82"),
            "pass": self.file("work/pass.txt", b"secret\n"),
        }

    def command(self, tool, out, **replaced):
        """The tool's command line with inputs (by role) replaced as given."""
        i = dict(self.inputs, **replaced)
        kit = ["--kit", i.get("kit", tooltest.ARGS.kit)]
        if tool == "pack-setup":
            return [PACK, *kit, "-o", out, "--archive", i["archive"], "--setup", i["setup"],
                    "--resource", "B7", "README", i["resource"],
                    "--sign-cert", i["cert"], "--sign-key", i["key"],
                    "--sign-pass-file", i["pass"]]
        if tool == "pack-cab":
            return [PACK, *kit, "-o", out, "--archive", i["archive"], "--setup-cab", i["cabinet"]]
        if tool == "pack-patch":
            return [PACK, *kit, "-o", out, "--archive", i["archive"], "--setup-patch", i["patch"],
                    "--previous-version", "1.0", "--sign-pkcs12", i["pkcs12"]]
        if tool == "sign":
            return [SIGN, i["installer"], *(["-o", out] if out is not None else []),
                    "--sign-cert", i["cert"], "--sign-key", i["key"],
                    "--sign-pass-file", i["pass"]]
        if tool == "sign-pkcs12":
            return [SIGN, i["installer"], "-o", out, "--sign-pkcs12", i["pkcs12"]]
        if tool == "inspect":
            return [INSPECT, i["installer"]]
        if tool == "cab":
            return [CAB, "-o", out, i["setup"]]
        raise AssertionError(tool)

    def check_rows(self, rows, expected_exit=None):
        """rows: (description, command, reason expected on stderr). All run
        in parallel; each is then checked on its own."""
        before = fingerprint(self.work)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(lambda row: run_row(row[1], self.work, self.env), rows))
        for (description, _, reason), result in zip(rows, results):
            with self.subTest(description):
                self.assertNotIsInstance(result, subprocess.TimeoutExpired, "it hung")
                self.assertNotIn("Traceback", result.stderr + result.stdout)
                self.assertGreater(result.returncode, 0, result.stderr)
                if expected_exit is not None:
                    self.assertEqual(result.returncode, expected_exit, result.stderr)
                # The reason comes first (a usage text may follow it).
                self.assertIn(reason, result.stderr.splitlines()[0], result.stderr)
        self.assertEqual(fingerprint(self.work), before, "a file changed, or one was left")
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])


class OutputIsAnInputTest(PathTableTestCase):
    def test_refused_with_every_input_unchanged(self):
        os.link(self.inputs["key"], os.path.join(self.work, "hard-link-to-key"))
        os.link(self.inputs["setup"], os.path.join(self.work, "hard-link-to-setup"))
        os.symlink("product.7z", os.path.join(self.work, "link-to-archive"))
        os.symlink(self.inputs["pass"], os.path.join(self.work, "link-to-pass"))
        os.symlink("setup.exe", os.path.join(self.work, "link-to-setup"))
        # Which inputs each tool reads, by role.
        reads = {"pack-setup": ["archive", "setup", "resource", "cert", "key", "pass"],
                 "pack-cab": ["cabinet"], "pack-patch": ["patch", "pkcs12"],
                 "sign": ["cert", "key", "pass"], "sign-pkcs12": ["pkcs12"], "cab": ["setup"]}
        same = "it is the same file as"
        rows = []
        for tool, roles in reads.items():
            for role in roles:
                path = self.inputs[role]
                rows.append((f"{tool}: OUT is the {role}", self.command(tool, path), same))
                rows.append((f"{tool}: OUT is ./ the {role}",
                             self.command(tool, "./" + os.path.basename(path)), same))
            hard, link = {"pack-setup": ("hard-link-to-key", "link-to-archive"),
                          "sign": ("hard-link-to-key", "link-to-pass"),
                          "cab": ("hard-link-to-setup", "link-to-setup")}.get(tool, (None, None))
            if hard is not None:
                rows.append((f"{tool}: OUT is a hard link to an input", self.command(tool, hard),
                             same))
                rows.append((f"{tool}: OUT is a symbolic link to an input",
                             self.command(tool, link), same))
        # An input given as a symbolic link to OUT: looked up through the
        # link, so OUT is the file the input reads.
        for tool, role, link in (("pack-setup", "archive", "link-to-archive"),
                                 ("sign", "pass", "link-to-pass"), ("cab", "setup", "link-to-setup")):
            rows.append((f"{tool}: the {role} is a symbolic link to OUT",
                         self.command(tool, self.inputs[role],
                                      **{role: os.path.join(self.work, link)}), same))
        self.check_rows(rows)

    def test_output_that_is_not_a_regular_file(self):
        os.mkfifo(os.path.join(self.work, "fifo"))
        os.mkdir(os.path.join(self.work, "folder"))
        devices = []
        if os.geteuid() == 0:
            # A copy of /dev/null's node: replacing it would need root, as in CI.
            os.mknod(os.path.join(self.work, "null-node"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            devices.append(("a device node", "null-node", "character device"))
        cases = devices + [("a FIFO", "fifo", "FIFO"), ("a directory", "folder", "a directory"),
                           ("/dev/stdout (a pipe)", "/dev/stdout", "FIFO"),
                           ("the empty string", "", "names no file"),
                           ("in a folder that does not exist", "nowhere/out.exe",
                            "cannot write nowhere/out.exe: directory nowhere does not exist")]
        rows = [(f"{tool}: OUT is {what}", self.command(tool, out), reason)
                for tool in ("pack-setup", "sign", "cab") for what, out, reason in cases]
        self.check_rows(rows)
        if devices:
            self.assertTrue(stat.S_ISCHR(os.lstat(os.path.join(self.work, "null-node")).st_mode))


class OutputThroughALinkTest(PathTableTestCase):
    def test_a_link_is_written_through_and_kept(self):
        with open(os.path.join(self.work, "earlier.exe"), "wb") as out:
            out.write(b"an earlier output")
        for tool in ("pack-cab", "cab"):
            for description, target in (("an earlier output", "earlier.exe"),
                                        ("a file not made yet", f"new-{tool}.exe")):
                with self.subTest(f"{tool}: OUT is a symbolic link to {description}"):
                    link = os.path.join(self.work, f"link-{tool}-{target}")
                    os.symlink(target, link)
                    result = run_row(self.command(tool, link), self.work, self.env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(os.readlink(link), target, "the link is kept")
                    with open(os.path.join(self.work, target), "rb") as written:
                        magic = b"MZ" if tool == "pack-cab" else b"MSCF"
                        self.assertEqual(written.read(len(magic)), magic)
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])

    def test_a_relative_link_target_is_taken_from_the_links_folder(self):
        os.mkdir(os.path.join(self.work, "sub"))
        for tool in ("pack-cab", "cab"):
            with self.subTest(tool):
                link = os.path.join(self.work, "sub", f"link-{tool}")
                os.symlink(f"new-{tool}.out", link)
                # Run from work/, where the same relative name means another file.
                result = run_row(self.command(tool, os.path.join("sub", f"link-{tool}")),
                                 self.work, self.env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(self.work, "sub", f"new-{tool}.out")))
                self.assertFalse(os.path.exists(os.path.join(self.work, f"new-{tool}.out")))
                self.assertEqual(os.readlink(link), f"new-{tool}.out", "the link is kept")
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])


class InputIsNotARegularFileTest(PathTableTestCase):
    def test_refused_before_reading(self):
        os.mkfifo(os.path.join(self.work, "fifo"))
        os.mkdir(os.path.join(self.work, "folder"))
        kinds = [("a FIFO nobody writes to", os.path.join(self.work, "fifo"), "FIFO"),
                 ("/dev/zero", "/dev/zero", "character device"),
                 ("a directory", os.path.join(self.work, "folder"), "directory")]
        slots = [("pack-setup", role) for role in
                 ("archive", "setup", "resource", "cert", "key", "pass")]
        slots += [("pack-cab", "cabinet"), ("pack-patch", "patch"), ("pack-patch", "pkcs12")]
        slots += [("sign", role) for role in ("installer", "cert", "key", "pass")]
        slots += [("sign-pkcs12", "pkcs12"), ("inspect", "installer"), ("cab", "setup")]
        out = os.path.join(self.path("out.exe"))
        rows = [(f"{tool}: the {role} is {what}", self.command(tool, out, **{role: path}),
                 f"{reason}")
                for tool, role in slots for what, path, reason in kinds]
        # The stub kit's kit.json, in a kit folder of each kind.
        for index, (what, path, reason) in enumerate(kinds):
            kit = os.path.join(self.path(f"kit-{index}"))
            os.mkdir(kit)
            os.symlink(path, os.path.join(kit, "kit.json"))
            rows.append((f"pack: the stub kit's kit.json is {what}",
                         self.command("pack-setup", out, kit=kit), reason))
        self.check_rows(rows)
        self.assertFalse(os.path.exists(out))


class InputTooLargeTest(PathTableTestCase):
    def sparse(self, name, size, start=b""):
        path = os.path.join(self.path("big"), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(start)
            out.truncate(size)
        return path

    def test_refused_before_reading_or_when_memory_runs_out(self):
        beyond_pe = self.sparse("beyond.7z", 2**32, tooltest.SEVEN_ZIP)
        beyond_cabinet = self.sparse("beyond-setup.exe", 65535 * 32768 + 1, b"MZ")
        large_setup = self.sparse("large-setup.exe", 600 * 2**20, b"MZ")
        out = self.path("out.exe")
        rows = [("pack: an archive past a resource's 32-bit size",
                 self.command("pack-cab", out, archive=beyond_pe), None, "too large"),
                ("inspect: a file past a PE file's 32-bit offsets",
                 self.command("inspect", out, installer=beyond_pe), None, "too large"),
                ("sign: a file past a PE file's 32-bit offsets",
                 self.command("sign", out, installer=beyond_pe), None, "too large"),
                ("pack: a setup program past what a cabinet folder holds",
                 self.command("pack-setup", out, setup=beyond_cabinet), None, "too large"),
                # pack checks a setup program's headers through a window, so
                # one larger than the memory limit is judged by them (a large
                # one packs within the limit: see setup_program_test).
                ("pack: a setup program larger than the memory limit",
                 self.command("pack-setup", out, setup=large_setup), 300 * 2**20,
                 "is not a whole Windows program")]
        for description, command, memory, reason in rows:
            with self.subTest(description):
                result = run_row(command, self.work, self.env, memory)
                self.assertNotIsInstance(result, subprocess.TimeoutExpired, "it hung")
                self.assertNotIn("Traceback", result.stderr + result.stdout)
                self.assertGreater(result.returncode, 0, result.stderr)
                self.assertIn(reason, result.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])


    def test_pack_and_inspect_stay_within_a_memory_limit(self):
        """Pack copies a payload in pieces and inspect reads an installer
        through a window, so a payload twice the memory they may use is no
        bar to either."""
        os.makedirs(self.path("big"), exist_ok=True)
        large = tooltest.write_seven_zip(os.path.join(self.path("big"), "large.7z"), 600 * 2**20)
        out = self.path("out.exe")
        for description, command in (
                ("pack", [PACK, "--kit", tooltest.ARGS.kit, "-o", out, "--archive", large,
                          "--setup-patch", self.inputs["patch"], "--previous-version", "1.0"]),
                ("inspect", self.command("inspect", out, installer=out))):
            with self.subTest(description):
                result = run_row(command, self.work, self.env, 300 * 2**20)
                self.assertNotIsInstance(result, subprocess.TimeoutExpired, "it hung")
                self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreater(os.path.getsize(out), 600 * 2**20)
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])


if __name__ == "__main__":
    tooltest.main()
