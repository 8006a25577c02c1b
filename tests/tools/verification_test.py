#!/usr/bin/env python3
"""inspect checks a signature as Windows does, with its time-stamp: a
signature time-stamped while its certificate was valid stays valid after
the certificate expired, one without a time-stamp is expired then, a signer
that the given revocation list revokes is revoked, and one that cannot be
checked is "not checked", never ready. Certificates valid only in the past
are made, and signed with, at a time faked by libfaketime; the
time-stamping authority answers at that time too.
"""
import json
import os
import shutil
import sys
import tempfile

import signer_under_test
import tooltest
from signing_pki import TestCa, signer_at
from timestamp_server import GOOD, TimestampAuthority, TimestampServer
from tooltest import INSPECT, SIGN

IN_THE_PAST = "@2026-03-01 00:00:00"
IN_THE_PAST_ISO = "2026-03-01T00:00:00Z"
ISO_TIME = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$"


class VerificationTest(tooltest.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="verification-test-keys-")
        cls.ca = TestCa(os.path.join(cls.keys, "ca"))
        cls.other_ca = TestCa(os.path.join(cls.keys, "other-ca"), "Tarvel Other CA")
        # Valid from 2026-01-01 for 150 days: long expired now.
        cls.old = cls.ca.issue("Tarvel Old Signer", days=150, when="@2026-01-01 00:00:00")
        cls.current = cls.ca.issue("Tarvel Current Signer", days=365)
        cls.soon = cls.ca.issue("Tarvel Expiring Signer", days=10)
        cls.revoked = cls.ca.issue("Tarvel Revoked Signer", days=365)
        cls.crl = cls.ca.revocation_list(cls.revoked[0])
        cls.authority = TimestampAuthority(os.path.join(cls.keys, "tsa"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def signed(self, signer, name, when=None, timestamp=False):
        """An installer signed by signer ((certificate, key, chain)), at the
        faked time `when` and, when asked, time-stamped then."""
        if not os.path.exists(self.path("unsigned.exe")):
            result = self.pack("--archive", self.archive(), "--setup-cab",
                               self.setup_cabinet(), output="unsigned.exe")
            self.assertEqual(result.returncode, 0, result.stderr)
        _, key, chain = signer
        env = None if when is None else signer_at(self.path("faked-bin"), when)
        options = ["--sign-cert", chain, "--sign-key", key]
        output = self.path(name)
        if timestamp:
            with TimestampServer(self.authority, GOOD, faked_time=when) as url:
                result = self.run_tool(SIGN, self.path("unsigned.exe"), "-o", output, *options,
                                       "--timestamp-url", url, "--timestamp-timeout", "5",
                                       env=env)
        else:
            result = self.run_tool(SIGN, self.path("unsigned.exe"), "-o", output, *options,
                                   env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return output

    def inspect(self, image, *options, env=None, tsa_roots=True):
        if tsa_roots:
            options = ("--tsa-ca-file", self.authority.root) + options
        result = self.run_tool(INSPECT, image, "--json", *options, env=env)
        text = self.run_tool(INSPECT, image, *options, env=env)
        self.assertEqual(text.returncode, result.returncode, text.stdout)
        return result.returncode, json.loads(result.stdout), text.stdout

    def test_statuses(self):
        stamped_old = self.signed(self.old, "stamped-old.exe", IN_THE_PAST, timestamp=True)
        unstamped_old = self.signed(self.old, "unstamped-old.exe", IN_THE_PAST)
        revoked = self.signed(self.revoked, "revoked.exe")
        current = self.signed(self.current, "current.exe")
        crl = ["--crl-file", self.crl]
        cases = [
            # description, image, options, exit code, status, reason in the refusal
            ("time-stamped while valid, expired since", stamped_old, [], 0, "valid", None),
            ("not time-stamped, expired since", unstamped_old, [], 1, "expired",
             "the signature is expired: the signer's certificate has expired and no "
             "time-stamp shows it signed while valid"),
            ("revoked by the list given", revoked, crl, 1, "revoked",
             "the signature is revoked: the signer's certificate is revoked by the "
             "revocation list"),
            ("revoked, but no list given", revoked, [], 0, "valid", None),
            ("a signer the list does not name", current, crl, 0, "valid", None),
        ]
        for description, image, options, code, status, reason in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(image, *options)
                signature = record["signature"]
                self.assertEqual((exit_code, signature["status"]), (code, status), text)
                self.assertEqual(record["ready"], code == 0)
                self.assertEqual(signature["signatures"][0]["status"], status)
                self.assertEqual(signature["digest"], "sha256")
                for name in ("signing_time", "not_before", "not_after"):
                    self.assertRegex(signature[name], ISO_TIME, name)
                if reason is None:
                    self.assertIn("ready: the stub takes this payload", text)
                else:
                    self.assertIn(f"refused: {reason}", text)
                self.assertIn(f"signature: {status}", text)

    def test_a_time_stamp_that_cannot_be_checked_counts_for_nothing(self):
        """Without the authority's root the time-stamp is not verified: the
        signature is judged as if it had none, with a warning that says so."""
        exit_code, record, text = self.inspect(
            self.signed(self.old, "stamped-old.exe", IN_THE_PAST, timestamp=True),
            tsa_roots=False)
        signature = record["signature"]
        self.assertEqual((exit_code, signature["status"]), (1, "expired"), text)
        self.assertIs(signature["timestamp"]["verified"], False)
        self.assertIn("warning: the time-stamp could not be checked (give its authority's "
                      "root with --tsa-ca-file)", text)

    def test_the_record_of_a_time_stamped_signature(self):
        exit_code, record, text = self.inspect(
            self.signed(self.old, "stamped-old.exe", IN_THE_PAST, timestamp=True),
            "--ca-file", self.ca.certificate)
        signature = record["signature"]
        self.assertEqual(exit_code, 0, text)
        self.assertEqual(signature["timestamp"]["time"], IN_THE_PAST_ISO)
        self.assertEqual(signature["timestamp"]["signer"], self.authority.subject)
        self.assertEqual(signature["signing_time"], IN_THE_PAST_ISO)
        self.assertEqual((signature["not_before"], signature["not_after"]),
                         ("2026-01-01T00:00:00Z", "2026-05-31T00:00:00Z"))
        self.assertEqual(signature["subject"], "/CN=Tarvel Old Signer")
        self.assertIs(signature["trusted"], True)
        self.assertIn(f"time-stamped {IN_THE_PAST_ISO} by {self.authority.subject}", text)
        self.assertIn("certificate valid from 2026-01-01T00:00:00Z to 2026-05-31T00:00:00Z",
                      text)

    def test_trust_anchors_and_expiry_warning(self):
        current = self.signed(self.current, "current.exe")
        soon = self.signed(self.soon, "soon.exe")
        cases = [("chains to the CA given", current, self.ca.certificate, True, False),
                 ("another CA given", current, self.other_ca.certificate, False, False),
                 ("no CA given: this machine's list", current, None, False, False),
                 ("expires within 30 days", soon, self.ca.certificate, True, True)]
        for description, image, anchors, trusted, warned in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(
                    image, *(["--ca-file", anchors] if anchors else []))
                signature = record["signature"]
                self.assertEqual((exit_code, signature["status"]), (0, "valid"), text)
                self.assertIs(signature["trusted"], trusted)
                against = f"a CA in {anchors}" if anchors else "a root this machine trusts"
                self.assertIn(("; chains to " if trusted else "; not chained to ") + against,
                              text)
                self.assertIsNone(signature["timestamp"])
                expiry = [w for w in signature["warnings"] if "expires on" in w]
                self.assertEqual(bool(expiry), warned, signature["warnings"])
                self.assertEqual("warning: the signer's certificate expires on" in text, warned)

    def test_a_signature_that_cannot_be_checked_is_never_ready(self):
        image = self.signed(self.current, "current.exe")
        tools = os.path.join(self.dir, "tools")
        os.mkdir(tools)
        # Every program inspect runs but osslsigncode.
        for program in ("openssl", "cabextract"):
            os.symlink(shutil.which(program), os.path.join(tools, program))
        too_old = os.path.join(self.dir, "old")
        os.mkdir(too_old)
        with open(os.path.join(too_old, "osslsigncode"), "w") as out:
            out.write(f"#!{sys.executable}\nprint('osslsigncode 2.4, using:')\n")
        os.chmod(os.path.join(too_old, "osslsigncode"), 0o755)
        cases = [("osslsigncode missing", tools,
                  "osslsigncode is needed to check the signature but was not found"),
                 ("osslsigncode too old", too_old + os.pathsep + tools,
                  "osslsigncode 2.4 (" + os.path.join(too_old, "osslsigncode") +
                  ") is too old: the tools need 2.5 or newer")]
        for description, path, reason in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(image, env=dict(os.environ, PATH=path))
                self.assertEqual((exit_code, record["signature"]["status"]),
                                 (1, "not checked"), text)
                self.assertFalse(record["ready"])
                self.assertIn(f"refused: the signature could not be checked: {reason}", text)


if __name__ == "__main__":
    signer_under_test.main()
