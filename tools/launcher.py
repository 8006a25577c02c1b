"""Starts a release tool for its script in this folder (pack, sign, inspect,
cab; the build's plain_stub.py): loads the package tarvel_release from
beside this file's real path, by the package's name, so that nothing is
added to the module search path and a link to a script
(PREFIX/bin/tarvel-pack) works from anywhere. The scripts run this file by
its path (runpy.run_path); from tools/, python3 -m tarvel_release.pack does
what tools/pack does.
"""
import importlib
import importlib.util
import os
import sys

PACKAGE = "tarvel_release"


def load_package():
    """The package, loaded from this folder unless it is loaded already."""
    if PACKAGE not in sys.modules:
        init = os.path.join(os.path.dirname(os.path.realpath(__file__)), PACKAGE, "__init__.py")
        spec = importlib.util.spec_from_file_location(PACKAGE, init)
        sys.modules[PACKAGE] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sys.modules[PACKAGE])
    return sys.modules[PACKAGE]


def run(tool):
    """Runs the tool `tool` (tarvel_release.pack, ...) and exits with its
    status."""
    load_package()
    importlib.import_module(f"{PACKAGE}.cli.tool_main").start(tool)
