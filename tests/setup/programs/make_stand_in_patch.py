#!/usr/bin/env python3
"""Writes a patch in the stand-in installed setup program's own format:
the header below followed by the bytes of the new setup program.

    make_stand_in_patch.py NEW_SETUP.exe OUT.patch
"""
import sys

HEADER = b"STAND-IN-PATCH1\n"

with open(sys.argv[1], "rb") as source:
    body = source.read()
with open(sys.argv[2], "wb") as out:
    out.write(HEADER + body)
