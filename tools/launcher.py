"""Starts a release tool for its script in this folder (pack, sign, inspect,
cab; the build's plain_stub.py): loads the package tarvel_release from
beside this file's real path, by the package's name, so that nothing is
added to the module search path and a link to a script
(PREFIX/bin/tarvel-pack) works from anywhere. The scripts run this file by
its path (runpy.run_path); from tools/, python3 -m tarvel_release.pack does
what tools/pack does.
"""
import errno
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


# Exit status 2 and this line when memory runs out before the tool's own
# wrapper can say so (a small `ulimit -v` fails the imports).
OUT_OF_MEMORY = "not enough memory to start (is a memory limit set for this process?)"
# The tools that print a JSON record with --json, whatever the outcome.
JSON_TOOLS = ("inspect",)


def cannot_start(tool, reason=OUT_OF_MEMORY):
    """Says that `tool` could not start (for want of memory, unless
    `reason` says otherwise), with its JSON record when asked, and exits
    with status 2. Written by hand: nothing more may be importable."""
    if tool in JSON_TOOLS and "--json" in sys.argv[1:]:
        text = reason.replace("\\", "\\\\").replace('"', '\\"')
        try:
            sys.stdout.write('{"file": null, "error": "%s", "problems": ["%s"], "ready": false}\n'
                             % (text, text))
            sys.stdout.flush()
        except (OSError, ValueError, AttributeError, MemoryError):
            pass
    try:
        sys.stderr.write(f"{tool}: {reason}\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError, MemoryError):
        pass
    os._exit(2)


def run(tool):
    """Runs the tool `tool` (tarvel_release.pack, ...) and exits with its
    status."""
    try:
        load_package()
        importlib.import_module(f"{PACKAGE}.cli.tool_main").start(tool)
    except MemoryError:
        cannot_start(tool)
    except OSError as error:
        # Python 3.13's import system says ENOMEM when it cannot list a
        # package's folder for want of memory.
        if error.errno != errno.ENOMEM:
            raise
        cannot_start(tool)
    except (ImportError, SystemError) as error:
        # What a memory limit does to an import of a shared library (a
        # segment that cannot be mapped) or inside the import system.
        text = " ".join(str(error).split()).encode("ascii", "backslashreplace").decode()
        text = "".join(character for character in text if character >= " ")
        hint = " (is a memory limit set for this process?)" \
            if "map" in text or "memory" in text or isinstance(error, SystemError) else ""
        cannot_start(tool, f"cannot start: {type(error).__name__}: {text}{hint}")
