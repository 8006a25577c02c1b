"""A progress line on stderr for work that may take more than about a
second (writing or hashing a large payload).

The line appears only when stderr is a terminal, only once the work has run
for a second, is redrawn at most four times a second and is cleared when
the work ends, so scripts, logs and quick runs never see it.

    with progress.Meter("hashing out.exe", total=size) as meter:
        for chunk in chunks:
            ...
            meter.advance(len(chunk))
"""
import os
import sys
import time

from .terminal_text import escaped

SHOW_AFTER_SECONDS = 1.0
REDRAW_SECONDS = 0.25
MIB = 1 << 20
DEFAULT_WIDTH = 80


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _width(stream):
    try:
        # A terminal that reports no size (0 columns) gets the default.
        return os.get_terminal_size(stream.fileno()).columns or DEFAULT_WIDTH
    except (AttributeError, ValueError, OSError):
        return DEFAULT_WIDTH


class Meter:
    """Counts bytes done of `total` (None when unknown) and shows them."""

    def __init__(self, what, total=None, stream=None, show_after=SHOW_AFTER_SECONDS,
                 clock=time.monotonic):
        self.what = escaped(what)  # names a file the user gave
        self.total = total
        self.done = 0
        self._stream = stream if stream is not None else sys.stderr
        self._enabled = _is_terminal(self._stream)
        self._clock = clock
        self._show_from = clock() + show_after
        self._next_draw = self._show_from
        self._drawn = 0  # characters on the line now

    def advance(self, count):
        self.update(self.done + count)

    def update(self, done):
        self.done = done
        if not self._enabled:
            return
        now = self._clock()
        if now < self._next_draw:
            return
        self._next_draw = now + REDRAW_SECONDS
        self._draw(self._text())

    def close(self):
        """Clears the line, if one was drawn."""
        if self._drawn:
            self._draw("")
            self._drawn = 0

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _text(self):
        done = self.done / MIB
        if self.total:
            return (f"{self.what}: {done:,.0f} of {self.total / MIB:,.0f} MiB "
                    f"({100 * self.done // self.total}%)")
        return f"{self.what}: {done:,.0f} MiB"

    def _draw(self, text):
        # Kept to one terminal line, so the carriage return reaches its start.
        text = text[:max(_width(self._stream) - 1, 0)]
        self._stream.write("\r" + text + " " * max(self._drawn - len(text), 0) +
                           ("" if text else "\r"))
        self._stream.flush()
        self._drawn = len(text)
