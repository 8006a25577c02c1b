"""The properties of an installer image that a release engineer checks
before shipping: machine, subsystem, the mitigations it asks for, what binds
at load and what is delay-loaded, whether a C run-time is imported, and the
execution level its manifest requests.
"""
import re
import struct
from dataclasses import dataclass, field
from typing import List, Optional

from .image import (DIRECTORY_DELAY_IMPORT, DIRECTORY_IMPORT, DIRECTORY_LOAD_CONFIG,
                      OPTIONAL_MAGIC_PE32_PLUS, PeImage)

MACHINE_AMD64 = 0x8664
MACHINE_NAMES = {0x014C: "x86", MACHINE_AMD64: "x64", 0xAA64: "ARM64", 0x01C4: "ARM"}
SUBSYSTEM_WINDOWS_GUI = 2
SUBSYSTEM_WINDOWS_CONSOLE = 3
SUBSYSTEM_NAMES = {1: "native", SUBSYSTEM_WINDOWS_GUI: "GUI",
                   SUBSYSTEM_WINDOWS_CONSOLE: "console", 5: "OS/2 console", 7: "POSIX console",
                   8: "native Win9x driver", 9: "Windows CE GUI", 10: "EFI application",
                   11: "EFI boot service driver", 12: "EFI run-time driver", 13: "EFI ROM",
                   14: "Xbox", 16: "Windows boot application"}

DLL_HIGH_ENTROPY_VA = 0x0020
DLL_DYNAMIC_BASE = 0x0040
DLL_NX_COMPAT = 0x0100
DLL_GUARD_CF = 0x4000

IMPORT_DESCRIPTOR_SIZE = 20
IMPORT_DESCRIPTOR_NAME_OFFSET = 12
DELAY_DESCRIPTOR_SIZE = 32
DELAY_DESCRIPTOR_NAME_OFFSET = 4

# IMAGE_LOAD_CONFIG_DIRECTORY64 fields.
LOAD_CONFIG_GUARD_FUNCTION_COUNT = 136
LOAD_CONFIG_GUARD_FLAGS = 144
LOAD_CONFIG_GUARD_FLAGS_END = 148
GUARD_CF_INSTRUMENTED = 0x00000100

RT_MANIFEST = 24
MANIFEST_ID = 1
# Only the manifest's start is read: its execution level comes first in any
# manifest a linker or resource compiler writes.
MANIFEST_LIMIT = 1 << 20
# Read with a scan that passes over the text once (no pattern that could
# backtrack over it), so a hostile manifest costs no more than its length.
EXECUTION_LEVEL_ELEMENT = "requestedExecutionLevel"

# What the loader would bind, bounded: more DLLs than any program imports,
# and a name no longer than a file name can be.
MAX_IMPORTED_DLLS = 1024
MAX_DLL_NAME = 260

# DLL names that mean a C or C++ run-time library is linked dynamically.
RUNTIME_LIBRARY = re.compile(r"^(msvcrt|msvcp|ucrtbase|vcruntime|api-ms-win-crt-|libstdc\+\+|"
                             r"libgcc|libwinpthread)", re.IGNORECASE)


@dataclass
class ImageProperties:
    machine: str
    subsystem: str
    aslr: bool
    high_entropy_va: bool
    nx: bool
    cfg: bool
    guard_functions: int
    imports: List[str] = field(default_factory=list)
    delay_imports: List[str] = field(default_factory=list)
    runtime_libraries: List[str] = field(default_factory=list)
    manifest_level: Optional[str] = None
    manifest_ui_access: Optional[bool] = None

    @property
    def is_x64_gui(self):
        return self.machine == "x64" and self.subsystem == "GUI"


def _dll_names(pe, directory_index, descriptor_size, name_offset):
    directory = pe.directory(directory_index)
    if directory.rva == 0:
        return []
    descriptors = pe.table(directory.rva, descriptor_size, MAX_IMPORTED_DLLS,
                           f"data directory {directory_index} (imported DLLs)")
    return [pe.c_string(struct.unpack_from("<I", descriptor, name_offset)[0], MAX_DLL_NAME)
            for descriptor in descriptors]


def _guard(pe):
    """(instrumented, function count) from the load configuration."""
    directory = pe.directory(DIRECTORY_LOAD_CONFIG)
    if directory.rva == 0 or pe.magic != OPTIONAL_MAGIC_PE32_PLUS:
        return False, 0
    if pe.fields("<I", directory.rva)[0] < LOAD_CONFIG_GUARD_FLAGS_END:
        return False, 0
    count, = pe.fields("<Q", directory.rva + LOAD_CONFIG_GUARD_FUNCTION_COUNT)
    flags, = pe.fields("<I", directory.rva + LOAD_CONFIG_GUARD_FLAGS)
    return bool(flags & GUARD_CF_INSTRUMENTED), count


