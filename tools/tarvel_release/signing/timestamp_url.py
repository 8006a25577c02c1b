"""A --timestamp-url as given: checked when the command line is read, its
credentials (http://user:token@host/) taken out of the address and sent
as HTTP Basic authentication, as a browser or curl would, and never shown:
every message names the server by its URL without them.
"""
import base64
import re
import urllib.parse
from dataclasses import dataclass
from typing import Optional

SCHEMES = ("http", "https")
# The authority part of a URL: after "scheme://", up to the path, query or
# fragment; credentials end at its last "@".
AUTHORITY = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*)")


class UrlError(ValueError):
    pass


@dataclass(frozen=True)
class TimestampUrl:
    shown: str        # the URL without credentials, for every message
    address: str      # what is asked: the same
    authorization: Optional[str] = None   # the Authorization header, or None

    def __str__(self):
        return self.shown


def without_credentials(text):
    """The URL text as it may be printed, even when it is malformed."""
    found = AUTHORITY.match(text)
    if found is None or "@" not in found.group(2):
        return text
    return found.group(1) + found.group(2).rpartition("@")[2] + text[found.end():]


def parse(text):
    """The TimestampUrl of text; UrlError with the reason (naming the URL
    without its credentials) when it is no http:// or https:// URL."""
    shown = without_credentials(text)
    try:
        parts = urllib.parse.urlsplit(text)
        parts.port
    except ValueError as error:
        raise UrlError(f"{shown} is no URL ({error})") from None
    if parts.scheme.lower() not in SCHEMES:
        raise UrlError(f"{shown} is no http:// or https:// URL")
    if not parts.hostname:
        raise UrlError(f"{shown} names no server")
    authorization = None
    if parts.username is not None:
        pair = (urllib.parse.unquote(parts.username) + ":"
                + urllib.parse.unquote(parts.password or "")).encode()
        authorization = "Basic " + base64.b64encode(pair).decode("ascii")
    address = urllib.parse.urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2],
                                       parts.path or "/", parts.query, ""))
    return TimestampUrl(shown, address, authorization)
