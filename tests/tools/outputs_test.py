#!/usr/bin/env python3
"""What pack, sign, inspect and the cabinet writer leave and say about their
outputs.

- A summary that cannot be written (stdout on /dev/full, or closed) never
  turns a written OUT into a failure, nor a failure into success; inspect's
  report that cannot be written has its own exit code, 3.
- The summary describes the file this run made, even when another run
  replaces OUT right after this one's rename.
- A new OUT gets 0777 (an image) or 0666 (a cabinet) less the umask; sign
  in place keeps the installer's mode.
- OUT is never one of the tools' own files, the cabinet writer or the kit,
  in the installed layout (a copy of it here), however it is reached.
- A full file system (a small tmpfs, as root), a file-size limit, a
  limit of open files and a permission denied give one line naming the path; a kit.json that names
  no image and a writer that fails without a word give one true line.
- A payload that changes size while pack copies it is refused.
"""
import hashlib
import json
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

import tooltest
from tooltest import CAB, INSPECT, PACK, SIGN, TOOLS

SUMMARY_WARNING = "warning: the summary could not be written"
EXIT_NO_REPORT = 3
# Runs a tool's main() with temporaries.commit followed at once by another
# run's rename onto the same OUT; prints the SHA-256 of what it committed.
OVERTAKEN = textwrap.dedent("""\
    import hashlib, importlib, os, sys
    tool = importlib.import_module("tarvel_release." + os.path.basename(sys.argv[1]))
    from tarvel_release.cli import temporaries
    commit = temporaries.commit

    def overtaken(path, final_path):
        with open(path, "rb") as source:
            print("committed:", hashlib.sha256(source.read()).hexdigest(), file=sys.stderr)
        commit(path, final_path)
        with open(final_path + ".other", "wb") as other:
            other.write(b"another run's OUT")
        os.replace(final_path + ".other", final_path)

    temporaries.commit = overtaken
    sys.exit(tool.main(sys.argv[2:]))
    """)


def sha256(path):
    with open(path, "rb") as source:
        return hashlib.sha256(source.read()).hexdigest()


def close_stdout():
    os.close(1)


def stdout_on_full_device():
    os.dup2(os.open("/dev/full", os.O_WRONLY), 1)


UNWRITABLE_STDOUT = (("stdout on /dev/full", dict(stdout=None, preexec_fn=stdout_on_full_device)),
                     ("stdout closed", dict(stdout=None, preexec_fn=close_stdout)))


def summary_field(output, key):
    return dict(line.split(": ", 1) for line in output.splitlines())[key]


class OutputsTestCase(tooltest.ToolTestCase):
    def setUp(self):
        super().setUp()
        self.env = self.private_tmpdir_environment()
        self.archive_path = self.archive()
        self.cert, self.key = tooltest.signing_pair(self.dir)
        self.installer = self.path("installer.exe")
        made = self.run_tool(PACK, "--kit", tooltest.ARGS.kit, "-o", self.installer, "--archive",
                             self.archive_path, "--setup", self.setup_program())
        self.assertEqual(made.returncode, 0, made.stderr)

    def commands(self, out):
        """(name, command) of a successful run of each tool writing out."""
        return [("pack", [PACK, "--kit", tooltest.ARGS.kit, "-o", out, "--archive",
                          self.archive_path, "--setup", self.setup_program()]),
                ("sign", [SIGN, self.installer, "-o", out, "--sign-cert", self.cert,
                          "--sign-key", self.key]),
                ("cab", [CAB, "-o", out, self.setup_program()])]

    def run_command(self, command, stdout=subprocess.PIPE, **options):
        return subprocess.run([sys.executable, *command], stdout=stdout, stderr=subprocess.PIPE,
                              text=True, env=options.pop("env", self.env), **options)

    def beside(self, path):
        return sorted(name for name in os.listdir(os.path.dirname(path))
                      if name.startswith("."))

    def assertNothingLeft(self, out):
        self.assertEqual(self.beside(out), [])
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])


