#!/usr/bin/env python3
"""Builds the benchmark's inputs.

    payload.py archive SIZE_MIB OUT.7z     incompressible 7z archive (7z -mx0 of random bytes)
    payload.py res OUT.res TYPE NAME FILE [TYPE NAME FILE]...
                                           a compiled resource file for the floor program

Outputs are written under a temporary name and renamed into place when whole.
"""
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))

from tarvel_release.archive.from_folder import seven_zip_program  # noqa: E402
from tarvel_release.packing.res_files import Resource, parse_id, write_res_file  # noqa: E402


def make_archive(size_mib, out):
    out_dir = os.path.dirname(os.path.abspath(out))
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="payload-", dir=out_dir) as scratch:
        data = os.path.join(scratch, "product.bin")
        with open(data, "wb") as sink:
            for _ in range(size_mib):
                sink.write(os.urandom(1 << 20))
        partial = os.path.join(scratch, "archive.7z")
        subprocess.run([seven_zip_program(), "a", "-mx0", "-bd", "-bso0", partial, data],
                       check=True)
        os.replace(partial, out)


def make_res(out, triples):
    resources = []
    for i in range(0, len(triples), 3):
        resource_type, name, path = triples[i:i + 3]
        with open(path, "rb") as source:
            resources.append(Resource(parse_id(resource_type, "TYPE"), parse_id(name, "NAME"),
                                      source.read()))
    partial = out + ".partial"
    write_res_file(partial, resources)
    os.replace(partial, out)


def main(argv):
    if len(argv) == 3 and argv[0] == "archive":
        make_archive(int(argv[1]), argv[2])
    elif len(argv) >= 5 and argv[0] == "res" and (len(argv) - 2) % 3 == 0:
        make_res(argv[1], argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
