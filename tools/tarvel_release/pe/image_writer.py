"""Writes an installer image: the stub's sections as the build linked them,
a resource section with the stub's own resources and the payload, then the
sections that follow it, moved up; every header field that depends on the
resource section (section table, data directories, sizes, checksum) is
computed before the first byte goes out. Payload files are copied in
pieces, never read whole.

The stub's resource section starts on a page boundary in the file (the
build pads the section before it), so the payload stays page-aligned; only
the relocations follow it, and they do not depend on where they lie.
"""
import os
import struct
from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

from . import payload_copy
from .checksum import PeChecksum
from .image import (CHECKSUM_OFFSET, DATA_DIRECTORY_SIZE, DIRECTORIES_OFFSET,
                      DIRECTORY_RESOURCE, SECTION_HEADER_SIZE, ImageError, PeImage)
from .resources import read_resources
from .runnable import MAX_IMAGE_SIZE
from . import resource_section
from .resource_section import PlacedResource, align

CODE_PAGE_WESTERN = 1252
RESOURCE_SECTION = ".rsrc"
# Sections that may follow the resources: their bytes do not depend on
# their own address.
MOVABLE_SECTIONS = {".reloc"}

# Optional header fields (PE32+).
SIZE_OF_INITIALIZED_DATA = 8
SECTION_ALIGNMENT = 32
FILE_ALIGNMENT = 36
SIZE_OF_IMAGE = 56
SIZE_OF_HEADERS = 60
# Section header fields.
SECTION_VIRTUAL_SIZE = 8
SECTION_RVA = 12
SECTION_RAW_SIZE = 16
SECTION_RAW_OFFSET = 20

ZEROS = bytes(1 << 16)


class ImageTooLarge(Exception):
    pass


@dataclass
class FileData:
    """A payload resource's bytes in a file, copied in pieces."""
    path: str
    size: int
    identity: Optional[Tuple[int, int]] = None  # (device, inode) when it was checked


Data = Union[bytes, FileData]


@dataclass
class ImageResource:
    type: object
    name: object
    language: int
    data: Data

    @property
    def size(self):
        return self.data.size if isinstance(self.data, FileData) else len(self.data)


def stub_resources(stub: bytes) -> List[ImageResource]:
    """The stub's own resources, in the order the linker placed their data."""
    found = sorted(read_resources(stub), key=lambda resource: resource.data_rva)
    return [ImageResource(r.type, r.name, r.language, bytes(r.data)) for r in found]


class _Plan:
    """Where everything of the new image lies, worked out from the stub's
    headers and the resources' sizes."""

    def __init__(self, stub: bytes, resources: List[ImageResource]):
        pe = PeImage(stub)
        self.pe = pe
        names = [section.name for section in pe.sections]
        if RESOURCE_SECTION not in names:
            raise ImageError("the kit's stub image has no resource section")
        self.index = names.index(RESOURCE_SECTION)
        after = pe.sections[self.index + 1:]
        if any(section.name not in MOVABLE_SECTIONS for section in after):
            raise ImageError("the kit's stub image has sections after its resources that "
                             f"cannot move: {names[self.index + 1:]}")
        self.section_alignment = pe.u32(pe.optional + SECTION_ALIGNMENT)
        self.file_alignment = pe.u32(pe.optional + FILE_ALIGNMENT)
        self.headers_size = pe.u32(pe.optional + SIZE_OF_HEADERS)
        old = pe.sections[self.index]
        self.resources = resources
        placed = [PlacedResource(r.type, r.name, r.language, CODE_PAGE_WESTERN, r.size)
                  for r in resources]
        self.layout = resource_section.layout(placed, old.rva)
        self.rsrc_offset = old.raw_offset
        self.rsrc_raw_size = align(self.layout.size, self.file_alignment)
        next_rva = align(old.rva + self.layout.size, self.section_alignment)
        self.rva_shift = next_rva - after[0].rva if after else 0
        self.raw_shift = self.rsrc_raw_size - old.raw_size
        last = pe.sections[-1]
        self.image_size = align(last.rva + self.rva_shift + last.virtual_size,
                                self.section_alignment) if after else next_rva
        self.file_size = last.raw_offset + last.raw_size + self.raw_shift
        if len(stub) != last.raw_offset + last.raw_size:
            raise ImageError("the kit's stub image carries bytes after its last section")

    def headers(self) -> bytearray:
        pe = self.pe
        headers = bytearray(pe.image[:self.headers_size])
        optional = pe.optional
        struct.pack_into("<I", headers, optional + CHECKSUM_OFFSET, 0)
        struct.pack_into("<I", headers, optional + SIZE_OF_IMAGE, self.image_size)
        initialized = pe.u32(optional + SIZE_OF_INITIALIZED_DATA) + self.raw_shift
        struct.pack_into("<I", headers, optional + SIZE_OF_INITIALIZED_DATA, initialized)
        table = optional + pe.u16(optional - 4)
        for index, section in enumerate(pe.sections):
            at = table + SECTION_HEADER_SIZE * index
            if index == self.index:
                struct.pack_into("<II", headers, at + SECTION_VIRTUAL_SIZE,
                                 self.layout.size, section.rva)
                struct.pack_into("<I", headers, at + SECTION_RAW_SIZE, self.rsrc_raw_size)
            elif index > self.index:
                struct.pack_into("<I", headers, at + SECTION_RVA, section.rva + self.rva_shift)
                struct.pack_into("<I", headers, at + SECTION_RAW_OFFSET,
                                 section.raw_offset + self.raw_shift)
        moved_from = pe.sections[self.index + 1].rva if self.index + 1 < len(pe.sections) \
            else None
        first = optional + DIRECTORIES_OFFSET[pe.magic]
        for index, directory in enumerate(pe.directories):
            at = first + DATA_DIRECTORY_SIZE * index
            if index == DIRECTORY_RESOURCE:
                struct.pack_into("<II", headers, at, pe.sections[self.index].rva,
                                 self.layout.size)
            elif moved_from is not None and directory.rva >= moved_from and \
                    index != 4:  # the security directory holds a file offset
                struct.pack_into("<I", headers, at, directory.rva + self.rva_shift)
        return headers


