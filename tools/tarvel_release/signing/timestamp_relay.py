"""The time-stamping servers a signing asks, tried in order, each with a
deadline, through a relay on 127.0.0.1 that osslsigncode is pointed at.

osslsigncode waits for a server without a time limit, and what it says when
one fails differs between its versions (2.5 says little). So it is given one
URL, the relay's, and the relay forwards the request to each server in turn
(`attempts` tries each, `timeout` seconds for every connection and read)
and hands back the first reply that is a granted RFC 3161 time-stamp. It
records what each server did, so that when none answered the one message
can say so for each: refused the connection, no answer within N s, HTTP
500, not a time-stamp reply. The relay's URL carries a random path, so no
other program on the machine can use it meanwhile.
"""
import http.server
import secrets
import socket
import threading
import urllib.error
import urllib.request

ATTEMPTS = 2
# An RFC 3161 query is a hash and a few fields; a reply carries a signature
# and certificates.
MAX_QUERY = 64 * 1024
MAX_REPLY = 1024 * 1024
QUERY_TYPE = "application/timestamp-query"
# PKIStatus values that carry a time-stamp: granted, grantedWithMods.
GRANTED = (0, 1)


def _der_item(data, at):
    """(tag, start of contents, end of contents) of the DER item at `at`."""
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        if not 1 <= count <= 4:
            raise ValueError("bad length")
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise ValueError("cut off")
    return tag, at, at + length


def reply_status(reply):
    """The PKIStatus of a DER TimeStampResp, or None when it is none."""
    try:
        tag, start, end = _der_item(reply, 0)
        if tag != 0x30 or end != len(reply):
            return None
        tag, start, _ = _der_item(reply, start)       # PKIStatusInfo
        if tag != 0x30:
            return None
        tag, start, end = _der_item(reply, start)     # status INTEGER
        if tag != 0x02 or end - start != 1:
            return None
        return reply[start]
    except (IndexError, ValueError):
        return None


def _ask(url, query, timeout):
    """(reply, None) for a granted time-stamp, else (None, what happened)."""
    request = urllib.request.Request(url, data=query, headers={"Content-Type": QUERY_TYPE})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            reply = answer.read(MAX_REPLY + 1)
    except urllib.error.HTTPError as error:
        return None, f"HTTP {error.code}"
    except urllib.error.URLError as error:
        reason = error.reason
        if isinstance(reason, ConnectionRefusedError):
            return None, "refused the connection"
        if isinstance(reason, (socket.timeout, TimeoutError)):
            return None, f"no answer within {timeout:g} s"
        return None, str(getattr(reason, "strerror", None) or reason)
    except (socket.timeout, TimeoutError):
        return None, f"no answer within {timeout:g} s"
    except (OSError, ValueError) as error:
        return None, str(error)
    status = reply_status(reply)
    if status is None:
        return None, "not a time-stamp reply"
    if status not in GRANTED:
        return None, f"refused to time-stamp (status {status})"
    return reply, None


class TimestampRelay:
    """with TimestampRelay(urls, timeout) as relay: point osslsigncode at
    relay.url; afterwards relay.failures says what each server did."""

    def __init__(self, urls, timeout, attempts=ATTEMPTS):
        self.urls, self.timeout, self.attempts = list(urls), timeout, attempts
        self.failures = []      # (url, what it did), for the last query
        self.asked = self.answered = False

    @property
    def budget(self):
        """The longest the relay can take for one query."""
        return len(self.urls) * self.attempts * 2 * self.timeout

    def failure_message(self):
        each = "; ".join(f"{url}: {what}" for url, what in self.failures)
        return f"no time-stamping server gave a time-stamp ({each})"

    def _relay(self, query):
        self.failures, self.asked, self.answered = [], True, False
        for url in self.urls:
            for attempt in range(self.attempts):
                reply, what = _ask(url, query, self.timeout)
                if reply is not None:
                    self.answered = True
                    return reply
            self.failures.append((url, what + (f", {self.attempts} tries"
                                               if self.attempts > 1 else "")))
        return None

    def __enter__(self):
        relay = self
        path = "/" + secrets.token_hex(16)

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if self.path != path or not 0 < length <= MAX_QUERY:
                    self.send_error(404)
                    return
                reply = relay._relay(self.rfile.read(length))
                if reply is None:
                    self.send_error(502, "no time-stamping server answered")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}{path}"
        return self

    def __exit__(self, *exception):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