class SummaryTest(OutputsTestCase):
    def test_a_summary_that_cannot_be_written(self):
        for way, options in UNWRITABLE_STDOUT:
            for tool, command in self.commands(self.path("out")):
                with self.subTest(f"{tool} succeeds, {way}"):
                    self.file("out", b"the previous OUT")
                    result = self.run_command(command, **options)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(SUMMARY_WARNING, result.stderr)
                    self.assertTrue(result.stderr.rstrip().endswith(
                        f"; {self.path('out')} was written"), result.stderr)
                    self.assertTrue(self.read("out").startswith(b"MSCF" if tool == "cab"
                                                                else b"MZ"), "OUT is not new")
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertNothingLeft(self.path("out"))
                with self.subTest(f"{tool} fails, {way}"):
                    self.file("out", b"the previous OUT")
                    broken = [self.path("missing") if argument in (self.archive_path,
                                                                  self.installer,
                                                                  self.setup_program())
                              else argument for argument in command]
                    result = self.run_command(broken, **options)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(self.read("out"), b"the previous OUT")
                    self.assertNotIn(SUMMARY_WARNING, result.stderr)
                    self.assertNothingLeft(self.path("out"))

    def test_inspect_report_that_cannot_be_written_has_its_own_code(self):
        for way, options in UNWRITABLE_STDOUT:
            for form in ([], ["--json"]):
                with self.subTest(way, form=form):
                    result = self.run_command([INSPECT, self.installer, *form], **options)
                    self.assertEqual(result.returncode, EXIT_NO_REPORT, result.stderr)
                    self.assertIn("the report could not be written", result.stderr)
        self.assertEqual(self.run_command([INSPECT, self.installer]).returncode, 0)

    def test_the_summary_describes_this_runs_file(self):
        """Another run's OUT lands right after this one's rename: the summary
        still gives the size and SHA-256 of the file this run made."""
        for tool, command in self.commands(self.path("out.exe"))[:2]:
            with self.subTest(tool):
                result = subprocess.run(
                    [sys.executable, "-c", OVERTAKEN, *command], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, env=dict(
                        self.env, PYTHONPATH=TOOLS))
                self.assertEqual(result.returncode, 0, result.stderr)
                committed = result.stderr.split("committed: ", 1)[1].split()[0]
                self.assertEqual(summary_field(result.stdout, "sha256"), committed)
                self.assertNotEqual(sha256(self.path("out.exe")), committed, "not overtaken")


