"""RFC 3161 time-stamping servers on 127.0.0.1 for the signing tests:
`openssl ts -reply` behind a small HTTP server, with a test authority whose
certificate has the critical timeStamping usage, and servers that misbehave
(never answer, answer HTTP 500, answer what is no time-stamp reply).

    authority = TimestampAuthority(folder)
    with TimestampServer(authority, GOOD) as url: ...

A server runs in a thread of the test's own process until the with-block
ends. Each one counts the requests it got.
"""
import http.server
import os
import subprocess
import tempfile
import threading

from signing_pki import faked

GOOD = "good"
SILENT = "silent"
ERROR_500 = "500"
GARBAGE = "garbage"

AUTHORITY_CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def _openssl(*arguments, env=None):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, env=env)


class TimestampAuthority:
    """A root and a time-stamping certificate it issued (valid for ten
    years either side of now, so it also signs replies made at a faked
    time)."""

    def __init__(self, folder, subject="/CN=Tarvel Test Time-Stamping"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.root = os.path.join(folder, "tsa-root.pem")
        self.certificate = os.path.join(folder, "tsa.pem")
        self.key = os.path.join(folder, "tsa.key")
        self.subject = subject
        root_key = os.path.join(folder, "tsa-root.key")
        request = os.path.join(folder, "tsa.csr")
        extensions = os.path.join(folder, "tsa.ext")
        with open(extensions, "w") as out:
            out.write("extendedKeyUsage=critical,timeStamping\nbasicConstraints=CA:FALSE\n")
        self.config = os.path.join(folder, "tsa.cnf")
        with open(self.config, "w") as out:
            out.write(AUTHORITY_CONFIG.format(serial=os.path.join(folder, "tsa.serial")))
        with open(os.path.join(folder, "tsa.serial"), "w") as out:
            out.write("01\n")
        ten_years_ago = faked(os.environ, "-3650d")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root_key,
                 "-out", self.root, "-days", "7300", "-subj", "/CN=Tarvel Test TSA Root",
                 env=ten_years_ago)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", request,
                 "-subj", subject)
        _openssl("x509", "-req", "-in", request, "-CA", self.root, "-CAkey", root_key,
                 "-CAcreateserial", "-out", self.certificate, "-days", "7300", "-extfile",
                 extensions, env=ten_years_ago)

    def reply(self, query, faked_time=None):
        """The DER time-stamp reply to the DER query, made now or at
        faked_time (a FAKETIME setting)."""
        with tempfile.TemporaryDirectory(dir=self.folder) as work:
            query_path = os.path.join(work, "query.der")
            reply_path = os.path.join(work, "reply.der")
            with open(query_path, "wb") as out:
                out.write(query)
            env = None if faked_time is None else faked(os.environ, faked_time)
            _openssl("ts", "-reply", "-config", self.config, "-queryfile", query_path,
                     "-signer", self.certificate, "-inkey", self.key, "-chain", self.root,
                     "-out", reply_path, env=env)
            with open(reply_path, "rb") as source:
                return source.read()


class TimestampServer:
    def __init__(self, authority, mode, faked_time=None):
        self.authority, self.mode, self.faked_time = authority, mode, faked_time
        self.requests = 0
        self._stop = threading.Event()

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_POST(self):
                server.requests += 1
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if server.mode == SILENT:
                    server._stop.wait()
                    return
                if server.mode == ERROR_500:
                    self.send_error(500, "time-stamping is down")
                    return
                body = (b"<html>no time-stamps here</html>" if server.mode == GARBAGE else
                        server.authority.reply(query, server.faked_time))
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._http.daemon_threads = True
        self._thread = threading.Thread(target=self._http.serve_forever, daemon=True)
        self._thread.start()
        return f"http://127.0.0.1:{self._http.server_address[1]}/"

    def __exit__(self, *exception):
        self._stop.set()
        self._http.shutdown()
        self._http.server_close()
        self._thread.join()
