#!/usr/bin/env python3
"""Links the plain stub, without a payload, from a stub kit: the build's
own use (the image the tests look at, and the probe that sizes the resource
pad). Release engineers pack installers with tools/pack.

    link_stub.py KIT_DIR OUT.exe
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "packlib"))

from stub_link import LinkError, link_image, load_kit  # noqa: E402


def main(kit_dir, output):
    partial = output + ".partial"
    try:
        with open(partial, "wb"):
            pass
        link_image(load_kit(kit_dir), [], partial)
        os.chmod(partial, 0o755)
        os.replace(partial, output)
    except (LinkError, OSError) as error:
        if os.path.exists(partial):
            os.unlink(partial)
        print(f"link_stub: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    sys.exit(main(sys.argv[1], sys.argv[2]))
