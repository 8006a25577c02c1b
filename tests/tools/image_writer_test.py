#!/usr/bin/env python3
"""Tests of pack's streaming image writer (the package's image_writer and
payload_copy): the payload copied piece by piece, by each way of copying,
gives the bytes and the PE checksum of the image taken whole; every data
directory keeps its section and the relocations their bytes; and pack
refuses, before writing anything, a payload whose image Windows would not
map. Also the helper that moves an image as Windows' loader does
(pe_rebase, used by the relocated run under Wine).

The pieces and the workers' shares are made small here, so that a payload
of a few hundred kilobytes crosses many piece and share boundaries.
"""
import os
import struct
import sys
from unittest import mock

import tooltest
from tooltest import ARGS, pseudo_random

from tarvel_release.pe import image_writer
from tarvel_release.pe import payload_copy
from tarvel_release.pe.image_writer import FileData, ImageResource
from tarvel_release.pe.image import PeImage
import pe_rebase  # noqa: E402
from pe_rebase import (DIRECTORY_BASE_RELOCATION, DIRECTORY_RESOURCE,  # noqa: E402
                       directory_places, pe_checksum, section_bytes)
from tarvel_release.pe.resources import read_resources


def kit_stub():
    with open(os.path.join(ARGS.kit, "stub_linked.exe"), "rb") as source:
        return source.read()


