"""The layout of an image's resource section: the directory tree, the name
strings, then each resource's data, as the build's linker lays it out from
compiled resources, so that pack writes the bytes the linker would.

The tree has three levels (type, name, language). Each table lists its named
entries first, in code point order, then its numbered ones, in numeric
order; tables are written breadth first, then the data entries in the order
the tree reaches them, then the names (each a length and UTF-16 units, in
the order the resources first used them), padded to four bytes. The data
follows from the next 16-byte boundary, each resource on an eight-byte
boundary, in the order given.
"""
import struct
from dataclasses import dataclass
from typing import List, Union

ResourceId = Union[int, str]

TABLE_SIZE = 16
ENTRY_SIZE = 8
DATA_ENTRY_SIZE = 16
SUBDIRECTORY_FLAG = 0x80000000
NAME_FLAG = 0x80000000
STRINGS_ALIGNMENT = 4
DATA_START_ALIGNMENT = 16  # the data's own part of the section is a 16-byte aligned chunk
DATA_ALIGNMENT = 8


@dataclass
class PlacedResource:
    """What the layout needs of a resource: its identity and its size."""
    type: ResourceId
    name: ResourceId
    language: int
    code_page: int
    size: int


@dataclass
class ResourceLayout:
    directory: bytes          # tree, data entries and names, padded
    data_offsets: List[int]   # each resource's data, from the section's start
    size: int                 # the section's virtual size


def align(value, alignment):
    return -(-value // alignment) * alignment


class _Node:
    def __init__(self):
        self.children = {}
        self.resource = None  # index of the resource, for a language node

    def ordered(self):
        named = sorted(key for key in self.children if isinstance(key, str))
        numbered = sorted(key for key in self.children if isinstance(key, int))
        return [(key, self.children[key]) for key in named + numbered]

    def table_size(self):
        return TABLE_SIZE + ENTRY_SIZE * len(self.children)


def _tree(resources):
    """The tree, and its names in the order resources first used them (a
    name is new once per table that holds it)."""
    root = _Node()
    names = []
    for index, resource in enumerate(resources):
        node = root
        for key in (resource.type, resource.name, resource.language):
            if key not in node.children:
                node.children[key] = _Node()
                if isinstance(key, str):
                    names.append((node, key))
            node = node.children[key]
        if node.resource is not None:
            raise ValueError(f"resource {resource.type} {resource.name} given twice")
        node.resource = index
    return root, names


def _tree_size(node):
    if node.resource is not None:
        return DATA_ENTRY_SIZE
    return node.table_size() + sum(_tree_size(child) for child in node.children.values())


def layout(resources: List[PlacedResource], section_rva: int) -> ResourceLayout:
    root, names = _tree(resources)
    tree_size = _tree_size(root)
    name_offsets = {}
    at = tree_size
    strings = bytearray()
    for owner, key in names:
        name_offsets[(id(owner), key)] = at
        units = key.encode("utf-16-le")
        strings += struct.pack("<H", len(units) // 2) + units
        at += 2 + len(units)
    strings += bytes(-len(strings) % STRINGS_ALIGNMENT)
    directory_size = tree_size + len(strings)

    data_offsets = []
    at = align(directory_size, DATA_START_ALIGNMENT)
    for resource in resources:
        data_offsets.append(at)
        at += align(resource.size, DATA_ALIGNMENT)
    size = at

    out = bytearray()
    leaves = []
    queue = [root]
    next_level = root.table_size()
    while queue:
        node = queue.pop(0)
        children = node.ordered()
        named = sum(isinstance(key, str) for key, _ in children)
        out += struct.pack("<IIHHHH", 0, 0, 0, 0, named, len(children) - named)
        for key, child in children:
            ident = (NAME_FLAG | name_offsets[(id(node), key)]) if isinstance(key, str) else key
            if child.resource is not None:
                target = next_level
                next_level += DATA_ENTRY_SIZE
                leaves.append(child.resource)
            else:
                target = SUBDIRECTORY_FLAG | next_level
                next_level += child.table_size()
                queue.append(child)
            out += struct.pack("<II", ident, target)
    for index in leaves:
        resource = resources[index]
        out += struct.pack("<IIII", section_rva + data_offsets[index], resource.size,
                           resource.code_page, 0)
    out += strings
    return ResourceLayout(bytes(out), data_offsets, size)
