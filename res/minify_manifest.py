#!/usr/bin/env python3
"""Writes the manifest as the image carries it: the same XML without
comments and the indentation between elements, which only readers of the
source need. Every byte of the stub's own resources is overhead on each
installer.

    minify_manifest.py IN.manifest OUT.manifest
"""
import re
import sys


def minify(text):
    text = re.sub(r"<!--.*?-->", "", text, flags=re.DOTALL)
    text = re.sub(r">\s+<", "><", text)
    text = re.sub(r"\s+", " ", text)
    return text.strip()


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    with open(argv[0], encoding="utf-8") as source:
        text = source.read()
    with open(argv[1], "w", encoding="utf-8") as out:
        out.write(minify(text))


if __name__ == "__main__":
    main(sys.argv[1:])
