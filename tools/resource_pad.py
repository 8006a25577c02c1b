#!/usr/bin/env python3
"""Sizes the pad that puts an image's resource section on a page boundary.

    resource_pad.py PROBE.exe OUT.S

PROBE.exe is the stub linked from the same objects without the pad. Wine maps
a section of an image straight from the file only when the section's data
starts at a page-aligned file offset; any other section is copied into
private memory at load. The stub keeps the linker's 512-byte file alignment
(small) and pads its read-only data so that the resource section, which
carries the payload, starts at a multiple of 4096. The sections before the
resources do not depend on the payload, so one probe serves every package.
OUT.S receives the pad as a read-only data section sorted last in .rdata.
"""
import struct
import sys

PAGE = 4096


def resource_offset(path):
    with open(path, "rb") as image:
        header = image.read(PAGE)
    pe = struct.unpack_from("<I", header, 0x3C)[0]
    if header[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{path}: not a PE image")
    count = struct.unpack_from("<H", header, pe + 6)[0]
    optional_size = struct.unpack_from("<H", header, pe + 20)[0]
    file_alignment = struct.unpack_from("<I", header, pe + 24 + 36)[0]
    table = pe + 24 + optional_size
    names = []
    for i in range(count):
        entry = table + 40 * i
        name = header[entry:entry + 8].rstrip(b"\0")
        names.append(name.decode("ascii", "replace"))
        if name == b".rsrc":
            offset = struct.unpack_from("<I", header, entry + 20)[0]
            return offset, file_alignment, names
    raise SystemExit(f"{path}: no .rsrc section")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    offset, file_alignment, names = resource_offset(argv[0])
    if ".rdata" not in names or names.index(".rdata") > names.index(".rsrc"):
        raise SystemExit(f"{argv[0]}: .rdata does not precede .rsrc ({names})")
    pad = -offset % PAGE
    if pad % file_alignment:
        raise SystemExit(f"{argv[0]}: resource offset {offset} is not file-aligned")
    with open(argv[1], "w", encoding="ascii") as out:
        out.write(f"# Pads .rdata so that .rsrc starts at a page boundary in the file\n"
                  f"# (probe: .rsrc at file offset {offset}).\n"
                  f'\t.section .rdata$zzzzpad,"dr"\n'
                  f"\t.zero {pad}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