class StreamingTest(tooltest.ToolTestCase):
    def write(self, resources):
        stub = kit_stub()
        contents = image_writer.stub_resources(stub) + resources
        with open(self.path("out.exe"), "wb") as out:
            image_writer.write_image(stub, contents, out.fileno())
        return self.read("out.exe")

    def test_pieces_give_the_whole_image(self):
        # Odd sizes, so pieces and shares end on odd bytes and the last word
        # of a resource is half padding.
        sizes = [0, 1, 4097, 300001]
        sources = [self.file(f"part{i}.bin", pseudo_random(size, i + 3))
                   for i, size in enumerate(sizes)]
        copies = {
            "copy_file_range": {},
            "sendfile": {"copy_file_range": None},
            "bounded reads and writes": {"copy_file_range": None, "sendfile": None},
        }
        for way, missing in copies.items():
            with self.subTest(way), \
                    mock.patch.object(payload_copy, "PIECE", 1000), \
                    mock.patch.object(payload_copy, "SUM_SHARE_MIN", 20000), \
                    mock.patch.dict(payload_copy.os.__dict__, clear=False):
                for name in missing:
                    if hasattr(payload_copy.os, name):
                        delattr(payload_copy.os, name)
                resources = [ImageResource("B7", f"TARVEL.PART{i}", 1033,
                                           FileData(path, size))
                             for i, (path, size) in enumerate(zip(sources, sizes))]
                resources.append(ImageResource(10, 1, 1033, b"\x01\x02\x03"))
                image = self.write(resources)
                found = {(r.type, r.name): bytes(r.data) for r in read_resources(image)}
                for i, path in enumerate(sources):
                    with open(path, "rb") as source:
                        self.assertEqual(found[("B7", f"TARVEL.PART{i}")], source.read(),
                                         f"part {i}")
                self.assertEqual(found[(10, 1)], b"\x01\x02\x03")
                pe = PeImage(image)
                stored = struct.unpack_from("<I", image, pe.checksum_offset)[0]
                self.assertEqual(stored, pe_checksum(image))

    def test_image_fits_the_files_bytes(self):
        image = self.write([ImageResource("B7", "TARVEL.X", 1033,
                                          FileData(self.file("x.7z", b"7z" * 5001), 10002))])
        pe = PeImage(image)
        last = pe.sections[-1]
        self.assertEqual(len(image), last.raw_offset + last.raw_size)
        size_of_image = struct.unpack_from("<I", image, pe.optional + 56)[0]
        self.assertEqual(size_of_image, -(-(last.rva + last.virtual_size) // 4096) * 4096)
        resources = [s for s in pe.sections if s.name == ".rsrc"][0]
        self.assertEqual(resources.raw_offset % 4096, 0, "the payload is page-aligned")

    def test_directories_keep_their_sections_and_the_relocations_their_bytes(self):
        # The loader finds each table through its data directory: after the
        # resource section grows and the relocations move up, every
        # directory must still point into its section at the same offset
        # (the resource directory alone changes size), and the relocations'
        # bytes, which do not depend on where they lie, stay the kit's.
        stub = kit_stub()
        kit = directory_places(stub)
        self.assertEqual(kit[DIRECTORY_BASE_RELOCATION][0], ".reloc")
        for size in (0, 1, 4096, 300001):
            with self.subTest(payload=size):
                image = self.write([ImageResource("B7", "TARVEL.X", 1033,
                                                  FileData(self.file("x.7z", bytes(size)), size))])
                packed = directory_places(image)
                self.assertEqual(packed.keys(), kit.keys())
                for index, (section, offset, length) in kit.items():
                    if index == DIRECTORY_RESOURCE:
                        self.assertEqual(packed[index][:2], (section, offset))
                    else:
                        self.assertEqual(packed[index], (section, offset, length),
                                         f"data directory {index}")
                self.assertEqual(section_bytes(image, ".reloc"), section_bytes(stub, ".reloc"))


class RebaseHelperTest(tooltest.ToolTestCase):
    """The helper the relocated run relies on moves every relocated field and
    refuses what the loader refuses."""

    def test_there_and_back_gives_the_image_again(self):
        stub = kit_stub()
        pe = PeImage(stub)
        new_base = 0x7FF6_3B2A_0000
        delta = new_base - pe_rebase.image_base(stub)
        moved = pe_rebase.rebase(stub, new_base)
        self.assertEqual(pe_rebase.image_base(moved), new_base)
        fields = [pe.offset(rva) for rva in pe_rebase.relocations(stub)]
        self.assertTrue(fields)
        for at in fields:
            before, = struct.unpack_from("<Q", stub, at)
            self.assertEqual(struct.unpack_from("<Q", moved, at)[0], before + delta)
        expected = {at + i for at in fields for i in range(8)}
        expected |= {pe.optional + 24 + i for i in range(8)}     # ImageBase
        expected |= {pe.checksum_offset + i for i in range(4)}
        self.assertLessEqual({i for i in range(len(stub)) if stub[i] != moved[i]}, expected)
        back = bytearray(pe_rebase.rebase(moved, pe_rebase.image_base(stub)))
        back[pe.checksum_offset:pe.checksum_offset + 4] = \
            stub[pe.checksum_offset:pe.checksum_offset + 4]
        self.assertEqual(bytes(back), stub)

    def test_what_the_loader_refuses(self):
        stub = kit_stub()
        pe = PeImage(stub)
        directory = pe.offset(pe.directories[DIRECTORY_BASE_RELOCATION].rva)

        def changed(offset, layout, value):
            image = bytearray(stub)
            struct.pack_into(layout, image, offset, value)
            return bytes(image)
        first_entry, = struct.unpack_from("<H", stub, directory + 8)
        rows = [("a HIGHLOW entry", changed(directory + 8, "<H", 0x3000 | first_entry & 0xFFF),
                 "entry of type 3"),
                ("a block past the directory", changed(directory + 4, "<I", 0x10000), "not fit"),
                ("a block shorter than its header", changed(directory + 4, "<I", 4), "not fit")]
        for description, image, reason in rows:
            with self.subTest(description), self.assertRaisesRegex(pe_rebase.RebaseError, reason):
                pe_rebase.rebase(image, 0x7FF6_3B2A_0000)
        with self.assertRaisesRegex(pe_rebase.RebaseError, "64 KiB"):
            pe_rebase.rebase(stub, 0x7FF6_3B2A_1000)


class LimitTest(tooltest.ToolTestCase):
    def test_payload_past_what_windows_maps_is_refused_before_writing(self):
        # A sparse archive: 2 GiB of size, no data written.
        archive = tooltest.write_seven_zip(self.path("huge.7z"), 2 << 30)
        result = self.pack("--archive", archive, "--setup-patch", self.file("p", b"p"),
                           "--previous-version", "1.0")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("2 GiB (2,147,483,648 bytes)", result.stderr)
        self.assertEqual(os.listdir(self.dir), ["huge.7z", "p"])

    def test_largest_payload_that_fits_is_not_refused_by_size(self):
        stub = kit_stub()
        plan_room = image_writer.MAX_IMAGE_SIZE - 64 * 4096
        contents = image_writer.stub_resources(stub) + [
            ImageResource("B7", "TARVEL.X", 1033, FileData("unused", plan_room))]
        image_writer.check_size(stub, contents)
        contents[-1] = ImageResource("B7", "TARVEL.X", 1033,
                                     FileData("unused", image_writer.MAX_IMAGE_SIZE))
        with self.assertRaises(image_writer.ImageTooLarge):
            image_writer.check_size(stub, contents)


if __name__ == "__main__":
    sys.exit(tooltest.main())