def _attributes(tag):
    """The name="value" pairs of one tag's text (what lies between its "<"
    and ">"), read in one pass: a name, "=", a value in single or double
    quotes. Anything else ends the reading."""
    found, at, end = {}, 0, len(tag)
    while True:
        while at < end and tag[at].isspace():
            at += 1
        name_start = at
        while at < end and not tag[at].isspace() and tag[at] not in "=/":
            at += 1
        name = tag[name_start:at]
        while at < end and tag[at].isspace():
            at += 1
        if not name or at >= end or tag[at] != "=":
            return found
        at += 1
        while at < end and tag[at].isspace():
            at += 1
        if at >= end or tag[at] not in "\"'":
            return found
        close = tag.find(tag[at], at + 1)
        if close < 0:
            return found
        found.setdefault(name, tag[at + 1:close])
        at = close + 1


def _tags(text):
    """The text of each tag, from "<" to ">", comments left out. Each search
    starts where the last one ended, so the whole text is read once whatever
    it holds."""
    at = 0
    while True:
        start = text.find("<", at)
        if start < 0:
            return
        if text.startswith("<!--", start):
            close = text.find("-->", start + 4)
            if close < 0:
                return
            at = close + 3
            continue
        close = text.find(">", start + 1)
        if close < 0:
            return
        yield text[start + 1:close]
        at = close + 1


def _execution_level(text):
    """(level, uiAccess text) of the first requestedExecutionLevel element,
    with or without a namespace prefix, else (None, None)."""
    for tag in _tags(text):
        name_end = 0
        while name_end < len(tag) and not tag[name_end].isspace() and tag[name_end] != "/":
            name_end += 1
        if tag[:name_end].rpartition(":")[2] == EXECUTION_LEVEL_ELEMENT:
            attributes = _attributes(tag[name_end:])
            return attributes.get("level"), attributes.get("uiAccess")
    return None, None


def _manifest(resources):
    for resource in resources:
        if (resource.type, resource.name) == (RT_MANIFEST, MANIFEST_ID):
            text = bytes(resource.data[:MANIFEST_LIMIT]).decode("utf-8", "replace")
            level, ui_access = _execution_level(text)
            # The manifest's "true" and "false", read as Windows reads them.
            flag = {"true": True, "false": False}.get(
                ui_access.strip().lower()) if ui_access is not None else None
            return level, flag
    return None, None


def machine_name(pe):
    machine = MACHINE_NAMES.get(pe.machine, f"machine {pe.machine:#06x}")
    if machine == "x64" and pe.magic != OPTIONAL_MAGIC_PE32_PLUS:
        machine = "x64 with a 32-bit optional header"
    return machine


def subsystem_name(pe):
    """GUI or console, else the subsystem's name with its number."""
    name = SUBSYSTEM_NAMES.get(pe.subsystem)
    if name is None:
        return f"subsystem {pe.subsystem}"
    if pe.subsystem in (SUBSYSTEM_WINDOWS_GUI, SUBSYSTEM_WINDOWS_CONSOLE):
        return name
    return f"{name} (subsystem {pe.subsystem})"


def read_image_properties(image, resources) -> ImageProperties:
    """The properties of the image (bytes, an ImageFile or its PeImage)."""
    pe = image if isinstance(image, PeImage) else PeImage(image)
    machine, subsystem = machine_name(pe), subsystem_name(pe)
    instrumented, guard_functions = _guard(pe)
    flags = pe.dll_characteristics
    imports = _dll_names(pe, DIRECTORY_IMPORT, IMPORT_DESCRIPTOR_SIZE,
                         IMPORT_DESCRIPTOR_NAME_OFFSET)
    delay_imports = _dll_names(pe, DIRECTORY_DELAY_IMPORT, DELAY_DESCRIPTOR_SIZE,
                               DELAY_DESCRIPTOR_NAME_OFFSET)
    level, ui_access = _manifest(resources)
    return ImageProperties(
        machine=machine, subsystem=subsystem,
        aslr=bool(flags & DLL_DYNAMIC_BASE), high_entropy_va=bool(flags & DLL_HIGH_ENTROPY_VA),
        nx=bool(flags & DLL_NX_COMPAT),
        cfg=bool(flags & DLL_GUARD_CF) and instrumented and guard_functions > 0,
        guard_functions=guard_functions, imports=imports, delay_imports=delay_imports,
        runtime_libraries=[name for name in imports + delay_imports
                           if RUNTIME_LIBRARY.match(name)],
        manifest_level=level, manifest_ui_access=ui_access)
