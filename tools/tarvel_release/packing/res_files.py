"""Compiled resource (.res) files, as the linker takes them.

A .res file is a run of entries, each a header (data size, header size, type,
name, and a fixed trailer with the language) followed by the data, both
padded to four bytes. It opens with an empty entry that marks the format.
"""
import struct
from dataclasses import dataclass
from typing import Union

LANGUAGE_EN_US = 1033
# Moveable, pure, discardable: what resource compilers write for data.
MEMORY_FLAGS = 0x1030

ResourceId = Union[int, str]

# Resources the stub image carries itself; a payload may not replace them.
STUB_OWN_RESOURCES = {(3, 1): "the icon image", (14, 107): "the icon directory",
                      (16, 1): "the version block", (24, 1): "the manifest"}


class ResourceError(Exception):
    pass


@dataclass
class Resource:
    type: ResourceId
    name: ResourceId
    data: bytes
    language: int = LANGUAGE_EN_US


def parse_id(text, what):
    """A resource type or name: all digits make an integer identifier."""
    if text == "":
        raise ResourceError(f"{what} is empty")
    if text.isascii() and text.isdigit():
        number = int(text)
        if not 1 <= number <= 0xFFFF:
            raise ResourceError(f"{what} {text} is not an identifier from 1 to 65535")
        return number
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise ResourceError(f"{what} {text!r} holds a control character")
    if len(text) > 255:
        raise ResourceError(f"{what} is longer than 255 characters")
    return text


def stored_id(value):
    """Names and types as the image stores them: strings in upper case, as
    resource compilers write them, since the system upper-cases the name it
    is asked for before it searches. Letters whose upper case is more than
    one character stay as they are."""
    if isinstance(value, int):
        return value
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in value)


def _encode_id(value):
    value = stored_id(value)
    if isinstance(value, int):
        return struct.pack("<HH", 0xFFFF, value)
    return value.encode("utf-16-le") + b"\0\0"


def _padding(length):
    return b"\0" * (-length % 4)


def _entry(resource_type, name, data, language, memory_flags):
    ids = _encode_id(resource_type) + _encode_id(name)
    ids += _padding(8 + len(ids))
    trailer = struct.pack("<IHHII", 0, memory_flags, language, 0, 0)
    header_size = 8 + len(ids) + len(trailer)
    return struct.pack("<II", len(data), header_size) + ids + trailer


def write_res_file(path, resources):
    with open(path, "wb") as out:
        out.write(_entry(0, 0, b"", 0, 0))
        for resource in resources:
            out.write(_entry(resource.type, resource.name, resource.data,
                             resource.language, MEMORY_FLAGS))
            out.write(resource.data)
            out.write(_padding(len(resource.data)))
