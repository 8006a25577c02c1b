"""The way every release tool starts and ends: stopping signals handled,
temporaries removed (and those that killed runs left), and no Python
traceback shown to a user. An error that the tool did not expect becomes
one line naming the tool and the cause, with exit status 1; memory that
runs out, wherever it does, is one line with exit status 2 (and the tool's
JSON record when it prints one and --json was given).

A standard descriptor (stdin, stdout, stderr) that the caller closed is
opened on /dev/null as the tool starts, so that no file the tool opens
later gets its number and a message meant for stdout never lands in an
installer; stdout is still known to be closed (sys.stdout is None), while
messages to a closed stderr go to /dev/null.
"""
import importlib
import json
import os
import sys

from . import children
from . import stopping
from . import temporaries
from . import terminal_text
from . import user_paths

EXIT_UNEXPECTED = 1
EXIT_OUT_OF_MEMORY = 2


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
    if sys.stderr is None:
        # Messages to a closed stderr are dropped, like those to /dev/null,
        # instead of failing every place that writes or asks isatty().
        sys.stderr = open(2, "w", encoding="utf-8", errors="backslashreplace", closefd=False)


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


def _out_of_memory(tool, argv, json_record):
    """Exit status 2 for memory that ran out, with the tool's JSON record
    when it prints one and --json was given."""
    reason = "not enough memory (is a memory limit set for this process?)"
    if json_record is not None and "--json" in argv:
        try:
            write_stdout(json.dumps(json_record(reason), indent=2) + "\n")
        except MemoryError:
            pass
    return _fail(tool, reason, EXIT_OUT_OF_MEMORY)


def run(tool, main, argv=None, json_record=None):
    """Runs main(argv) as the tool `tool` and exits with its status.
    json_record(reason), when given, is the JSON record of a run that
    failed before it printed its own (--json)."""
    stopping.install(tool)
    _guard_standard_descriptors()
    user_paths.keep_owner_bits()
    temporaries.remove_leftovers()
    argv = sys.argv[1:] if argv is None else argv
    try:
        status = main(argv)
        if sys.stdout is not None:
            sys.stdout.flush()
    except SystemExit as done:
        status = done.code
    except MemoryError:
        status = _out_of_memory(tool, argv, json_record)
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
    run(tool, module.main, json_record=getattr(module, "failure_record", None))


def _fail(tool, reason, status=EXIT_UNEXPECTED):
    terminal_text.say(tool, reason)
    return status
