"""Text for a terminal, a log or a script reading lines: what the tools
print in their reports, summaries and messages.

A name taken from an installer, a cabinet or a path the user typed may hold
anything: a line feed that starts a forged line of its own, a carriage
return that overwrites the start of the real one, ESC that opens a terminal
sequence (hidden text, a moved cursor, another window title), a bidi
override that shows "exe.txt" as "txt.exe", a zero-width character that
hides itself. Every piece of text the tools print goes through escaped(),
which writes each such character as a visible escape (\\n, \\x1b, \\u202e)
and leaves all other text as it is. JSON output is not shown through here:
its own escaping is exact.

Escaped: the control characters (C0, DEL, C1), the format characters
(bidi embeddings, overrides, isolates and marks, zero-width characters, the
byte-order mark, soft hyphens, tags), the line and paragraph separators,
and the bytes of a path that are not UTF-8 (carried as lone surrogates).

A message of several lines (a reason and the lines a program printed) is
joined with LINE_BREAK, not a line feed, so that a line feed inside a name
in it is still shown escaped: LINE_BREAK is a lone surrogate that no text
the tools read can hold (they decode with "replace", and a path's stray
bytes become U+DC80..U+DCFF), and say() alone turns it into a new line.
"""
import sys
import unicodedata

_HIDDEN_CATEGORIES = frozenset(("Cc", "Cf", "Cs", "Zl", "Zp"))
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
# Python carries a byte of a path that is not UTF-8 as U+DC80..U+DCFF.
_ESCAPED_BYTES = range(0xDC80, 0xDD00)
LINE_BREAK = "\udbff"


def _escape(character):
    code = ord(character)
    if character in _NAMED:
        return _NAMED[character]
    if code in _ESCAPED_BYTES:
        return f"\\x{code - 0xDC00:02x}"
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def escaped(text):
    """text with every character that could forge, move or hide text on a
    terminal written as a visible escape."""
    text = str(text)
    if text.isascii() and text.isprintable():
        return text  # the common case, at no cost
    return "".join(_escape(character) if unicodedata.category(character) in _HIDDEN_CATEGORIES
                   else character for character in text)


def with_lines(head, lines):
    """A message of head and, each on a line of its own, lines."""
    return head + "".join(LINE_BREAK + line for line in lines)


def shown(text):
    """text escaped for a terminal, its LINE_BREAKs made new lines."""
    return "\n".join(escaped(line) for line in str(text).split(LINE_BREAK))


def say(tool, text, stream=None):
    """Prints "tool: text" on stderr (or `stream`), escaped (shown());
    False when it could not be written (stderr closed or full)."""
    try:
        print(f"{tool}: {shown(text)}", file=stream or sys.stderr, flush=True)
    except (OSError, ValueError, AttributeError):
        return False  # nobody to tell; the exit status still does
    return True
