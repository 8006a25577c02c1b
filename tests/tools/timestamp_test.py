#!/usr/bin/env python3
"""Time-stamping in tools/sign and tools/pack against RFC 3161 servers on
127.0.0.1 (`openssl ts -reply` behind a small HTTP server): the servers are
tried in order, each within --timestamp-timeout and twice, the first good
reply wins, and when none gives one the message says what each did and
nothing is left at OUT. A server that refuses, stamps another hash, signs
with a certificate not for time-stamping or trickles its reply is passed
over for the next, and named. Credentials in a URL are sent and never
shown. Timeouts here are two seconds (enough for a good server on a loaded
machine), so the table is quick.
"""
import json
import os
import shutil
import tempfile
import time

import signer_under_test
import tooltest
from signing_pki import TestCa
from timestamp_server import ERROR_500, GARBAGE, GOOD, NO_TIMESTAMPING, NOT_FOR_TIMESTAMPS, \
    OTHER_HASH, REJECTION, SILENT, TRICKLE, TimestampAuthority, TimestampServer
from tooltest import INSPECT, SIGN

REFUSED = "refused"
# Nothing listens on the discard port of the loopback address.
REFUSING_URL = "http://127.0.0.1:9/"
TIMEOUT = "2"
# Each silent server costs two tries of the timeout; anything near the
# tool's own deadline would be a hang.
QUICK_ENOUGH_SECONDS = 20


