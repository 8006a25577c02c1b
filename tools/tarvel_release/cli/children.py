"""Programs a release tool runs (the cabinet writer, osslsigncode,
cabextract, 7z) and the processes it forks (pack's checksum workers),
started so that they can be stopped and never outlive the tool.

Each child starts in a session of its own: it has no terminal (so it can
never prompt), a Ctrl-C at the terminal reaches only the tool, and the tool
stops the child's whole process group (a shell script and what it started)
with one call. Each child also asks the kernel, before it runs the program,
for SIGKILL when the tool dies (PR_SET_PDEATHSIG), so a tool killed by
SIGKILL, which no handler sees, leaves no child running. The kernel sends it
when the thread that started the child ends: children are started and
waited for by the same call, in the thread that makes it.

A child is recorded in the same critical section that starts it and dropped
once it has been waited for, so stop_all() knows every child that may still
run:

  recorded    started (or starting) and not yet waited for: stop_all()
              sends its group SIGTERM, then SIGKILL after a grace period
  dropped     waited for; nothing left to stop
"""
import ctypes
import os
import signal
import subprocess
import time

from .critical_section import critical

PR_SET_PDEATHSIG = 1
# Looked up before any fork, so a new child only makes the call.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)

# How long a stopped child may take to clean up before it is killed.
STOP_GRACE_SECONDS = 2.0

_running = {}  # pid -> Popen


class StartError(OSError):
    """A child could not be started; the message is the whole reason."""


def die_with_parent(parent):
    """Run in a new child (before it runs a program, or as a forked worker
    starts): SIGKILL when the thread that started it ends. `parent` is the
    tool's pid taken before the fork; a tool that died before the request
    took effect has been replaced as parent already, and the child ends."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


def _child_setup(parent):
    return lambda: die_with_parent(parent)


def run(command, *, input=None, timeout=None, **options):
    """Like subprocess.run with stdout captured and stderr merged into it
    (stdin is /dev/null unless `input` is given); the child is recorded
    while it runs and never outlives this call. After `timeout` seconds its
    group is killed and subprocess.TimeoutExpired raised."""
    options.setdefault("stdin", subprocess.PIPE if input is not None else subprocess.DEVNULL)
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.STDOUT)
    with critical():
        try:
            process = subprocess.Popen(command, start_new_session=True,
                                       preexec_fn=_child_setup(os.getpid()), **options)
        except OSError as error:
            # No pipe or process to spare (too many open files, no memory).
            raise StartError(f"cannot start {command[0]}: {error.strerror}") from None
        _running[process.pid] = process
    try:
        output, errors = process.communicate(input, timeout=timeout)
    finally:
        with critical():
            if process.returncode is None:
                _stop_group(process.pid, signal.SIGKILL)
                process.wait()
            _running.pop(process.pid, None)
            # A child stopped before it finished leaves its pipes open.
            for pipe in (process.stdin, process.stdout, process.stderr):
                if pipe is not None:
                    pipe.close()
    return subprocess.CompletedProcess(command, process.returncode, output, errors)


def _stop_group(pid, signum):
    try:
        os.killpg(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass  # the group has ended already


def _reaped(pid):
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return True
    return done == pid


def stop_all():
    """Stops every recorded child and its group, and waits for them. Called
    from the signal path: it waits with os.waitpid, never through the Popen
    objects, whose locks the interrupted main code may hold."""
    pids = list(_running)
    for pid in pids:
        _stop_group(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE_SECONDS
    waiting = set(pids)
    while waiting and time.monotonic() < deadline:
        waiting = {pid for pid in waiting if not _reaped(pid)}
        if waiting:
            time.sleep(0.01)
    for pid in pids:
        # Whatever of the group outlived the grace period (or the leader).
        _stop_group(pid, signal.SIGKILL)
    for pid in waiting:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    _running.clear()
