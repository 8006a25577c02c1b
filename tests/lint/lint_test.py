#!/usr/bin/env python3
"""Runs a checker over every file of one language in the source tree.

    lint_test.py --source REPO --language python|shell --checker COMMAND...

A Python file is one named *.py or one whose first line runs python (the
tools' scripts have no extension); a shell script is one named *.sh or whose
first line runs sh or bash. Build trees, Git's folder and byte-code caches
are not the project's files. The checker is run once over all the files
found, and its status is the test's; so is finding none of the files every
checkout has, which would mean the search itself is broken.
"""
import argparse
import os
import re
import subprocess
import sys

LANGUAGES = {
    # language: (file name suffix, interpreter on the first line, a file that must be found)
    "python": (".py", re.compile(rb"^#!.*\bpython[0-9.]*\b"), os.path.join("tools", "pack")),
    "shell": (".sh", re.compile(rb"^#!.*\b(ba)?sh\b"), "run-tests.sh"),
}
SKIPPED_DIRECTORIES = {".git", "__pycache__"}


def is_build_tree(folder, name):
    return (name == "build" or name.startswith("build-")
            or os.path.exists(os.path.join(folder, name, "CMakeCache.txt")))


def source_files(source, language):
    suffix, first_line, _ = LANGUAGES[language]
    found = []
    for folder, directories, files in os.walk(source):
        directories[:] = sorted(name for name in directories
                                if name not in SKIPPED_DIRECTORIES
                                and not is_build_tree(folder, name))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            if name.endswith(suffix):
                found.append(path)
                continue
            with open(path, "rb") as file:
                if first_line.match(file.readline(200)):
                    found.append(path)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--language", required=True, choices=sorted(LANGUAGES))
    parser.add_argument("--checker", required=True, nargs="+")
    args = parser.parse_args()

    source = os.path.abspath(args.source)
    files = source_files(source, args.language)
    expected = os.path.join(source, LANGUAGES[args.language][2])
    if expected not in files:
        print(f"the search for {args.language} files missed {expected}", file=sys.stderr)
        return 1
    print(f"{args.checker[0]}: {len(files)} {args.language} files", flush=True)
    relative = [os.path.relpath(path, source) for path in files]
    try:
        return subprocess.run([*args.checker, *relative], cwd=source).returncode
    except FileNotFoundError:
        print(f"{args.checker[0]} is not installed (scripts/bootstrap.sh installs it)",
              file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
