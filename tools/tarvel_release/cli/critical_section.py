"""Steps that a stopping signal must not split: making a temporary and
registering it, starting a child and recording it, renaming a file into
place and forgetting it.

Python runs signal handlers in the main thread between two bytecodes. The
handler that stopping.py installs calls deliver(); inside a critical
section deliver() only records the signal, and the outermost section acts
on it as it closes, when the registries agree with the disk again.
"""
from contextlib import contextmanager

_depth = 0
_pending = None
_act = None  # set by stopping.install(): what to do with a signal


def set_action(action):
    global _act
    _act = action


@contextmanager
def critical():
    global _depth, _pending
    _depth += 1
    try:
        yield
    finally:
        _depth -= 1
        if _depth == 0 and _pending is not None:
            signum, _pending = _pending, None
            _act(signum)


def deliver(signum):
    """Acts on a signal now, or when the open critical section closes."""
    global _pending
    if _depth:
        if _pending is None:
            _pending = signum
        return
    _act(signum)
