#!/usr/bin/env python3
"""The time-stamp relay's parts, in this process: the check of a server's
reply against the query (a table of replies a server can get wrong, made
from `openssl ts -reply` answers), a whole exchange bounded by its timeout
and its size, who the relay serves (processes this one started, the one
path, the one request), a URL's credentials, and sign's deadline, which
must leave room for every server's tries.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

from asn1crypto import tsp

from timestamp_server import (ENDLESS, GOOD, NO_TIMESTAMPING, REDIRECT, SILENT,
                              TIMESTAMPING_NOT_CRITICAL, TRICKLE, TimestampAuthority,
                              TimestampServer, rejection)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from tarvel_release.signing import (authenticode, timestamp_relay,  # noqa: E402
                                    timestamp_reply, timestamp_url)

TIMEOUT = 2.0
# What a child posts the query with: prints the HTTP status, or "closed"
# when the relay hangs up without answering.
POSTER = textwrap.dedent("""\
    import sys, urllib.error, urllib.request
    url, query, content_type = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3]
    request = urllib.request.Request(url, data=query, headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            print(answer.status)
    except urllib.error.HTTPError as error:
        print(error.code)
    except OSError:
        print("closed")
    """)


def query(data=b"an installer's signature", algorithm="sha256", nonce=0x5EED):
    fields = {"version": 1, "message_imprint": {
        "hash_algorithm": {"algorithm": algorithm},
        "hashed_message": hashlib.new(algorithm, data).digest()}, "cert_req": True}
    if nonce is not None:
        fields["nonce"] = nonce
    return tsp.TimeStampReq(fields).dump()


def with_status(reply, status):
    answer = tsp.TimeStampResp.load(reply)
    answer["status"]["status"] = status
    return answer.dump(force=True)


def edited(reply, change):
    """The reply after change(signed_data), encoded anew."""
    answer = tsp.TimeStampResp.load(reply)
    change(answer["time_stamp_token"]["content"])
    return answer.dump(force=True)


def flip_signature(signed_data):
    signer = signed_data["signer_infos"][0]
    signature = bytearray(signer["signature"].native)
    signature[-1] ^= 0x01
    signer["signature"] = bytes(signature)


def change_serial(signed_data):
    encapsulated = signed_data["encap_content_info"]
    stamp = tsp.TSTInfo.load(encapsulated["content"].contents)
    stamp["serial_number"] = stamp["serial_number"].native + 1
    encapsulated["content"] = stamp


def drop_certificates(signed_data):
    signed_data["certificates"] = []


class TimestampRelayTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="timestamp-relay-test-")

        def made(name, **options):
            return TimestampAuthority(os.path.join(cls.folder, name), f"/CN=Tarvel {name}",
                                      **options)
        cls.authority = made("good")
        cls.code_signer = made("code-signing", usage=NO_TIMESTAMPING)
        cls.not_critical = made("not-critical", usage=TIMESTAMPING_NOT_CRITICAL)
        cls.long_expired = made("expired", days=1)
        cls.elliptic = made("ecdsa", key_type=("-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)


class ReplyCheckTest(TimestampRelayTestCase):
    def test_only_a_signed_time_stamp_of_the_query_is_taken(self):
        asked = query()
        good = self.authority.reply(asked)
        cases = [
            # description, the reply, the reason it is refused (None: taken)
            ("granted", good, None),
            ("granted with modifications", with_status(good, "granted_with_mods"), None),
            ("signed with ECDSA", self.elliptic.reply(asked), None),
            ("signed with RSA-PSS", self.authority.resigned(good, pss=True), None),
            ("a query without a nonce", None, None),
            ("rejected, with a token all the same", with_status(good, "rejection"),
             "refused to time-stamp (status 2)"),
            ("rejected, without a token", rejection(), "refused to time-stamp (status 2)"),
            ("waiting", with_status(good, "waiting"), "refused to time-stamp (status 3)"),
            ("a time-stamp of another hash",
             self.authority.reply(query(b"another signature")),
             "gave a time-stamp of another hash than the one asked for"),
            ("the hash made by another algorithm", self.authority.reply(query(
                algorithm="sha384")),
             "gave a time-stamp of a sha384 hash, not of the sha256 hash asked for"),
            ("another nonce", self.authority.reply(query(nonce=0x5EEE)),
             "gave a time-stamp without the nonce asked for"),
            ("no nonce back", self.authority.reply(query(nonce=None)),
             "gave a time-stamp without the nonce asked for"),
            ("signed by a code-signing certificate", self.code_signer.resigned(good),
             "signed by Common Name: Tarvel code-signing, whose certificate is not for "
             "time-stamping (its extended key usage lacks timeStamping)"),
            ("its time-stamping usage not critical", self.not_critical.resigned(good),
             "time-stamping usage is not marked critical"),
            ("its certificate expired before the time-stamp",
             self.long_expired.resigned(good), "is outside the validity of its certificate"),
            ("a signature that does not verify", edited(good, flip_signature),
             "its time-stamp's signature does not verify with the certificate it carries"),
            ("an ECDSA signature that does not verify",
             edited(self.elliptic.reply(asked), flip_signature),
             "its time-stamp's signature does not verify with the certificate it carries"),
            ("an RSA-PSS signature that does not verify",
             edited(self.authority.resigned(good, pss=True), flip_signature),
             "its time-stamp's signature does not verify with the certificate it carries"),
            ("contents changed after signing", edited(good, change_serial),
             "its time-stamp's signed digest is not that of its contents"),
            ("no certificates", edited(good, drop_certificates),
             "its time-stamp does not carry the certificate that signed it"),
            ("cut short", good[:-1], "not a time-stamp reply"),
            ("not DER at all", b"<html>no</html>", "not a time-stamp reply"),
        ]
        for description, reply, reason in cases:
            with self.subTest(description):
                this_query = asked
                if reply is None:
                    this_query = query(nonce=None)
                    reply = self.authority.reply(this_query)
                try:
                    timestamp_reply.check(this_query, reply)
                    refused = None
                except timestamp_reply.WrongReply as error:
                    refused = str(error)
                if reason is None:
                    self.assertIsNone(refused)
                else:
                    self.assertIsNotNone(refused, "taken")
                    self.assertIn(reason, refused)


class ExchangeTest(TimestampRelayTestCase):
    def ask(self, mode, url_of=lambda url: url, **options):
        with TimestampServer(self.authority, mode, **options) as url:
            started = time.monotonic()
            reply, what = timestamp_relay.ask(timestamp_url.parse(url_of(url)), query(),
                                              TIMEOUT)
            return reply, what, time.monotonic() - started

    def test_each_exchange_has_one_deadline_and_a_size_bound(self):
        cases = [("a silent server", SILENT, f"no answer within {TIMEOUT:g} s"),
                 ("a reply a byte a second", TRICKLE,
                  f"did not finish its answer within {TIMEOUT:g} s"),
                 ("bytes without end", ENDLESS, "sent a reply larger than 1024 KiB")]
        for description, mode, what in cases:
            with self.subTest(description):
                reply, said, seconds = self.ask(mode)
                self.assertIsNone(reply)
                self.assertEqual(said, what)
                self.assertLess(seconds, TIMEOUT + 1)

    def test_credentials_in_the_url_are_sent_as_basic_authentication(self):
        def with_credentials(credentials):
            return lambda url: url.replace("//", f"//{credentials}@", 1)
        cases = [("the right ones, one percent-encoded", "releaser:s3cr%40t", None),
                 ("wrong ones", "releaser:guess", "HTTP 401"),
                 ("none", None, "HTTP 401")]
        for description, given, what in cases:
            with self.subTest(description):
                url_of = with_credentials(given) if given else (lambda url: url)
                reply, said, _ = self.ask(GOOD, url_of, credentials=("releaser", "s3cr@t"))
                self.assertEqual(said, what)
                self.assertEqual(reply is None, what is not None)

    def test_a_redirect_is_not_followed(self):
        """It would take the query and the credentials to another server."""
        elsewhere = TimestampServer(self.authority, GOOD)
        with elsewhere as target:
            reply, said, _ = self.ask(REDIRECT, lambda url: url.replace("//", "//u:pw@", 1),
                                      redirect_to=target)
        self.assertEqual((reply, said, elsewhere.requests), (None, "HTTP 302", 0))

    def test_a_url_is_shown_without_its_credentials(self):
        cases = [("http://user:token@tsa.example/stamp", "http://tsa.example/stamp", None),
                 ("https://token@tsa.example:8443/", "https://tsa.example:8443/", None),
                 ("http://tsa.example/", "http://tsa.example/", None),
                 ("http://user:token@[::1", None, "http://[::1 is no URL (Invalid IPv6 URL)"),
                 ("http://user:token@tsa.example:99999/", None,
                  "http://tsa.example:99999/ is no URL (Port out of range 0-65535)"),
                 ("ftp://user:token@tsa.example/", None,
                  "ftp://tsa.example/ is no http:// or https:// URL"),
                 ("http:///stamp", None, "http:///stamp names no server")]
        for given, shown, error in cases:
            with self.subTest(given):
                try:
                    parsed = timestamp_url.parse(given)
                    said = None
                except timestamp_url.UrlError as refusal:
                    parsed, said = None, str(refusal)
                self.assertEqual(said, error)
                if shown is not None:
                    self.assertEqual((parsed.shown, parsed.address), (shown, shown))


class ServedTest(TimestampRelayTestCase):
    def post(self, url, how, content_type=timestamp_relay.QUERY_TYPE):
        """What the relay answered a query posted from this process's child
        ("child"), or from a process no longer this one's ("orphan")."""
        query_file = os.path.join(self.folder, "query.der")
        with open(query_file, "wb") as out:
            out.write(query())
        command = [sys.executable, "-c", POSTER, url, query_file, content_type]
        if how == "child":
            return subprocess.run(command, stdout=subprocess.PIPE, text=True,
                                  timeout=60).stdout.strip()
        # Started by a shell that ends at once, the poster is nobody's child
        # here: it is the other local process that found the relay's URL.
        said = os.path.join(self.folder, "said.txt")
        if os.path.exists(said):
            os.unlink(said)
        subprocess.run(["sh", "-c", '"$@" > "$0.part" && mv "$0.part" "$0" &', said]
                       + command, check=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(said) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(said) as source:
            return source.read().strip()

    def test_only_what_this_process_started_is_served_and_only_on_its_path(self):
        cases = [
            # description, who posts, after the relay's path, content type, its answer
            ("a child, on the relay's path", "child", "", timestamp_relay.QUERY_TYPE, "200"),
            ("another process, on the relay's path", "orphan", "", timestamp_relay.QUERY_TYPE,
             "closed"),
            ("a child, on another path", "child", "x", timestamp_relay.QUERY_TYPE, "404"),
            ("a child, with another content type", "child", "", "application/octet-stream",
             "404"),
        ]
        for description, how, suffix, content_type, said in cases:
            with self.subTest(description):
                server = TimestampServer(self.authority, GOOD)
                with server as url, \
                        timestamp_relay.TimestampRelay([timestamp_url.parse(url)],
                                                       TIMEOUT) as relay:
                    self.assertEqual(self.post(relay.url + suffix, how, content_type), said)
                self.assertEqual(server.requests, 1 if said == "200" else 0)
                self.assertEqual(relay.answered, said == "200")


class DeadlineTest(unittest.TestCase):
    def test_signing_waits_for_every_server_s_tries(self):
        """osslsigncode's deadline is the signing's own time and the whole
        time-stamp budget: each server's tries at the full timeout."""
        servers = [timestamp_url.parse(f"http://127.0.0.1:9/{index}") for index in range(4)]
        key = authenticode.SigningKey("cert.pem", "key.pem", timestamp_urls=servers,
                                      timestamp_timeout=600.0)
        given = {}

        def run_signer(command, key, destination, deadline):
            given["timeout"] = deadline
            return subprocess.CompletedProcess(command, 0, b"", None)
        with mock.patch.object(authenticode, "_run_signer", run_signer):
            authenticode.sign_image("in.exe", "out.exe", key)
        budget = len(servers) * timestamp_relay.ATTEMPTS * 600.0
        self.assertEqual(given["timeout"], authenticode.SIGNING_SECONDS + budget)


if __name__ == "__main__":
    unittest.main(verbosity=2)
