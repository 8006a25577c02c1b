"""The way every release tool starts and ends: stopping signals handled,
temporaries removed, and no Python traceback shown to a user. An error that
the tool did not expect becomes one line naming the tool and the cause,
with exit status 1."""
import os
import sys

import children
import stopping
import temporaries

EXIT_UNEXPECTED = 1


def _one_line(error):
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def run(tool, main, argv=None):
    """Runs main(argv) as the tool `tool` and exits with its status."""
    stopping.install(tool)
    try:
        status = main(sys.argv[1:] if argv is None else argv)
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


def _fail(tool, reason, status=EXIT_UNEXPECTED):
    try:
        print(f"{tool}: {reason}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass
    return status
