"""What a release tool does when SIGINT, SIGTERM or SIGHUP stops it: stop
the children it started, remove every temporary it made, say so in one line,
and die of the same signal, so its caller sees the conventional status
(130, 143, 129 in a shell) and a shell script running it stops as well.

SIGINT and SIGTERM are always handled. SIGHUP is left ignored when the tool
was started with it ignored (nohup): that caller asked for the tool to
outlive its terminal.
"""
import os
import signal

from . import children
from . import critical_section
from . import temporaries
from . import terminal_text

STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
RESPECTED_IF_IGNORED = (signal.SIGHUP,)

_tool = None
_stopping = False


def _stop(signum):
    global _stopping
    if _stopping:
        return  # a second signal while cleaning up: the first one finishes the job
    _stopping = True
    children.stop_all()
    temporaries.remove_all()
    terminal_text.say(_tool, f"stopped by {signal.Signals(signum).name}")
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # only if the signal could not end the process


def _handler(signum, frame):
    critical_section.deliver(signum)


def install(tool):
    """Handles the stopping signals for the tool named `tool`."""
    global _tool
    _tool = tool
    temporaries.set_tool(tool)
    critical_section.set_action(_stop)
    for signum in STOPPING_SIGNALS:
        if signum in RESPECTED_IF_IGNORED and signal.getsignal(signum) == signal.SIG_IGN:
            continue
        signal.signal(signum, _handler)
