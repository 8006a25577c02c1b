#!/usr/bin/env python3
"""Writes the previous-version resource contents the option tests pack."""
import os
import sys

CASES = {
    "version_good.bin": "1.2.3\0".encode("utf-16-le"),
    "version_terminator_only.bin": "\0".encode("utf-16-le"),
    "version_odd_size.bin": "1.2.3\0".encode("utf-16-le") + b"\0",
    "version_unterminated.bin": "1.2.3".encode("utf-16-le"),
    "version_empty.bin": b"",
}

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(out_dir, name), "wb") as out:
        out.write(data)
