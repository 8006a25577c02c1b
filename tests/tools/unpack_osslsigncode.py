#!/usr/bin/env python3
"""Unpacks one Debian version of osslsigncode into a folder of the build
tree, for the signing tests to run against besides the machine's own:

    unpack_osslsigncode.py FOLDER VERSION      (e.g. build/osslsigncode-2.5 2.5-4)

The package is fetched with `apt-get download` and unpacked with `dpkg -x`;
nothing is installed. apt runs with a configuration of its own, whatever
release the machine runs: a sources list naming Debian 12 (bookworm) on the
machine's own Debian mirror, checked with Debian's archive keyring, and
state and cache folders beside FOLDER, so the machine's apt is neither
asked nor changed. When the archive cannot be reached the reason is
written to FOLDER/unavailable.txt and this exits 0, so that the tests that
need this version report themselves as skipped with that reason (a set-up
that failed would not say why its tests did not run).
"""
import os
import shutil
import subprocess
import sys
import tempfile

BINARY = os.path.join("usr", "bin", "osslsigncode")
UNAVAILABLE = "unavailable.txt"
# apt-get update and download wait for the network; a mirror that never
# answers must not hold the test run.
DOWNLOAD_SECONDS = 180
# The release whose package is fetched, and the keys its archive is signed with.
RELEASE = "bookworm"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
FALLBACK_MIRROR = "http://deb.debian.org/debian"


def unpacked_version(folder):
    binary = os.path.join(folder, BINARY)
    if not os.access(binary, os.X_OK):
        return None
    printed = subprocess.run([binary, "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
    return printed.split(",")[0].split()[-1] if printed.startswith("osslsigncode ") else None


def machine_mirror():
    """The Debian mirror this machine's apt reads from (the first site
    whose archive is labelled Debian, whatever its sources call the suite),
    or Debian's own when apt names none."""
    try:
        listed = subprocess.run(["apt-get", "indextargets", "--format", "$(LABEL) $(REPO_URI)"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        listed = ""
    for line in listed.splitlines():
        label, _, uri = line.partition(" ")
        if label == "Debian" and uri:
            return uri.rstrip("/")
    return FALLBACK_MIRROR


def private_apt(apt_dir):
    """apt-get's options for a configuration of its own under apt_dir,
    naming RELEASE on the machine's mirror."""
    for sub in ("lists/partial", "archives/partial", "sources.list.d"):
        os.makedirs(os.path.join(apt_dir, sub), exist_ok=True)
    with open(os.path.join(apt_dir, "sources.list"), "w") as sources:
        sources.write(f"deb [signed-by={KEYRING}] {machine_mirror()} {RELEASE} main\n")
    status = os.path.join(apt_dir, "status")
    open(status, "a").close()
    settings = {
        "Dir::Etc::SourceList": os.path.join(apt_dir, "sources.list"),
        "Dir::Etc::SourceParts": os.path.join(apt_dir, "sources.list.d"),
        "Dir::State": apt_dir,
        "Dir::State::Lists": os.path.join(apt_dir, "lists"),
        "Dir::State::status": status,
        "Dir::Cache": apt_dir,
        "Dir::Cache::Archives": os.path.join(apt_dir, "archives"),
        "Dir::Cache::pkgcache": "",
        "Dir::Cache::srcpkgcache": "",
        "APT::Get::List-Cleanup": "false",
        "Debug::NoLocking": "true",
    }
    if os.geteuid() == 0:
        # apt's download user may not enter the build tree (under /root, say).
        settings["APT::Sandbox::User"] = "root"
    return [f"-o{name}={value}" for name, value in settings.items()]


def apt_get(options, arguments, cwd):
    """apt-get's output, or raises why it failed."""
    try:
        done = subprocess.run(["apt-get", *options, *arguments], cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=DOWNLOAD_SECONDS)
    except FileNotFoundError:
        raise Unavailable("apt-get is not installed") from None
    except subprocess.TimeoutExpired:
        raise Unavailable(f"apt-get {arguments[0]} did not end within {DOWNLOAD_SECONDS} s") \
            from None
    # apt-get update warns and exits 0 for a mirror it cannot reach.
    problems = [line for line in done.stdout.splitlines()
                if line.startswith("E:") or line.startswith("W:") and "Failed to fetch" in line]
    if done.returncode != 0 or problems:
        raise Unavailable(f"apt-get {arguments[0]} failed: " +
                          ("; ".join(problems) or done.stdout.strip()))
    return done.stdout


class Unavailable(Exception):
    pass


def unpack(folder, version):
    """None, or why the package could not be had."""
    parent = os.path.dirname(os.path.abspath(folder))
    os.makedirs(parent, exist_ok=True)
    if not os.path.exists(KEYRING):
        return f"{KEYRING} is missing (Debian: apt-get install debian-archive-keyring)"
    with tempfile.TemporaryDirectory(prefix="osslsigncode-download-", dir=parent) as work:
        options = private_apt(os.path.join(parent, "osslsigncode-apt"))
        try:
            apt_get(options, ["update", "-q"], work)
            apt_get(options, ["download", f"osslsigncode={version}"], work)
        except Unavailable as reason:
            return str(reason)
        packages = [name for name in os.listdir(work) if name.endswith(".deb")]
        if len(packages) != 1:
            return f"apt-get download left {len(packages)} packages"
        unpacked = os.path.join(work, "root")
        subprocess.run(["dpkg", "-x", os.path.join(work, packages[0]), unpacked], check=True)
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(unpacked, folder)
    return None


def main(folder, version):
    wanted = version.split("-")[0]
    if unpacked_version(folder) == wanted:
        return 0
    reason = unpack(folder, version)
    if reason is None and unpacked_version(folder) != wanted:
        reason = f"the unpacked package holds no runnable osslsigncode {wanted}"
    if reason is not None:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, UNAVAILABLE), "w") as out:
            out.write(f"osslsigncode {version} from Debian's archive: {reason}\n")
        print(f"osslsigncode {wanted} is not available: {reason}")
        return 0
    print(f"osslsigncode {wanted} unpacked into {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
