"""Where a release tool finds its neighbours, from its own real path (so a
symbolic link in PREFIX/bin leads back to the tree it belongs to).

Installed, the tools sit in PREFIX/lib/tarvel-release/tools beside kit/; in
a checkout, tools/ sits beside build/kit.
"""
import os

# This file is tools/tarvel_release/cli/locations.py.
TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
ROOT = os.path.dirname(TOOLS_DIR)
# The stub's resource files, among them the version header the tools read.
RESOURCES_DIR = os.path.join(ROOT, "res")


def installed_and_checkout(*relative):
    """Where a neighbour of the tools lies: beside tools/ when installed,
    under build/ in a checkout; in that order."""
    return os.path.join(ROOT, *relative), os.path.join(ROOT, "build", *relative)


def default_kit():
    installed, checkout = installed_and_checkout("kit")
    return installed if os.path.isfile(os.path.join(installed, "kit.json")) else checkout


def writer_candidates():
    """Where the cabinet writer (tarvel-cab) is looked for, in order:
    $TARVEL_CAB alone when set, else installed and checkout."""
    override = os.environ.get("TARVEL_CAB")
    return (override,) if override else installed_and_checkout("host", "bin", "tarvel-cab")


def running_program():
    """The program this process runs, as the kernel knows it, or None."""
    try:
        return os.path.realpath("/proc/self/exe", strict=True)
    except OSError:
        return None
