#!/usr/bin/env python3
"""Writes the plain stub, without a payload, from a stub kit: the build's
own use (the image the tests look at). It is the kit's linked image as pack
writes every installer, resources laid out again with their code pages and
the PE checksum set. Release engineers pack installers with tools/pack.

    plain_stub.py KIT_DIR OUT.exe
"""
import json
import os
import runpy
import sys

LAUNCHER = os.path.join(os.path.dirname(os.path.realpath(__file__)), "launcher.py")


def main(kit_dir, output):
    # The package beside this script, loaded as the tools load it.
    runpy.run_path(LAUNCHER)["load_package"]()
    from tarvel_release.pe import image_writer
    from tarvel_release.pe.image import ImageError

    partial = output + ".partial"
    try:
        with open(os.path.join(kit_dir, "kit.json"), encoding="utf-8") as source:
            image = os.path.join(kit_dir, json.load(source)["image"])
        with open(image, "rb") as source:
            stub = source.read()
        with open(partial, "wb") as out:
            image_writer.write_image(stub, image_writer.stub_resources(stub), out.fileno())
        os.chmod(partial, 0o755)
        os.replace(partial, output)
    except (ImageError, OSError) as error:
        if os.path.exists(partial):
            os.unlink(partial)
        print(f"plain_stub: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    sys.exit(main(sys.argv[1], sys.argv[2]))
