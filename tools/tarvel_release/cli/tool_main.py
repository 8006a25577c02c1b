"""The way every release tool starts and ends: stopping signals handled,
temporaries removed (and those that killed runs left), and no Python
traceback shown to a user. An error that the tool did not expect becomes
one line naming the tool and the cause, with exit status 1.

A standard descriptor (stdin, stdout, stderr) that the caller closed is
opened on /dev/null as the tool starts, so that no file the tool opens
later gets its number and a message meant for stdout never lands in an
installer; stdout is still known to be closed (sys.stdout is None).
"""
import importlib
import os
import sys

from . import children
from . import stopping
from . import temporaries

EXIT_UNEXPECTED = 1


def _one_line(error):
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _guard_standard_descriptors():
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)  # the lowest free number: this one
            if null != descriptor:
                os.dup2(null, descriptor)
                os.close(null)


def _discard_stdout():
    """Points stdout at /dev/null, so what could not be written is dropped
    instead of failing again when the interpreter exits."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)


def write_stdout(text):
    """Writes text to stdout and flushes it: None when it was written, else
    why it could not be (stdout full, closed, or a pipe nobody reads)."""
    try:
        if sys.stdout is None:
            return "stdout is closed"
        sys.stdout.write(text)
        sys.stdout.flush()
    except (OSError, ValueError) as error:
        _discard_stdout()
        return getattr(error, "strerror", None) or str(error)
    return None


def run(tool, main, argv=None):
    """Runs main(argv) as the tool `tool` and exits with its status."""
    stopping.install(tool)
    _guard_standard_descriptors()
    temporaries.remove_leftovers()
    try:
        status = main(sys.argv[1:] if argv is None else argv)
        if sys.stdout is not None:
            sys.stdout.flush()
    except SystemExit as done:
        status = done.code
    except MemoryError:
        status = _fail(tool, "not enough memory (is a memory limit set for this process?)")
    except KeyboardInterrupt:
        status = _fail(tool, "interrupted", 130)
    except BrokenPipeError:
        # Nothing more can reach stdout; keep the interpreter's exit quiet too.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = _fail(tool, "the output pipe was closed")
    except Exception as error:  # noqa: BLE001 (the last line of defence)
        status = _fail(tool, f"unexpected error: {_one_line(error)}")
    finally:
        children.stop_all()
        temporaries.remove_all()
    sys.exit(status)


# The modules outside Python's own library the tools import, by package.
DEBIAN_PACKAGES = {"asn1crypto": "python3-asn1crypto", "cryptography": "python3-cryptography"}


def start(tool):
    """Runs the tool `tool` of this package (pack, sign, ...) as its script
    does: the stopping signals are handled before the tool's modules load,
    so that a signal during start-up is handled as well."""
    stopping.install(tool)
    try:
        module = importlib.import_module(f"..{tool}", __package__)
    except ModuleNotFoundError as missing:
        package = DEBIAN_PACKAGES.get(missing.name)
        if package is None:
            raise
        sys.exit(_fail(tool, f"Python's {missing.name} is missing for {sys.executable} "
                             f"(Debian package {package}): the tools run with the system's "
                             "/usr/bin/python3"))
    run(tool, module.main)


def _fail(tool, reason, status=EXIT_UNEXPECTED):
    try:
        print(f"{tool}: {reason}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass
    return status