class TimestampTest(tooltest.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="timestamp-test-keys-")
        cls.ca = TestCa(os.path.join(cls.keys, "ca"))
        cls.certificate, cls.key, cls.chain = cls.ca.issue("Tarvel Stamped Signer")
        cls.authority = TimestampAuthority(os.path.join(cls.keys, "tsa"))
        cls.code_signer = TimestampAuthority(os.path.join(cls.keys, "not-a-tsa"),
                                             "/CN=Tarvel Code Signer", usage=NO_TIMESTAMPING)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def installer(self):
        result = self.pack("--archive", self.archive(), "--setup-cab", self.setup_cabinet(),
                           output="unsigned.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path("unsigned.exe")

    def signing(self, tool, modes, unsigned=None, url_of=lambda url: url, **server_options):
        """Runs tool (SIGN or "pack") with one server of each mode, in order
        (each URL given as url_of makes it); gives the result, the URLs, the
        servers and the seconds it took."""
        servers = [None if mode == REFUSED else
                   TimestampServer(self.authority, mode, signer=self.code_signer,
                                   **server_options) for mode in modes]
        urls = [REFUSING_URL if server is None else server.__enter__() for server in servers]
        options = ["--sign-cert", self.chain, "--sign-key", self.key,
                   "--timestamp-timeout", TIMEOUT]
        for url in urls:
            options += ["--timestamp-url", url_of(url)]
        started = time.monotonic()
        try:
            if tool == SIGN:
                result = self.run_tool(SIGN, unsigned, "-o", self.path("out.exe"), *options)
            else:
                result = self.pack("--archive", self.archive(), "--setup-cab",
                                   self.setup_cabinet(), *options)
        finally:
            for server in servers:
                if server is not None:
                    server.__exit__(None, None, None)
        return result, urls, servers, time.monotonic() - started

    def inspected(self, path):
        result = self.run_tool(INSPECT, path, "--json", "--ca-file", self.ca.certificate,
                               "--tsa-ca-file", self.authority.root)
        return result.returncode, json.loads(result.stdout)["signature"]

    def test_the_first_good_reply_wins(self):
        cases = [("one good server", SIGN, [GOOD], 0),
                 ("a silent one, then a good one", SIGN, [SILENT, GOOD], 2),
                 ("HTTP 500 and garbage, then a good one", SIGN, [ERROR_500, GARBAGE, GOOD], 0),
                 ("pack: a silent one, then a good one", "pack", [SILENT, GOOD], 2)]
        for description, tool, modes, silent_tries in cases:
            with self.subTest(description):
                unsigned = self.installer() if tool == SIGN else None
                result, _, servers, seconds = self.signing(tool, modes, unsigned)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertLess(seconds, QUICK_ENOUGH_SECONDS)
                self.assertEqual(servers[-1].requests, 1, "the good one is asked once")
                if modes[0] == SILENT:
                    self.assertEqual(servers[0].requests, silent_tries, "tried twice")
                status, signature = self.inspected(self.path("out.exe"))
                self.assertEqual((status, signature["status"]), (0, "valid"), signature)
                self.assertTrue(signature["trusted"], signature)
                stamp = signature["timestamp"]
                self.assertIsNotNone(stamp, signature)
                self.assertEqual(stamp["signer"], self.authority.subject)
                self.assertRegex(stamp["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                os.unlink(self.path("out.exe"))

    def test_when_no_server_answers_each_is_named_and_nothing_is_left(self):
        cases = [("a silent server alone", [SILENT], [f"no answer within {TIMEOUT} s"]),
                 ("refused, HTTP 500, not a time-stamp reply", [REFUSED, ERROR_500, GARBAGE],
                  ["refused the connection", "HTTP 500", "not a time-stamp reply"])]
        for description, modes, whats in cases:
            for tool in (SIGN, "pack"):
                with self.subTest(f"{os.path.basename(tool)}: {description}"):
                    unsigned = self.installer() if tool == SIGN else None
                    before = self.read("unsigned.exe") if unsigned else None
                    result, urls, _, seconds = self.signing(tool, modes, unsigned)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertLess(seconds, QUICK_ENOUGH_SECONDS)
                    each = "; ".join(f"{url}: {what}, 2 tries" for url, what in zip(urls, whats))
                    self.assertEqual(result.stderr.splitlines()[-1],
                                     f"{os.path.basename(tool)}: no time-stamping server gave "
                                     f"a time-stamp ({each})")
                    self.assertFalse(os.path.exists(self.path("out.exe")))
                    self.assertEqual([name for name in os.listdir(self.dir)
                                      if name.startswith((".pack-", ".sign-"))], [])
                    if unsigned:
                        self.assertEqual(self.read("unsigned.exe"), before)

    def test_a_server_that_gets_it_wrong_is_passed_over_and_named(self):
        cases = [("status 2 (rejection)", SIGN, REJECTION, "refused to time-stamp (status 2)"),
                 ("a time-stamp of another hash", SIGN, OTHER_HASH,
                  "gave a time-stamp of another hash than the one asked for"),
                 ("pack: a time-stamp of another hash", "pack", OTHER_HASH,
                  "gave a time-stamp of another hash than the one asked for"),
                 ("signed by a certificate not for time-stamping", SIGN, NOT_FOR_TIMESTAMPS,
                  "its time-stamp is signed by Common Name: Tarvel Code Signer, whose "
                  "certificate is not for time-stamping (its extended key usage lacks "
                  "timeStamping)"),
                 ("a reply a byte a second", SIGN, TRICKLE,
                  f"did not finish its answer within {TIMEOUT} s")]
        for description, tool, mode, what in cases:
            with self.subTest(description):
                unsigned = self.installer() if tool == SIGN else None
                result, urls, servers, seconds = self.signing(tool, [mode, GOOD], unsigned)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertLess(seconds, QUICK_ENOUGH_SECONDS)
                self.assertEqual([server.requests for server in servers], [2, 1])
                self.assertEqual(result.stderr,
                                 f"{os.path.basename(tool)}: warning: the time-stamp is from "
                                 f"{urls[1]}; before it, {urls[0]}: {what}, 2 tries\n")
                status, signature = self.inspected(self.path("out.exe"))
                self.assertEqual((status, signature["status"]), (0, "valid"), signature)
                self.assertEqual(signature["timestamp"]["signer"], self.authority.subject)
                os.unlink(self.path("out.exe"))

    def test_credentials_in_a_url_are_sent_and_never_shown(self):
        token = "t0ken-4-stamps"
        cases = [("the right ones", f"releaser:{token}", 0),
                 ("wrong ones", f"releaser:{token}-not", 1)]
        unsigned = self.installer()
        for description, credentials, status in cases:
            with self.subTest(description):
                result, urls, _, _ = self.signing(
                    SIGN, [GOOD], unsigned, credentials=("releaser", token),
                    url_of=lambda url: url.replace("//", f"//{credentials}@", 1))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn(token, result.stdout + result.stderr)
                if status:
                    self.assertEqual(result.stderr, "sign: no time-stamping server gave a "
                                     f"time-stamp ({urls[0]}: HTTP 401, 2 tries)\n")
                else:
                    os.unlink(self.path("out.exe"))

    def test_timestamp_options_that_are_usage_errors(self):
        unsigned = self.installer()
        cases = [("a malformed URL, credentials hidden", ["--timestamp-url", "http://u:pw@[::1"],
                  "argument --timestamp-url: http://[::1 is no URL (Invalid IPv6 URL)"),
                 ("no http:// or https://", ["--timestamp-url", "ftp://tsa.example/"],
                  "argument --timestamp-url: ftp://tsa.example/ is no http:// or https:// URL"),
                 ("a timeout without a server", ["--timestamp-timeout", "3"],
                  "--timestamp-timeout needs --timestamp-url")]
        for description, options, message in cases:
            for tool in (SIGN, "pack"):
                with self.subTest(f"{os.path.basename(tool)}: {description}"):
                    signing = ["--sign-cert", self.chain, "--sign-key", self.key, *options]
                    result = (self.run_tool(SIGN, unsigned, *signing) if tool == SIGN else
                              self.pack("--archive", self.archive(), "--setup-cab",
                                        self.setup_cabinet(), *signing))
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stderr.splitlines()[-1].split(": error: ", 1)[1],
                                     message)
                    self.assertNotIn("pw", result.stderr)
                    self.assertFalse(os.path.exists(self.path("out.exe")))

    def test_timeout_must_be_a_positive_number_of_seconds(self):
        unsigned = self.installer()
        for given in ("0", "-3", "soon", "nan"):
            with self.subTest(given):
                result = self.run_tool(SIGN, unsigned, "--sign-cert", self.chain, "--sign-key",
                                       self.key, "--timestamp-url", REFUSING_URL,
                                       "--timestamp-timeout", given)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("--timestamp-timeout", result.stderr)


if __name__ == "__main__":
    signer_under_test.main()
