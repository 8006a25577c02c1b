#!/usr/bin/env python3
"""Stages the stub kit for installation: a copy of every file the build's
kit.json names, in one directory, with a kit.json that names them relative
to it, so that the installed kit works wherever it is put.

    stage_kit.py BUILD_KIT.json OUT_DIR

The inputs keep their order (the link order decides the image's bytes) and
get a number in front of their names, since objects of different source
folders may share a name.
"""
import json
import os
import shutil
import sys

INPUTS_FOLDER = "inputs"


def stage(kit_file, out_dir):
    with open(kit_file, encoding="utf-8") as source:
        kit = json.load(source)
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(os.path.join(out_dir, INPUTS_FOLDER))
    staged = []
    for index, path in enumerate(kit["inputs"]):
        name = os.path.join(INPUTS_FOLDER, f"{index:02d}-{os.path.basename(path)}")
        shutil.copyfile(path, os.path.join(out_dir, name))
        staged.append(name)
    kit["inputs"] = staged
    with open(os.path.join(out_dir, "kit.json"), "w", encoding="utf-8") as out:
        json.dump(kit, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: stage_kit.py BUILD_KIT.json OUT_DIR")
    stage(sys.argv[1], sys.argv[2])
