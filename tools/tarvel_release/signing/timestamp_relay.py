"""The time-stamping servers a signing asks, tried in order, each with a
deadline, through a relay on 127.0.0.1 that osslsigncode is pointed at.

osslsigncode waits for a server without a time limit, takes whatever reply
a server sends, and what it says when one fails differs between its
versions (2.5 says little). So it is given one URL, the relay's, and the
relay forwards the query to each server in turn (`attempts` tries each).
Each try has `timeout` seconds for the whole exchange: the name's look-up,
connecting, sending, and every byte of the reply, which is read up to
MAX_REPLY bytes; at the deadline the connection is shut, so a server that
trickles its answer is cut there. A reply is handed back only when it is a
time-stamp of this query (timestamp_reply.check). The relay records what
each server did, so that the one message can say so for each: refused the
connection, no answer within N s, HTTP 500, a time-stamp of another hash.

Only osslsigncode is served (relay_peer): the relay's URL shows in its
command line, so any other local process could find it.
"""
import http.client
import http.server
import secrets
import socket
import threading
import urllib.error
import urllib.request

from . import relay_peer
from . import timestamp_reply

ATTEMPTS = 2
# An RFC 3161 query is a hash and a few fields; a reply carries a signature
# and certificates.
MAX_QUERY = 64 * 1024
MAX_REPLY = 1024 * 1024
QUERY_TYPE = "application/timestamp-query"
REPLY_TYPE = "application/timestamp-reply"


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    # A redirect would carry the query, and the credentials, elsewhere.
    def redirect_request(self, *arguments):
        return None


class _Exchange:
    """One query to one server in a thread of its own, so that the whole of
    it has one deadline; at the deadline its connection is shut, which ends
    any read it is blocked in."""

    def __init__(self, server, query, timeout):
        self.server, self.query, self.timeout = server, query, timeout
        self.reply = self.what = None
        self.answering = False      # the status line and headers came
        self._lock = threading.Lock()
        self._connections = []
        self._cut = False

    def opened(self, connection):
        with self._lock:
            self._connections.append(connection)
            if self._cut:
                _shut(connection)

    def cut(self):
        with self._lock:
            self._cut = True
            for connection in self._connections:
                _shut(connection)

    def _handlers(self):
        exchange = self

        def tracked(base):
            class Response(base.response_class):
                def begin(self):
                    super().begin()
                    exchange.answering = True

            class Connection(base):
                response_class = Response

                def connect(self):
                    super().connect()
                    exchange.opened(self)
            return Connection

        class Http(urllib.request.HTTPHandler):
            def do_open(self, connection_class, request, **options):
                return super().do_open(tracked(connection_class), request, **options)

        class Https(urllib.request.HTTPSHandler):
            def do_open(self, connection_class, request, **options):
                return super().do_open(tracked(connection_class), request, **options)
        return Http(), Https(), _NoRedirects()

    def run(self):
        headers = {"Content-Type": QUERY_TYPE}
        if self.server.authorization is not None:
            headers["Authorization"] = self.server.authorization
        request = urllib.request.Request(self.server.address, data=self.query, headers=headers)
        opener = urllib.request.build_opener(*self._handlers())
        try:
            with opener.open(request, timeout=self.timeout) as answer:
                length = answer.headers.get("Content-Length")
                if length is not None and length.isdigit() and int(length) > MAX_REPLY:
                    self.what = _too_large()
                    return
                reply = answer.read(MAX_REPLY + 1)
            if len(reply) > MAX_REPLY:
                self.what = _too_large()
                return
            self.reply = reply
        except urllib.error.HTTPError as error:
            self.what = f"HTTP {error.code}"
            error.close()
        except urllib.error.URLError as error:
            self.what = _failure(error.reason, self.timeout)
        except (OSError, ValueError, http.client.HTTPException) as error:
            self.what = _failure(error, self.timeout)


def _shut(connection):
    sock = connection.sock
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass    # ignore errors: it is closed already.


def _too_large():
    return f"sent a reply larger than {MAX_REPLY // 1024} KiB"


def _failure(reason, timeout):
    if isinstance(reason, ConnectionRefusedError):
        return "refused the connection"
    if isinstance(reason, (socket.timeout, TimeoutError)):
        return f"no answer within {timeout:g} s"
    return str(getattr(reason, "strerror", None) or reason)


def ask(server, query, timeout):
    """(reply, None) for a time-stamp of query from the TimestampUrl
    server, else (None, what happened); within timeout seconds."""
    exchange = _Exchange(server, query, timeout)
    worker = threading.Thread(target=exchange.run, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        exchange.cut()
        return None, (f"did not finish its answer within {timeout:g} s" if exchange.answering
                      else f"no answer within {timeout:g} s")
    if exchange.reply is None:
        return None, exchange.what
    try:
        timestamp_reply.check(query, exchange.reply)
    except timestamp_reply.WrongReply as error:
        return None, str(error)
    return exchange.reply, None


class TimestampRelay:
    """with TimestampRelay(servers, timeout) as relay: point osslsigncode at
    relay.url; afterwards relay.failures says what each server did. The
    servers are TimestampUrl values."""

    def __init__(self, servers, timeout, attempts=ATTEMPTS):
        self.servers, self.timeout, self.attempts = list(servers), timeout, attempts
        self.failures = []      # (shown URL, what it did), for the last query
        self.answered_by = None
        self.asked = self.answered = False

    @property
    def budget(self):
        """The longest the relay can take for one query."""
        return len(self.servers) * self.attempts * self.timeout

    def _each_failure(self):
        return "; ".join(f"{url}: {what}" for url, what in self.failures)

    def failure_message(self):
        return f"no time-stamping server gave a time-stamp ({self._each_failure()})"

    def passed_over(self):
        """When a later server gave the time-stamp, what the ones before it
        did, as one line; else None."""
        if not (self.answered and self.failures):
            return None
        return f"the time-stamp is from {self.answered_by}; before it, {self._each_failure()}"

    def _relay(self, query):
        self.failures, self.asked, self.answered = [], True, False
        for server in self.servers:
            for attempt in range(self.attempts):
                reply, what = ask(server, query, self.timeout)
                if reply is not None:
                    self.answered, self.answered_by = True, server.shown
                    return reply
            self.failures.append((server.shown, what + (f", {self.attempts} tries"
                                                        if self.attempts > 1 else "")))
        return None

    def __enter__(self):
        relay = self
        path = "/" + secrets.token_hex(16)

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_POST(self):
                # The one request osslsigncode makes; anything else is refused.
                length = self.headers.get("Content-Length") or ""
                if (self.path != path or not length.isdigit()
                        or not 0 < int(length) <= MAX_QUERY
                        or self.headers.get("Content-Type") != QUERY_TYPE):
                    self.send_error(404)
                    return
                query = self.rfile.read(int(length))
                if not timestamp_reply.is_query(query):
                    self.send_error(400, "not a time-stamp query")
                    return
                reply = relay._relay(query)
                if reply is None:
                    self.send_error(502, "no time-stamping server answered")
                    return
                self.send_response(200)
                self.send_header("Content-Type", REPLY_TYPE)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def verify_request(self, request, client_address):
                return relay_peer.is_ours(client_address, self.server_address)

        self._server = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}{path}"
        return self

    def __exit__(self, *exception):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
