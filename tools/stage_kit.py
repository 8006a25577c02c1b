#!/usr/bin/env python3
"""Stages the stub kit for installation: the stub image that the build's
kit.json names, and a kit.json that names it relative to itself, so that the
installed kit works wherever it is put.

    stage_kit.py BUILD_KIT.json OUT_DIR

What the image was linked from stays behind: pack needs only the image.
"""
import json
import os
import shutil
import sys


def stage(kit_file, out_dir):
    with open(kit_file, encoding="utf-8") as source:
        kit = json.load(source)
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    image = os.path.basename(kit["image"])
    shutil.copyfile(os.path.join(os.path.dirname(kit_file), kit["image"]),
                    os.path.join(out_dir, image))
    with open(os.path.join(out_dir, "kit.json"), "w", encoding="utf-8") as out:
        json.dump({"image": image}, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: stage_kit.py BUILD_KIT.json OUT_DIR")
    stage(sys.argv[1], sys.argv[2])