def check_size(stub: bytes, resources: List[ImageResource]):
    """Refuses a payload whose image Windows would not map, before anything
    is written."""
    plan = _Plan(stub, resources)
    if plan.image_size >= MAX_IMAGE_SIZE:
        payload = sum(resource.size for resource in resources)
        room = payload - (plan.image_size - (MAX_IMAGE_SIZE - plan.section_alignment))
        raise ImageTooLarge(
            f"the payload is too large: the image would map to {plan.image_size:,} bytes, "
            f"and Windows maps an executable image only below 2 GiB ({MAX_IMAGE_SIZE:,} "
            f"bytes); the resources (the stub's own included) hold {payload:,} bytes, of "
            f"which at most about {max(room, 0):,} fit")
    return plan


class _Output:
    """The image file as it is written, with the checksum of what went out."""

    def __init__(self, out, progress):
        self.out = out
        self.at = 0
        self.checksum = PeChecksum()
        self.progress = progress

    def write(self, data):
        view = memoryview(data)
        while view:
            done = os.pwrite(self.out, view, self.at)
            self.checksum.add(view[:done], self.at)
            self.at += done
            view = view[done:]
            if self.progress is not None:
                self.progress.advance(done)

    def zeros(self, count):
        while count:
            step = min(count, len(ZEROS))
            self.write(ZEROS[:step])
            count -= step

    def copy(self, data):
        words = payload_copy.copy_payload(data.path, data.size, self.out, self.at,
                                          self.progress, data.identity)
        self.checksum.add_sum(words, self.at + data.size)
        self.at += data.size


def write_image(stub: bytes, resources: List[ImageResource], out_fd: int, progress=None):
    """Writes the image of the stub with resources (the stub's own first) to
    the file descriptor out_fd, which must be empty; progress (a meter, or
    None) gets the image's size as its total and counts the bytes written."""
    plan = check_size(stub, resources)
    if progress is not None:
        progress.total = plan.file_size
    output = _Output(out_fd, progress)
    output.write(plan.headers())
    output.write(stub[plan.headers_size:plan.rsrc_offset])
    output.write(plan.layout.directory)
    section_start = plan.rsrc_offset
    for resource, offset in zip(resources, plan.layout.data_offsets):
        output.zeros(section_start + offset - output.at)
        if isinstance(resource.data, FileData):
            output.copy(resource.data)
        else:
            output.write(resource.data)
    output.zeros(section_start + plan.rsrc_raw_size - output.at)
    for section in plan.pe.sections[plan.index + 1:]:
        output.write(stub[section.raw_offset:section.raw_offset + section.raw_size])
    if output.at != plan.file_size:
        raise ImageError(f"wrote {output.at} bytes, planned {plan.file_size}")
    os.pwrite(out_fd, struct.pack("<I", output.checksum.value()), plan.pe.checksum_offset)
    return plan.file_size
