"""Where a release tool finds its neighbours, from its own real path (so a
symbolic link in PREFIX/bin leads back to the tree it belongs to).

Installed, the tools sit in PREFIX/lib/tarvel-release/tools beside kit/; in
a checkout, tools/ sits beside build/kit.
"""
import os

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
ROOT = os.path.dirname(TOOLS_DIR)
INSTALLED_KIT = os.path.join(ROOT, "kit")
CHECKOUT_KIT = os.path.join(ROOT, "build", "kit")


def default_kit():
    return INSTALLED_KIT if os.path.isfile(os.path.join(INSTALLED_KIT, "kit.json")) else \
        CHECKOUT_KIT
