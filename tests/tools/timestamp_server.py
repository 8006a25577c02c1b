"""RFC 3161 time-stamping servers on 127.0.0.1 for the signing tests:
`openssl ts -reply` behind a small HTTP server, with a test authority whose
certificate has the critical timeStamping usage, and servers that misbehave
(never answer, answer HTTP 500, answer what is no time-stamp reply, refuse
with status 2, stamp another hash, sign with a certificate that is not for
time-stamping, trickle a good reply a byte a second, send bytes without
end, or redirect to the URL `redirect_to`).

    authority = TimestampAuthority(folder)
    with TimestampServer(authority, GOOD) as url: ...

A server runs in a thread of the test's own process until the with-block
ends. Each one counts the requests it got. With credentials=(user, token)
it answers only requests that carry them as HTTP Basic authentication.
"""
import base64
import http.server
import os
import subprocess
import tempfile
import threading
import time

from asn1crypto import pem, tsp, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from signing_pki import faked

GOOD = "good"
SILENT = "silent"
ERROR_500 = "500"
GARBAGE = "garbage"
REJECTION = "rejection"
OTHER_HASH = "other hash"
NOT_FOR_TIMESTAMPS = "not for time-stamps"
TRICKLE = "trickle"
ENDLESS = "endless"
REDIRECT = "redirect"
# How long a trickling server keeps trickling before it gives up; well past
# any timeout a test gives, so only a cut at the deadline ends it sooner.
TRICKLE_SECONDS = 15
TIMESTAMPING = "extendedKeyUsage=critical,timeStamping\nbasicConstraints=CA:FALSE\n"
NO_TIMESTAMPING = "extendedKeyUsage=codeSigning\nbasicConstraints=CA:FALSE\n"
TIMESTAMPING_NOT_CRITICAL = "extendedKeyUsage=timeStamping\nbasicConstraints=CA:FALSE\n"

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
    time; or for `days` from ten years ago, with another `usage`)."""

    def __init__(self, folder, subject="/CN=Tarvel Test Time-Stamping", usage=TIMESTAMPING,
                 days=7300, key_type=("-newkey", "rsa:2048")):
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
            out.write(usage)
        self.config = os.path.join(folder, "tsa.cnf")
        with open(self.config, "w") as out:
            out.write(AUTHORITY_CONFIG.format(serial=os.path.join(folder, "tsa.serial")))
        with open(os.path.join(folder, "tsa.serial"), "w") as out:
            out.write("01\n")
        ten_years_ago = faked(os.environ, "-3650d")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root_key,
                 "-out", self.root, "-days", "7300", "-subj", "/CN=Tarvel Test TSA Root",
                 env=ten_years_ago)
        _openssl("req", *key_type, "-nodes", "-keyout", self.key, "-out", request,
                 "-subj", subject)
        _openssl("x509", "-req", "-in", request, "-CA", self.root, "-CAkey", root_key,
                 "-CAcreateserial", "-out", self.certificate, "-days", str(days), "-extfile",
                 extensions, env=ten_years_ago)

    def resigned(self, reply, pss=False):
        """The reply with its token's signature made again by this
        authority's (RSA) key, with PKCS#1 v1.5 padding or RSA-PSS, and its
        certificates this authority's: openssl signs only with a
        certificate for time-stamping, and only with PKCS#1 v1.5."""
        answer = tsp.TimeStampResp.load(reply)
        signed_data = answer["time_stamp_token"]["content"]
        with open(self.certificate, "rb") as source:
            certificate = x509_certificate(source.read())
        with open(self.key, "rb") as source:
            key = serialization.load_pem_private_key(source.read(), None)
        signed_data["certificates"] = [certificate]
        signer = signed_data["signer_infos"][0]
        signer["sid"] = {"issuer_and_serial_number": {
            "issuer": certificate.issuer, "serial_number": certificate.serial_number}}
        attributes = b"\x31" + signer["signed_attrs"].dump()[1:]
        if pss:
            signer["signature_algorithm"] = {"algorithm": "rsassa_pss", "parameters": {
                "hash_algorithm": {"algorithm": "sha256"},
                "mask_gen_algorithm": {"algorithm": "mgf1",
                                       "parameters": {"algorithm": "sha256"}},
                "salt_length": 32, "trailer_field": "trailer_field_bc"}}
            signer["signature"] = key.sign(attributes, padding.PSS(padding.MGF1(
                hashes.SHA256()), 32), hashes.SHA256())
        else:
            signer["signature"] = key.sign(attributes, padding.PKCS1v15(), hashes.SHA256())
        return answer.dump(force=True)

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


def x509_certificate(text):
    _, _, der = pem.unarmor(text)
    return x509.Certificate.load(der)


def rejection():
    """A reply of status 2 (rejection) alone, as DER: TimeStampResp {
    PKIStatusInfo { status 2 } }."""
    return bytes.fromhex("3005" "3003" "020102")


def query_for_another_hash(query):
    asked = tsp.TimeStampReq.load(query)
    hashed = bytearray(asked["message_imprint"]["hashed_message"].native)
    hashed[0] ^= 0xFF
    asked["message_imprint"]["hashed_message"] = bytes(hashed)
    return asked.dump(force=True)


class TimestampServer:
    def __init__(self, authority, mode, faked_time=None, credentials=None, signer=None,
                 redirect_to=None):
        """signer: the TimestampAuthority whose certificate lacks the
        time-stamping usage, for NOT_FOR_TIMESTAMPS."""
        self.authority, self.mode, self.faked_time = authority, mode, faked_time
        self.signer, self.redirect_to = signer, redirect_to
        self.authorization = None if credentials is None else \
            "Basic " + base64.b64encode(":".join(credentials).encode()).decode()
        self.requests = 0
        self._stop = threading.Event()

    def body(self, query):
        if self.mode == GARBAGE:
            return b"<html>no time-stamps here</html>"
        if self.mode == REJECTION:
            return rejection()
        if self.mode == OTHER_HASH:
            return self.authority.reply(query_for_another_hash(query), self.faked_time)
        reply = self.authority.reply(query, self.faked_time)
        if self.mode == NOT_FOR_TIMESTAMPS:
            return self.signer.resigned(reply)
        return reply

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_POST(self):
                server.requests += 1
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if server.authorization not in (None, self.headers.get("Authorization")):
                    self.send_error(401, "who are you?")
                    return
                if server.mode == SILENT:
                    server._stop.wait()
                    return
                if server.mode == ERROR_500:
                    self.send_error(500, "time-stamping is down")
                    return
                if server.mode == REDIRECT:
                    self.send_response(302)
                    self.send_header("Location", server.redirect_to)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                try:
                    self.answer(query)
                except (BrokenPipeError, ConnectionResetError):
                    pass    # the relay hung up: what the test wants to see.

            def answer(self, query):
                if server.mode == ENDLESS:
                    self.send_response(200)
                    self.end_headers()
                    while not server._stop.is_set():
                        self.wfile.write(bytes(64 * 1024))
                    return
                body = server.body(query)
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if server.mode != TRICKLE:
                    self.wfile.write(body)
                    return
                given_up = time.monotonic() + TRICKLE_SECONDS
                for at in range(len(body)):
                    if server._stop.wait(1) or time.monotonic() > given_up:
                        return
                    self.wfile.write(body[at:at + 1])
                    self.wfile.flush()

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
