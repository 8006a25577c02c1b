"""Linking the stub from its kit (kit.json: the linker, its options, the
stub's objects and resources, the libraries) with a payload's .res file,
and the fields the linker leaves to us: the resources' code page and the
PE checksum. pack links an installer this way; the build links the plain
stub, without a payload, with tools/link_stub.py.
"""
import json
import os

import children
import temporaries
import tool_messages
import user_paths
from pe_checksum import set_checksum
from pe_resources import set_code_pages
from resources import write_res_file


# kit.json names a few dozen files.
MAX_KIT_FILE = 1 << 20


class LinkError(Exception):
    pass


def load_kit(kit_dir):
    kit_file = os.path.join(kit_dir, "kit.json")
    if not os.path.exists(kit_file):
        raise LinkError(f"no stub kit at {kit_dir}: build the project first "
                        "(./run-tests.sh or cmake --build build)")
    try:
        kit = json.loads(user_paths.read_input(kit_file, "the stub kit", limit=MAX_KIT_FILE,
                                               limit_reason="no kit file is that large"))
    except user_paths.PathError as error:
        raise LinkError(str(error)) from None
    except ValueError:
        raise LinkError(f"the stub kit {kit_file} is not a kit file: "
                        "build the project again") from None
    # An installed kit names its inputs relative to its own directory.
    kit["inputs"] = [os.path.join(kit_dir, path) for path in kit["inputs"]]
    for path in kit["inputs"]:
        if not os.path.exists(path):
            raise LinkError(f"the stub kit is incomplete ({path} is missing): "
                            "build the project again")
    return kit


def _link(kit, res_path, output_path):
    command = ([kit["linker"]] + kit["options"] + kit["inputs"] + [res_path] +
               kit["libraries"] + ["-o", output_path])
    try:
        result = children.run(command, text=True, errors="replace")
    except FileNotFoundError:
        raise LinkError(f"the linker {kit['linker']} named by the stub kit was not found: "
                        "build the project again") from None
    if result.returncode != 0:
        raise LinkError(tool_messages.linker_failure(result.stdout))


def link_image(kit, resources, output_path):
    """Links the stub with `resources` into output_path (which exists, and is
    overwritten), then sets the code pages and the checksum."""
    with temporaries.folder("pack-") as scratch:
        res_path = os.path.join(scratch, "payload.res")
        write_res_file(res_path, resources)
        _link(kit, res_path, output_path)
    # The .res format has no code page; the linker writes 0.
    set_code_pages(output_path)
    set_checksum(output_path)