class ModeTest(OutputsTestCase):
    def test_new_outputs_follow_the_umask(self):
        for mask in (0o000, 0o022, 0o077):
            for tool, command in self.commands(self.path(f"new-{mask:03o}")):
                with self.subTest(tool, umask=f"{mask:03o}"):
                    out = self.path(f"new-{mask:03o}")
                    result = self.run_command(command, preexec_fn=lambda: os.umask(mask))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    full = 0o666 if tool == "cab" else 0o777
                    self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), full & ~mask)
                    os.unlink(out)

    def test_a_umask_without_the_owners_bits_fails_no_tool(self):
        """umask 0177 to 0777 would make the tools' own temporary folders
        unwritable to them; they are made as if it kept the owner's bits,
        OUT still gets the caller's umask, and nothing is left behind. Run
        as nobody when the tests run as root, who would not notice."""
        if os.geteuid() == 0 and not tooltest.readable_by_nobody(PACK, tooltest.ARGS.kit):
            self.skipTest("the checkout cannot be read by nobody")
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(self.dir, 0o755)
        for path in (shared, self.env["TMPDIR"]):
            os.chmod(path, 0o777)
        inputs = {}
        for name, path in (("archive", self.archive_path), ("installer", self.installer),
                           ("cert", self.cert), ("key", self.key)):
            inputs[name] = shutil.copy(path, os.path.join(shared, os.path.basename(path)))
            os.chmod(inputs[name], 0o644)

        def as_caller(mask):
            def start():
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
                os.umask(mask)
            return start

        for mask in (0o177, 0o277, 0o377, 0o777):
            out = os.path.join(shared, f"out-{mask:03o}")
            commands = [("pack", [PACK, "--kit", tooltest.ARGS.kit, "-o", out, "--archive",
                                  inputs["archive"], "--setup", self.setup_program()], 0o777),
                        ("sign", [SIGN, inputs["installer"], "-o", out, "--sign-cert",
                                  inputs["cert"], "--sign-key", inputs["key"]], 0o777),
                        ("cab", [CAB, "-o", out, self.setup_program()], 0o666),
                        ("inspect", [INSPECT, inputs["installer"]], None)]
            for tool, command, full in commands:
                with self.subTest(tool, umask=f"{mask:03o}"):
                    result = self.run_command(command, preexec_fn=as_caller(mask))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertNotIn("removed", result.stderr)
                    if full is not None:
                        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), full & ~mask)
                        os.unlink(out)
                    self.assertEqual(self.beside(out), [])
                    self.assertEqual(os.listdir(self.env["TMPDIR"]), [])

    def test_sign_in_place_keeps_the_owner_and_group(self):
        """Root signing another user's installer in place leaves it that
        user's."""
        if os.geteuid() != 0:
            self.skipTest("only root can sign another user's installer in place")
        installer = self.path("theirs.exe")
        shutil.copyfile(self.installer, installer)
        os.chown(installer, 65534, 65534)
        result = self.run_command([SIGN, installer, "--sign-cert", self.cert, "--sign-key",
                                   self.key, "--quiet"])
        self.assertEqual(result.returncode, 0, result.stderr)
        signed = os.stat(installer)
        self.assertEqual((signed.st_uid, signed.st_gid), (65534, 65534))

    def test_sign_in_place_keeps_the_mode(self):
        for mode in (0o600, 0o640, 0o751):
            with self.subTest(mode=f"{mode:03o}"):
                installer = self.path(f"in-place-{mode:03o}.exe")
                shutil.copyfile(self.installer, installer)
                os.chmod(installer, mode)
                result = self.run_command([SIGN, installer, "--sign-cert", self.cert,
                                           "--sign-key", self.key, "--quiet"],
                                          preexec_fn=lambda: os.umask(0o022))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(installer).st_mode), mode)


def tree_fingerprint(root):
    """Every file under root and its hash (a link: its target). Python's
    byte-code caches are left out: the interpreter writes them beside the
    modules when a tool runs (unless PYTHONDONTWRITEBYTECODE is set)."""
    found = {}
    for folder, folders, names in os.walk(root):
        if "__pycache__" in folders:
            folders.remove("__pycache__")
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = os.readlink(path) if os.path.islink(path) \
                else sha256(path)
    return found


