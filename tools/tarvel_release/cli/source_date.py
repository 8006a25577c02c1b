"""SOURCE_DATE_EPOCH, the date stored for files the release tools write into
a cabinet: exactly decimal digits, seconds since 1970 in UTC, within the
dates a cabinet stores (1980-01-01 to 2107-12-31). Anything else is refused
rather than clamped or read loosely, so a typo never becomes another date.
"""
import os

VARIABLE = "SOURCE_DATE_EPOCH"
FIRST = 315532800    # 1980-01-01T00:00:00Z
LAST = 4354819199    # 2107-12-31T23:59:59Z
RANGE_TEXT = f"{FIRST} (1980-01-01) to {LAST} (2107-12-31 23:59:59 UTC)"


class SourceDateError(Exception):
    pass


def source_date_epoch(environment=os.environ):
    """The seconds SOURCE_DATE_EPOCH gives, or None when it is unset or empty."""
    text = environment.get(VARIABLE)
    if not text:
        return None
    if not (text.isascii() and text.isdigit()) or not FIRST <= int(text) <= LAST:
        raise SourceDateError(f"{VARIABLE}={text!r} is not a date a cabinet can store: "
                              f"give whole seconds since 1970 in plain decimal digits (0-9), "
                              f"{RANGE_TEXT}")
    return int(text)
