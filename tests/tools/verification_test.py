#!/usr/bin/env python3
"""inspect checks a signature as Windows does, with its time-stamp: a
signature time-stamped while its certificate was valid stays valid after
the certificate expired, one without a time-stamp is expired then, a signer
that the given revocation list revokes is revoked, and one that cannot be
checked is "not checked", never ready. The signers are issued as CAs issue
them (root, intermediate, leaf) and sign with the leaf and its intermediate
alone. Certificates valid only in the past are made, and signed with, at a
time faked by libfaketime; the time-stamping authority answers at that time
too.
"""
import json
import os
import shutil
import subprocess
import tempfile

import signer_under_test
import tooltest
from asn1crypto import cms
from signature_surgery import (attribute, certificate_table, primary_signer, resigned,
                               with_unsigned_attributes)
from signing_pki import CODE_SIGNING, EC_KEY, TestCa, openssl, signer_at
from timestamp_server import GOOD, TimestampAuthority, TimestampServer
from tooltest import INSPECT, SIGN

IN_THE_PAST = "@2026-03-01 00:00:00"
IN_THE_PAST_ISO = "2026-03-01T00:00:00Z"
ISO_TIME = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$"


class VerificationTest(tooltest.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="verification-test-keys-")
        cls.root = TestCa(os.path.join(cls.keys, "ca"))
        cls.ca = cls.root.intermediate("Tarvel Test Issuing CA")
        cls.other_ca = TestCa(os.path.join(cls.keys, "other-ca"), "Tarvel Other CA")
        # Valid from 2026-01-01 for 150 days: long expired now.
        cls.old = cls.ca.issue("Tarvel Old Signer", days=150, when="@2026-01-01 00:00:00")
        cls.current = cls.ca.issue("Tarvel Current Signer", days=365)
        cls.soon = cls.ca.issue("Tarvel Expiring Signer", days=10)
        cls.revoked = cls.ca.issue("Tarvel Revoked Signer", days=365)
        cls.crl = cls.ca.revocation_list(cls.revoked[0])
        cls.elliptic = cls.ca.issue("Tarvel ECDSA Signer", days=365, key_type=EC_KEY)
        # A signer's certificate that issues another, as no CA's may.
        cls.no_ca = cls.ca.intermediate("Tarvel Not A CA", extensions=CODE_SIGNING).issue(
            "Tarvel Signer Under A Leaf", days=365)
        # Windows ends a lifetime-signing certificate's signatures with it.
        cls.lifetime = cls.ca.issue("Tarvel Lifetime Signer", days=150,
                                    when="@2026-01-01 00:00:00",
                                    extensions=CODE_SIGNING.replace(
                                        "codeSigning", "codeSigning,1.3.6.1.4.1.311.10.3.13"))
        cls.authority = TimestampAuthority(os.path.join(cls.keys, "tsa"))
        # A CA that takes the issuing CA's name with a key of its own.
        cls.impostor = TestCa(os.path.join(cls.keys, "impostor"), "Tarvel Test Issuing CA")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def signed(self, signer, name, when=None, timestamp=False, directly=False):
        """An installer signed by signer ((certificate, key, chain)), at the
        faked time `when` and, when asked, time-stamped then; by sign, or
        directly by osslsigncode."""
        _, key, chain = signer
        env = None if when is None else signer_at(self.path("faked-bin"), when)
        options = ["--sign-cert", chain, "--sign-key", key]
        output = self.path(name)
        if directly:
            with TimestampServer(self.authority, GOOD, faked_time=when) as url:
                subprocess.run(["osslsigncode", "sign", "-certs", chain, "-key", key, "-h",
                                "sha256", *(["-ts", url] if timestamp else []),
                                "-in", self.unsigned_installer(), "-out", output], check=True,
                               stdout=subprocess.DEVNULL, env=env)
            return output
        if timestamp:
            with TimestampServer(self.authority, GOOD, faked_time=when) as url:
                result = self.run_tool(SIGN, self.unsigned_installer(), "-o", output, *options,
                                       "--timestamp-url", url, "--timestamp-timeout", "5",
                                       env=env)
        else:
            result = self.run_tool(SIGN, self.unsigned_installer(), "-o", output, *options, env=env)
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
        elliptic = self.signed(self.elliptic, "elliptic.exe")
        under_leaf = self.signed(self.no_ca, "under-leaf.exe", directly=True)
        lifetime = self.signed(self.lifetime, "lifetime.exe", IN_THE_PAST, timestamp=True)
        # sign refuses to make this one (its own check fails), osslsigncode does not.
        stamped_late = self.signed(self.old, "stamped-late.exe", "@2026-07-01 00:00:00",
                                   timestamp=True, directly=True)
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
            ("an ECDSA signer", elliptic, [], 0, "valid", None),
            ("issued by a certificate that is no CA", under_leaf, [], 1, "broken",
             "the signature is broken: the certificate /CN=Tarvel Not A CA issued "
             "/CN=Tarvel Signer Under A Leaf but is not a CA"),
            ("time-stamped after it expired", stamped_late, [], 1, "expired",
             "the signature is expired: the signer's certificate had expired at the "
             "time-stamp's time"),
            ("lifetime signing, time-stamped while valid", lifetime, [], 1, "expired",
             "the signature is expired: the signer's certificate has expired and no "
             "time-stamp shows it signed while valid"),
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
                if description not in OSSLSIGNCODE_DIFFERS:
                    crl_options = ["-CRLfile", options[1]] if options else []
                    verified = osslsigncode_verify(image, self.root.certificate, "-TSA-CAfile",
                                                   self.authority.root, *crl_options)
                    self.assertEqual(verified.returncode == 0, status == "valid",
                                     verified.stdout)

    def test_sign_checks_the_certificate_now_or_at_its_stated_signing_time(self):
        """sign refuses a certificate expired now and at the time it signs;
        one valid only at the signing time it states (a clock set back)
        signs, with a warning that Windows will call it expired."""
        _, key, chain = self.old
        options = ["--sign-cert", chain, "--sign-key", key]
        cases = [("signed now", None, 1, "sign: the signed installer does not verify: the "
                                         "signer's certificate has expired and no time-stamp "
                                         "shows it signed while valid\n"),
                 ("signed with the clock set back", IN_THE_PAST, 0,
                  "sign: warning: the signer's certificate was valid at the signing time the "
                  "signature states, not now (the signer's certificate has expired and no "
                  "time-stamp shows it signed while valid): Windows will call the signature "
                  "expired\n")]
        for description, when, code, said in cases:
            with self.subTest(description):
                env = None if when is None else signer_at(self.path("faked-bin"), when)
                result = self.run_tool(SIGN, self.unsigned_installer(), "-o", self.path("out.exe"),
                                       *options, "--quiet", env=env)
                self.assertEqual((result.returncode, result.stderr), (code, said))
                self.assertEqual(os.path.exists(self.path("out.exe")), code == 0)

    def test_a_time_stamp_not_trusted_counts_for_nothing(self):
        """A time-stamp whose authority does not chain to the time-stamping
        anchors is verified in itself but not trusted: the signature is
        judged as if it had none, with a warning that says which anchors,
        asking for --tsa-ca-file only when it was not given."""
        image = self.signed(self.old, "stamped-old.exe", IN_THE_PAST, timestamp=True)
        cases = [("no --tsa-ca-file: this machine's list", [],
                  "a root this machine trusts (give its authority's root with --tsa-ca-file)"),
                 ("another root given", ["--tsa-ca-file", self.root.certificate],
                  f"a CA in {self.root.certificate}, so")]
        for description, options, said in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(image, *options, tsa_roots=False)
                signature = record["signature"]
                self.assertEqual((exit_code, signature["status"]), (1, "expired"), text)
                self.assertEqual((signature["timestamp"]["verified"],
                                  signature["timestamp"]["trusted"]), (True, False))
                self.assertIn(f"warning: the time-stamp's authority does not chain to {said}",
                              text)
                self.assertIn("(its authority is not trusted)", text)

    def test_a_time_stamp_that_fails_a_check_says_which(self):
        """A time-stamp moved from another signature, or one whose own
        signature is damaged, is not verified: the check it failed is
        named, and the signature is judged as if it had none."""
        stamped = self.signed(self.old, "stamped-old.exe", IN_THE_PAST, timestamp=True)
        other = self.signed(self.current, "stamped-current.exe", timestamp=True)
        other_token = primary_signer(other)["content"]["signer_infos"][0]["unsigned_attrs"]
        moved = with_unsigned_attributes(stamped, self.path("moved.exe"),
                                         [one.dump() for one in other_token])
        token = primary_signer(stamped)["content"]["signer_infos"][0]["unsigned_attrs"][0]
        token_signature = token["values"][0]["content"]["signer_infos"][0]["signature"].native
        with open(stamped, "rb") as source:
            data = bytearray(source.read())
        at = data.find(token_signature) + len(token_signature) - 1
        data[at] ^= 0x01
        damaged = self.file("damaged.exe", bytes(data))
        cases = [("moved from another signature", moved,
                  "it stamps another signature (its message imprint does not match)"),
                 ("its signature damaged", damaged,
                  "its signature is bad: the signature does not verify with the signer's "
                  "public key")]
        for description, image, problem in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(image)
                signature = record["signature"]
                self.assertEqual((exit_code, signature["status"]), (1, "expired"), text)
                self.assertEqual((signature["timestamp"]["verified"],
                                  signature["timestamp"]["problem"]), (False, problem))
                self.assertIn(f"warning: the time-stamp failed its check ({problem}), so the "
                              "signature was judged as if it had none", text)
                self.assertIn(f"(not verified: {problem})", text)

    def test_an_older_countersignature_is_named_and_counts_for_nothing(self):
        unstamped = self.signed(self.old, "unstamped-old.exe", IN_THE_PAST)
        signer = primary_signer(unstamped)["content"]["signer_infos"][0]
        countersigned = with_unsigned_attributes(
            unstamped, self.path("countersigned.exe"),
            [attribute(COUNTER_SIGNATURE_OID, [signer.dump()])])
        exit_code, record, text = self.inspect(countersigned)
        self.assertEqual((exit_code, record["signature"]["status"]), (1, "expired"), text)
        self.assertIn("warning: its time-stamp is an older countersignature, which this check "
                      "does not read", text)

    def test_the_record_of_a_time_stamped_signature(self):
        exit_code, record, text = self.inspect(
            self.signed(self.old, "stamped-old.exe", IN_THE_PAST, timestamp=True),
            "--ca-file", self.root.certificate)
        signature = record["signature"]
        self.assertEqual(exit_code, 0, text)
        self.assertEqual(signature["timestamp"]["time"], IN_THE_PAST_ISO)
        self.assertEqual(signature["timestamp"]["signer"], self.authority.subject)
        self.assertEqual(signature["signing_time"], IN_THE_PAST_ISO)
        self.assertEqual((signature["not_before"], signature["not_after"]),
                         ("2026-01-01T00:00:00Z", "2026-05-31T00:00:00Z"))
        self.assertEqual(signature["subject"], "/CN=Tarvel Old Signer")
        self.assertIs(signature["trusted"], True)
        self.assertEqual(signature["chain"], ["/CN=Tarvel Old Signer", "/CN=Tarvel Test Issuing CA",
                                              "/CN=Tarvel Test CA"])
        self.assertEqual((signature["timestamp"]["verified"], signature["timestamp"]["trusted"],
                          signature["timestamp"]["problem"]), (True, True, None))
        self.assertIn(f"time-stamped {IN_THE_PAST_ISO} by {self.authority.subject}\n", text)
        # Expired long ago, valid by its time-stamp: no warning of an expiry to come.
        self.assertEqual([w for w in signature["warnings"] if "expires on" in w], [])
        self.assertIn("certificate valid from 2026-01-01T00:00:00Z to 2026-05-31T00:00:00Z",
                      text)

    def test_trust_anchors_and_expiry_warning(self):
        current = self.signed(self.current, "current.exe")
        soon = self.signed(self.soon, "soon.exe")
        cases = [("chains to the root given", current, self.root.certificate, True, False),
                 ("the intermediate given as the anchor", current, self.ca.certificate, True,
                  False),
                 ("another CA given", current, self.other_ca.certificate, False, False),
                 ("a CA of the intermediate's name and another key given", current,
                  self.impostor.certificate, False, False),
                 ("no CA given: this machine's list", current, None, False, False),
                 ("expires within 30 days", soon, self.root.certificate, True, True)]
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

    def test_no_program_is_run_and_an_unreadable_signature_is_never_ready(self):
        """The check runs no program (no osslsigncode or openssl on PATH,
        only the cabextract the payload check uses, changes nothing), and a
        signature that cannot be read is "not checked", never ready."""
        image = self.signed(self.current, "current.exe")
        nothing = os.path.join(self.dir, "no-signing-programs")
        os.mkdir(nothing)
        os.symlink(shutil.which("cabextract"), os.path.join(nothing, "cabextract"))
        with open(image, "rb") as source:
            data = bytearray(source.read())
        table, size = certificate_table(data)
        data[table + 8:table + size] = bytes(size - 8)
        unreadable = self.file("unreadable.exe", bytes(data))
        cases = [("no program on PATH", image, 0, "valid", None),
                 ("the signature's bytes zeroed", unreadable, 1, "not checked",
                  "refused: the signature could not be checked: the image is signed, but its "
                  "signature cannot be read")]
        for description, path, code, status, reason in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(path, env=dict(os.environ, PATH=nothing))
                self.assertEqual((exit_code, record["signature"]["status"]), (code, status), text)
                self.assertEqual(record["ready"], code == 0)
                if reason:
                    self.assertIn(reason, text)


    def test_chains_as_cas_deliver_them(self):
        """A leaf with its intermediate and no root, in a PEM file or a
        PKCS#12 file, signs with pack and sign; inspect and osslsigncode
        both find the path to the root."""
        _, key, chain = self.current
        pkcs12 = self.path("chain.p12")
        openssl("pkcs12", "-export", "-in", self.current[0], "-inkey", key, "-certfile",
                self.ca.certificate, "-passout", "pass:" + PKCS12_PASSPHRASE, "-out", pkcs12)
        with open(self.path("pass.txt"), "w") as out:
            out.write(PKCS12_PASSPHRASE + "\n")
        forms = [("PEM chain", ["--sign-cert", chain, "--sign-key", key]),
                 ("PKCS#12 with the intermediate", ["--sign-pkcs12", pkcs12,
                                                    "--sign-pass-file", self.path("pass.txt")])]
        unsigned = self.unsigned_installer()
        for description, options in forms:
            for tool in ("pack", "sign"):
                with self.subTest(f"{tool}: {description}"):
                    output = self.path(f"{tool}.exe")
                    if tool == "pack":
                        result = self.pack("--archive", self.archive(), "--setup-cab",
                                           self.setup_cabinet(), *options, output="pack.exe")
                    else:
                        result = self.run_tool(SIGN, unsigned, "-o", output, *options)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    exit_code, record, text = self.inspect(output, "--ca-file",
                                                           self.root.certificate)
                    signature = record["signature"]
                    self.assertEqual((exit_code, signature["status"], signature["trusted"]),
                                     (0, "valid", True), text)
                    self.assertEqual(len(signature["chain"]), 3, signature["chain"])
                    self.assertIn(f"chains to a CA in {self.root.certificate}", text)
                    verified = osslsigncode_verify(output, self.root.certificate)
                    self.assertEqual(verified.returncode, 0, verified.stdout)

    def test_revocation_lists(self):
        """A list in PEM or DER is read; one of another issuer, one past its
        next update, or one that its issuer's key does not verify makes the
        signature not checked, saying why, never broken."""
        revoked = self.signed(self.revoked, "revoked.exe")
        der = self.path("crl.der")
        openssl("crl", "-in", self.crl, "-outform", "DER", "-out", der)
        other = self.other_ca.revocation_list()
        stale = self.ca.revocation_list(name="stale.pem", when="-40d")
        forged = self.impostor.revocation_list()
        cases = [
            ("PEM", self.crl, 1, "revoked", "the signer's certificate is revoked by the "
                                             "revocation list"),
            ("DER", der, 1, "revoked", "the signer's certificate is revoked"),
            ("another issuer's", other, 1, "not checked",
             f"the revocation list {other} is not for the signer's issuer "
             "/CN=Tarvel Test Issuing CA"),
            ("past its next update", stale, 1, "not checked",
             f"the revocation list {stale} expired on "),
            ("signed by another key of the issuer's name", forged, 1, "not checked",
             f"the revocation list {forged} does not verify with its issuer's key"),
        ]
        for description, crl, code, status, reason in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(revoked, "--crl-file", crl)
                signature = record["signature"]
                self.assertEqual((exit_code, signature["status"]), (code, status), text)
                self.assertIn(reason, signature["detail"])
                self.assertNotIn("error:", text)

    def test_weak_digests(self):
        """MD5 is broken, as Windows refuses it; SHA-1 is valid with a warning."""
        _, key, chain = self.current
        cases = [("md5", 1, "broken", "it uses MD5: Windows refuses MD5"),
                 ("sha1", 0, "valid", None)]
        for digest, code, status, detail in cases:
            with self.subTest(digest):
                output = self.path(f"{digest}.exe")
                subprocess.run(["osslsigncode", "sign", "-certs", chain, "-key", key, "-h", digest,
                                "-in", self.unsigned_installer(), "-out", output], check=True,
                               stdout=subprocess.DEVNULL)
                exit_code, record, text = self.inspect(output, "--ca-file", self.root.certificate)
                signature = record["signature"]
                self.assertEqual((exit_code, signature["status"], signature["detail"]),
                                 (code, status, detail), text)
                weak = [w for w in signature["warnings"] if "SHA1" in w]
                self.assertEqual(bool(weak), digest == "sha1", signature["warnings"])

    def test_signed_attributes_state_the_content(self):
        """Signed attributes signed again by the signer's own key, so that
        its signature verifies, still have to state the content type and
        the hash of the content they sign."""
        image = self.signed(self.current, "current.exe")
        attributes = primary_signer(image)["content"]["signer_infos"][0]["signed_attrs"]
        kept = [one.dump() for one in attributes if one["type"].native != "message_digest"]
        wrong_digest = cms.CMSAttribute({"type": "message_digest", "values": [bytes(32)]}).dump()
        without_type = [one.dump() for one in attributes if one["type"].native != "content_type"]
        key = self.current[1]
        cases = [("as signed, signed again", [one.dump() for one in attributes], "valid", None),
                 ("another content's digest", kept + [wrong_digest], "broken",
                  "the signer's signature is bad: its message-digest attribute does not match "
                  "what it signed"),
                 ("no content type", without_type, "broken",
                  "the signer's signature is bad: its content-type attribute is missing or "
                  "names another content")]
        for description, changed, status, detail in cases:
            with self.subTest(description):
                output = resigned(image, self.path("resigned.exe"), changed, key)
                exit_code, record, text = self.inspect(output)
                self.assertEqual((record["signature"]["status"], record["signature"]["detail"]),
                                 (status, detail), text)

    def test_program_name_and_link(self):
        """The program name and more-information link a signer gives are
        each signature's description and url, in the record and the text."""
        _, key, chain = self.current
        cases = [("name and link", ["-n", "Tarvel Setup", "-i", "https://example.org/setup"],
                  "Tarvel Setup", "https://example.org/setup",
                  '  program "Tarvel Setup", https://example.org/setup\n'),
                 ("name alone", ["-n", "Tarvel Setup"], "Tarvel Setup", None,
                  '  program "Tarvel Setup"\n'),
                 ("neither", [], None, None, None)]
        for description, options, name, url, line in cases:
            with self.subTest(description):
                output = self.path("named.exe")
                if os.path.exists(output):
                    os.unlink(output)
                subprocess.run(["osslsigncode", "sign", "-certs", chain, "-key", key, "-h",
                                "sha256", *options, "-in", self.unsigned_installer(), "-out", output],
                               check=True, stdout=subprocess.DEVNULL)
                exit_code, record, text = self.inspect(output)
                signature = record["signature"]
                self.assertEqual((exit_code, signature["description"], signature["url"]),
                                 (0, name, url), text)
                self.assertEqual((signature["signatures"][0]["description"],
                                  signature["signatures"][0]["url"]), (name, url))
                if line:
                    self.assertIn(line, text)
                else:
                    self.assertNotIn("  program ", text)

    def test_required_trust_and_signer(self):
        """--require-trusted refuses a valid signature that chains to no
        anchor; --require-signer pins the signer's certificate by its
        SHA-256 fingerprint (colons and capitals allowed)."""
        image = self.signed(self.current, "current.exe")
        said = subprocess.run(["openssl", "x509", "-in", self.current[0], "-noout",
                               "-fingerprint", "-sha256"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout
        pinned = said.strip().split("=", 1)[1]
        other = "ab" * 32
        root = ["--ca-file", self.root.certificate]
        cases = [("trusted, required", root + ["--require-trusted"], 0, None),
                 ("not trusted, required", ["--require-trusted"], 1,
                  "refused: the signature is not trusted: it does not chain to a root this "
                  "machine trusts (--require-trusted)"),
                 ("the pinned signer", ["--require-signer", pinned], 0, None),
                 ("another signer pinned", ["--require-signer", other], 1,
                  f"refused: the signer's certificate is not the one --require-signer names "
                  f"({other}): it is {pinned.replace(':', '').lower()}")]
        for description, options, code, reason in cases:
            with self.subTest(description):
                exit_code, record, text = self.inspect(image, *options)
                self.assertEqual(exit_code, code, text)
                self.assertEqual(record["signature"]["fingerprint"],
                                 pinned.replace(":", "").lower())
                if reason:
                    self.assertIn(reason, text)
        result = self.run_tool(INSPECT, image, "--require-signer", "ab12")
        self.assertEqual(result.returncode, 2, result.stderr)

    def test_files_that_hold_nothing_to_trust_are_usage_errors(self):
        """A trust file with no certificate, a revocation list file with no
        list, or extra certificates that are none: exit 2, one line naming
        the file. DER files are read as PEM ones are."""
        image = self.signed(self.current, "current.exe")
        _, key, chain = self.current
        empty = self.file("empty.pem", b"")
        der_root = self.path("root.der")
        openssl("x509", "-in", self.root.certificate, "-outform", "DER", "-out", der_root)
        cases = [
            (INSPECT, [image, "--ca-file", key], f"the CA file {key} holds no certificate"),
            (INSPECT, [image, "--tsa-ca-file", empty],
             f"the TSA CA file {empty} holds no certificate"),
            (INSPECT, [image, "--crl-file", self.root.certificate],
             f"the revocation list file {self.root.certificate} holds no revocation list"),
            (SIGN, [self.unsigned_installer(), "-o", self.path("out.exe"), "--sign-cert", chain,
                    "--sign-key", key, "--sign-extra-certs", key],
             f"the extra certificates file {key} holds no certificate"),
        ]
        for tool, arguments, reason in cases:
            with self.subTest(reason):
                result = self.run_tool(tool, *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr,
                                 f"{os.path.basename(tool)}: {reason} (PEM or DER)\n")
                self.assertFalse(os.path.exists(self.path("out.exe")))
        exit_code, record, text = self.inspect(image, "--ca-file", der_root)
        self.assertEqual((exit_code, record["signature"]["trusted"]), (0, True), text)


PKCS12_PASSPHRASE = "chain 12 passphrase"
# Rows where osslsigncode has no verdict to compare with Windows': it gives
# the lifetime-signing usage no meaning.
OSSLSIGNCODE_DIFFERS = {"lifetime signing, time-stamped while valid"}
COUNTER_SIGNATURE_OID = "1.2.840.113549.1.9.6"


def osslsigncode_verify(image, ca_file, *options):
    return subprocess.run(["osslsigncode", "verify", "-in", image, "-CAfile", ca_file, *options],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


if __name__ == "__main__":
    signer_under_test.main()