class OwnFilesTest(OutputsTestCase):
    def test_out_is_never_one_of_the_tools_own_files(self):
        # The installed layout: PREFIX/lib/tarvel-release/{tools,kit,host/bin/tarvel-cab},
        # PREFIX/bin/tarvel-* linking to the tools.
        prefix = self.path("prefix")
        release = os.path.join(prefix, "lib", "tarvel-release")
        shutil.copytree(TOOLS, os.path.join(release, "tools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(tooltest.ARGS.kit, os.path.join(release, "kit"))
        version_header = os.path.join(release, "res", "version.h")
        os.makedirs(os.path.dirname(version_header))
        shutil.copy2(os.path.join(tooltest.REPO, "res", "version.h"), version_header)
        # A copy of the interpreter runs the rows that aim at it, so that a
        # tool that failed to refuse destroys the copy, never the system's.
        python = self.path("interpreter/python3")
        renamed = "python-by-a-name-not-on-path"
        os.makedirs(os.path.dirname(python))
        shutil.copy2(os.path.realpath(sys.executable), python)
        writer = os.path.join(release, "host", "bin", "tarvel-cab")
        os.makedirs(os.path.dirname(writer))
        shutil.copy2(os.environ["TARVEL_CAB"], writer)
        os.makedirs(os.path.join(prefix, "bin"))
        for tool in ("pack", "sign", "cab"):
            os.symlink(os.path.join("..", "lib", "tarvel-release", "tools", tool),
                       os.path.join(prefix, "bin", f"tarvel-{tool}"))
        other_writer = self.path("elsewhere/tarvel-cab")
        os.makedirs(os.path.dirname(other_writer))
        shutil.copy2(writer, other_writer)
        env = {name: value for name, value in self.env.items() if name not in ("TARVEL_CAB",
                                                                                "STUB_KIT")}
        with open(os.path.join(release, "kit", "kit.json")) as kit:
            image = os.path.join(release, "kit", json.load(kit)["image"])
        def bin_tool(name):
            return os.path.join(prefix, "bin", f"tarvel-{name}")

        def pack(out):
            return [bin_tool("pack"), "-o", out, "--archive", self.archive_path, "--setup",
                    self.setup_program()]

        def sign(out):
            return [bin_tool("sign"), self.installer, "-o", out, "--sign-cert", self.cert,
                    "--sign-key", self.key]
        rows = [
            ("pack -o PREFIX/bin/tarvel-pack", pack(bin_tool("pack")), {},
             "one of the release tools' own files"),
            ("pack -o a new file among the tools", pack(os.path.join(release, "tools", "tarvel_release",
                                                                     "new.py")), {},
             "one of the release tools' own files"),
            ("pack -o the kit's kit.json", pack(os.path.join(release, "kit", "kit.json")), {},
             "the stub kit"),
            ("pack -o the kit's stub image", pack(image), {}, "stub kit"),
            ("pack -o the cabinet writer", pack(writer), {}, "the cabinet writer"),
            ("pack -o $TARVEL_CAB", pack(other_writer), {"TARVEL_CAB": other_writer},
             "the cabinet writer"),
            ("sign -o PREFIX/bin/tarvel-sign", sign(bin_tool("sign")), {},
             "one of the release tools' own files"),
            ("sign -o the cabinet writer", sign(writer), {}, "the cabinet writer"),
            ("sign -o the kit's kit.json", sign(os.path.join(release, "kit", "kit.json")), {},
             "the stub kit"),
            ("cab -o the cabinet writer", [bin_tool("cab"), "-o", writer, self.setup_program()],
             {}, "release tools' own files"),
            ("cab -o PREFIX/bin/tarvel-pack", [bin_tool("cab"), "-o", bin_tool("pack"),
                                               self.setup_program()], {},
             "one of the release tools' own files"),
            ("cab -o the kit's kit.json", [bin_tool("cab"), "-o", os.path.join(
                release, "kit", "kit.json"), self.setup_program()], {},
             "one of the release tools' own files"),
            ("tarvel-cab itself -o its own program", [writer, "-o", writer, self.setup_program()],
             {}, "the cabinet writer itself"),
            ("pack -o the version header", pack(version_header), {},
             "one of the release tools' own files"),
            ("pack -o a new file beside the version header",
             pack(os.path.join(release, "res", "other.h")), {},
             "one of the release tools' own files"),
            ("cab -o the version header", [bin_tool("cab"), "-o", version_header,
                                           self.setup_program()], {},
             "one of the release tools' own files"),
            ("pack -o the interpreter running it", [python, *pack(python)], {},
             "the Python interpreter running this tool"),
            ("pack -o /proc/self/exe", [python, *pack("/proc/self/exe")], {},
             "the Python interpreter running this tool"),
            ("sign -o the interpreter running it", [python, *sign(python)], {},
             "the Python interpreter running this tool"),
            # Started under a name not on PATH, Python cannot tell its own
            # path (sys.executable is empty); the kernel still can.
            ("pack -o its interpreter, started under another name",
             [renamed, *pack(python)], {}, "the Python interpreter running this tool"),
            ("cab -o the interpreter running its driver",
             [python, bin_tool("cab"), "-o", python, self.setup_program()], {},
             "one of the release tools' own files"),
        ]
        before = tree_fingerprint(prefix), sha256(other_writer), sha256(python)
        for description, command, extra, reason in rows:
            with self.subTest(description):
                result = subprocess.run(command if command[0] in (writer, python, renamed) else
                                        [sys.executable, *command], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=dict(env, **extra),
                                        executable=python if command[0] == renamed else None)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertIn("which would be destroyed", result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual((tree_fingerprint(prefix), sha256(other_writer), sha256(python)),
                         before)
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])


def limited(kind, value):
    def limit():
        resource.setrlimit(kind, (value, value))
    return limit


class MemoryLimitTest(OutputsTestCase):
    def test_memory_running_out_anywhere_is_one_line(self):
        """Under a memory limit each tool fails where it runs out, in its
        imports or later: exit status 2 and one line (inspect --json: its
        record too), never a traceback. Limits below what the interpreter
        itself needs to start are no test of the tools."""
        out = self.path("out")
        commands = [("pack", [PACK, "--kit", tooltest.ARGS.kit, "-o", out, "--archive",
                              self.archive_path, "--setup-patch", self.archive_path,
                              "--previous-version", "1"]),
                    ("sign", [SIGN, self.installer, "-o", out, "--sign-cert", self.cert,
                              "--sign-key", self.key]),
                    ("cab", [CAB, "-o", out, self.setup_program()]),
                    ("inspect", [INSPECT, self.installer, "--json"])]
        for tool, command in commands:
            ran_out = 0
            for mebibytes in range(12, 48, 2):
                with self.subTest(tool, limit=f"{mebibytes} MiB"):
                    result = self.run_command(command, preexec_fn=limited(
                        resource.RLIMIT_AS, mebibytes << 20))
                    if "Fatal Python error" in result.stderr:
                        continue  # the interpreter itself could not start
                    self.assertNotIn("Traceback", result.stderr)
                    if result.returncode == 2:
                        ran_out += 1
                        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                        self.assertRegex(result.stderr, "memory")
                    if tool == "inspect":
                        json.loads(result.stdout)
                    if os.path.exists(out):
                        os.unlink(out)
                    self.assertNothingLeft(out)
            self.assertGreater(ran_out, 0, f"no limit made {tool} run out of memory")


class FullFileSystemTest(OutputsTestCase):
    def check_refusals(self, rows, options):
        for description, out, command, reason in rows:
            with self.subTest(description):
                result = self.run_command(command, **options)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.splitlines(), [f"{reason}"], result.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertNothingLeft(out)

    def rows(self, folder, reason):
        large = self.archive(3 << 20, "large.7z")
        installer = self.path("large-installer.exe")
        made = self.run_tool(PACK, "--kit", tooltest.ARGS.kit, "-o", installer, "--archive",
                             large, "--setup-patch", large, "--previous-version", "1")
        self.assertEqual(made.returncode, 0, made.stderr)
        out = os.path.join(folder, "out")
        return [("pack", out, [PACK, "--kit", tooltest.ARGS.kit, "-o", out, "--archive", large,
                               "--setup", self.setup_program()],
                 f"pack: cannot write {out}: {reason}"),
                ("sign", out, [SIGN, installer, "-o", out, "--sign-cert", self.cert, "--sign-key",
                               self.key], f"sign: cannot write {out}: {reason}"),
                ("cab", out, [CAB, "-o", out, "--method", "none", large],
                 f"tarvel-cab: cannot write {out}: {reason}")]

    def test_inspect_blames_its_temporary_not_the_installer(self):
        """inspect's one scratch copy, the setup cabinet's in memory, cannot
        be written under a file-size limit: the message names the copy,
        never the installer. A signature needs no copy at all: a signed
        installer is judged under the same limit."""
        signed = self.path("signed-differential.exe")
        made = self.run_tool(PACK, "--kit", tooltest.ARGS.kit, "-o", signed, "--archive",
                             self.archive_path, "--setup-patch", self.archive_path,
                             "--previous-version", "1", "--sign-cert", self.cert,
                             "--sign-key", self.key)
        self.assertEqual(made.returncode, 0, made.stderr)
        under_limit = dict(preexec_fn=limited(resource.RLIMIT_FSIZE, 4096))
        for form in ([], ["--json"]):
            with self.subTest(form=form):
                result = self.run_command([INSPECT, self.installer, *form], **under_limit)
                self.assertEqual(result.returncode, 2, result.stderr)
                line, = result.stderr.splitlines()
                self.assertEqual(line, "inspect: cannot write the temporary setup-cabinet "
                                       "(a file in memory): File too large")
                if form:
                    self.assertEqual(json.loads(result.stdout)["error"],
                                     line[len("inspect: "):])
                self.assertEqual(os.listdir(self.env["TMPDIR"]), [])
        result = self.run_command([INSPECT, signed], **under_limit)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("signature: valid", result.stdout)
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])

    def test_a_file_size_limit_names_the_path(self):
        self.check_refusals(self.rows(self.dir, "File too large"),
                            dict(preexec_fn=limited(resource.RLIMIT_FSIZE, 1 << 20)))

    def test_a_full_file_system_names_the_path(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        small = self.path("small")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                                 stderr=subprocess.PIPE, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
        try:
            self.check_refusals(self.rows(small, "No space left on device"), {})
        finally:
            subprocess.run(["umount", small], check=True)

    def test_permission_denied_names_the_path(self):
        """A folder OUT cannot be made in and an input that cannot be read,
        for a user other than root (root is let through): as root the tools
        run as nobody, with Debian's python3."""
        if os.geteuid() == 0:
            if not (shutil.which("setpriv") and os.path.exists("/usr/bin/python3")):
                self.skipTest("running as nobody needs setpriv and /usr/bin/python3")
            runner = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/usr/bin/python3"]
            if subprocess.run([*runner, "-c", f"open({PACK!r})"], stderr=subprocess.DEVNULL,
                              cwd="/").returncode != 0:
                self.skipTest("the checkout cannot be read by nobody")
        else:
            runner = [sys.executable]
        os.chmod(self.dir, 0o755)
        os.chmod(self.env["TMPDIR"], 0o777)
        for path in (self.key, self.cert):
            os.chmod(path, 0o644)
        locked = self.path("locked")
        os.mkdir(locked, 0o555)
        unreadable = self.file("unreadable.7z", self.read(self.archive_path))
        os.chmod(unreadable, 0)
        out = os.path.join(locked, "out")
        pack = [PACK, "--kit", tooltest.ARGS.kit, "--setup", self.setup_program()]
        rows = [("pack, OUT in a folder it cannot write",
                 [*pack, "-o", out, "--archive", self.archive_path],
                 f"pack: cannot write {out}: Permission denied"),
                ("pack, an archive it cannot read",
                 [*pack, "-o", self.path("new.exe"), "--archive", unreadable],
                 f"pack: cannot read {unreadable}: Permission denied"),
                ("sign, OUT in a folder it cannot write",
                 [SIGN, self.installer, "-o", out, "--sign-cert", self.cert, "--sign-key",
                  self.key], f"sign: cannot write {out}: Permission denied"),
                ("cab, OUT in a folder it cannot write", [CAB, "-o", out, self.setup_program()],
                 f"tarvel-cab: cannot write {out}: Permission denied"),
                ("inspect, an installer it cannot read", [INSPECT, unreadable],
                 f"inspect: cannot read {unreadable}: Permission denied")]
        for description, command, line in rows:
            with self.subTest(description):
                result = subprocess.run([*runner, *command], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env, cwd="/")
                self.assertGreater(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.splitlines(), [line])
        self.assertEqual(os.listdir(locked), [])
        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])
        self.assertFalse(os.path.exists(self.path("new.exe")))

    def test_few_open_files_is_one_line_naming_what_failed(self):
        out = self.path("out")
        for tool, command in self.commands(out) + [("inspect", [INSPECT, self.installer])]:
            for count in range(5, 12):
                with self.subTest(tool, open_files=count):
                    if os.path.exists(out):
                        os.unlink(out)
                    result = self.run_command(
                        command, preexec_fn=limited(resource.RLIMIT_NOFILE, count))
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertNothingLeft(out)
                    if result.returncode == 0:
                        continue
                    self.assertEqual(result.returncode, 2 if tool == "inspect" else 1,
                                     result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn("Too many open files", result.stderr)
                    self.assertIn(os.sep, result.stderr, "no path is named")
                    self.assertNotIn("[Errno", result.stderr)
                    self.assertNotIn("None", result.stderr)
                    self.assertFalse(os.path.exists(out))


class BrokenKitOrWriterTest(OutputsTestCase):
    def test_one_true_line(self):
        stand_in = self.path("killed-writer")
        with open(stand_in, "w") as script:
            script.write("#!/bin/sh\nkill -9 $$\n")
        os.chmod(stand_in, 0o755)
        pack = [PACK, "-o", self.path("out.exe"), "--archive", self.archive_path, "--setup",
                self.setup_program()]
        rows = []
        for index, text in enumerate(('{}', '{"image": 5}', '[]', '{"image": ""}', '"stub.exe"')):
            kit = self.path(f"kit-{index}")
            os.mkdir(kit)
            with open(os.path.join(kit, "kit.json"), "w") as out:
                out.write(text)
            rows.append((f"kit.json {text}", [*pack, "--kit", kit], {}, "names no stub image"))
        kit = ["--kit", tooltest.ARGS.kit]
        rows += [("TARVEL_CAB=/bin/false", [*pack, *kit], {"TARVEL_CAB": "/bin/false"},
                  "/bin/false exited with status 1, without giving a reason"),
                 ("a writer killed by SIGKILL", [*pack, *kit], {"TARVEL_CAB": stand_in},
                  f"{stand_in} was killed by signal 9 (SIGKILL)")]
        for description, command, extra, reason in rows:
            with self.subTest(description):
                result = self.run_command(command, env=dict(self.env, **extra))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertNotIn("above", result.stderr)
                self.assertNothingLeft(self.path("out.exe"))


class PayloadThatChangesTest(unittest.TestCase):
    def test_a_payload_that_changes_size_during_the_copy_is_refused(self):
        from tarvel_release.pe import payload_copy
        copy_bytes = payload_copy.copy_bytes
        for change, size in (("grows", 5 << 20), ("shrinks", 5 << 20),
                             ("grows (summed by workers)", 96 << 20)):
            with self.subTest(change), tempfile.TemporaryDirectory() as folder:
                source = tooltest.write_seven_zip(os.path.join(folder, "payload"), size)

                def changing(*arguments, **options):
                    with open(source, "r+b") as payload:
                        payload.truncate(size + 1 if "grows" in change else size - 1)
                    return copy_bytes(*arguments, **options)
                payload_copy.copy_bytes = changing
                try:
                    with open(os.path.join(folder, "image"), "wb") as out, \
                            self.assertRaises(payload_copy.PayloadChanged):
                        payload_copy.copy_payload(source, size, out.fileno(), 0)
                finally:
                    payload_copy.copy_bytes = copy_bytes


if __name__ == "__main__":
    tooltest.main()
