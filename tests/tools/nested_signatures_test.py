#!/usr/bin/env python3
"""Each signature on its own: an installer signed, then given a nested
signature (osslsigncode sign -nest), in every combination of a valid, an
expired, a broken (no code-signing usage) and a self-signed signer. Each
signature gets its own status and trust; the image's are the primary's,
and a nested signature never lends it either. Every verdict is checked
against osslsigncode's own for that signature (verify -index) where the
osslsigncode under test has that option. A nested-signature attribute of
5,000 empty sequences is read within a second, the rest counted.
"""
import json
import os
import random
import shutil
import subprocess
import tempfile
import time

import signer_under_test
import tooltest
from signature_surgery import (NESTED_SIGNATURE_OID, WIN_CERTIFICATE_HEADER, attribute,
                               certificate_table, with_unsigned_attributes)
from signing_pki import TestCa, signer_at
from tooltest import INSPECT

from tarvel_release.pe.resources import open_image
from tarvel_release.signing import signature_check

IN_THE_PAST = "@2026-03-01 00:00:00"
# What each kind of signer gets from inspect with the root as anchor:
# (status, trusted); osslsigncode -CAfile root agrees only with valid and trusted.
KINDS = {"valid": ("valid", True), "expired": ("expired", True),
         "broken": ("broken", True), "self-signed": ("valid", False)}
EMPTY_SEQUENCES = 5000
EMPTY_SEQUENCE = b"\x30\x00"
WITHIN_SECONDS = 1.0
DAMAGED_COPIES = 600
DAMAGE_SEED = 1


class NestedSignaturesTest(tooltest.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="nested-test-keys-")
        cls.root = TestCa(os.path.join(cls.keys, "ca"))
        ca = cls.root.intermediate("Tarvel Nested Issuing CA")
        cls.signers = {
            "valid": ca.issue("Tarvel Valid Signer", days=365),
            "expired": ca.issue("Tarvel Expired Signer", days=150, when="@2026-01-01 00:00:00"),
            "broken": ca.issue("Tarvel Server Signer", days=365,
                               extensions="extendedKeyUsage=serverAuth\n"),
        }
        certificate, key = tooltest.signing_pair(cls.keys, "Tarvel Self-Signed Signer")
        cls.signers["self-signed"] = (certificate, key, certificate)
        help_text = subprocess.run(["osslsigncode", "verify"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True).stdout
        cls.has_index = "-index" in help_text

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def osslsigncode_sign(self, kind, source, output, nest=False):
        _, key, chain = self.signers[kind]
        env = signer_at(self.path("faked-bin"), IN_THE_PAST) if kind == "expired" else None
        subprocess.run(["osslsigncode", "sign", *(["-nest"] if nest else []), "-certs", chain,
                        "-key", key, "-h", "sha256", "-in", source, "-out", output],
                       check=True, stdout=subprocess.DEVNULL, env=env)

    def test_every_combination_is_judged_signature_by_signature(self):
        for primary in KINDS:
            once = self.path(f"{primary}.exe")
            self.osslsigncode_sign(primary, self.unsigned_installer(), once)
            for nested in KINDS:
                with self.subTest(primary=primary, nested=nested):
                    twice = self.path(f"{primary}-{nested}.exe")
                    self.osslsigncode_sign(nested, once, twice, nest=True)
                    result = self.run_tool(INSPECT, twice, "--json", "--ca-file",
                                           self.root.certificate)
                    text = self.run_tool(INSPECT, twice, "--ca-file", self.root.certificate).stdout
                    signature = json.loads(result.stdout)["signature"]
                    judged = [(one["index"], one["nested"], one["status"], one["trusted"])
                              for one in signature["signatures"]]
                    self.assertEqual(judged, [(0, False, *KINDS[primary]),
                                              (1, True, *KINDS[nested])], text)
                    self.assertEqual((signature["status"], signature["trusted"]), KINDS[primary])
                    self.assertEqual(result.returncode,
                                     0 if KINDS[primary][0] == "valid" else 1, text)
                    self.assertIn(f"nested signature 1: {KINDS[nested][0]}, subject "
                                  f"{signature['signatures'][1]['subject']}", text)
                    # A trusted nested signature lends the image no trust.
                    required = self.run_tool(INSPECT, twice, "--ca-file", self.root.certificate,
                                             "--require-trusted")
                    self.assertEqual(required.returncode,
                                     0 if KINDS[primary] == ("valid", True) else 1, required.stdout)
                    if self.has_index:
                        for index, kind in enumerate((primary, nested)):
                            verified = subprocess.run(
                                ["osslsigncode", "verify", "-in", twice, "-CAfile",
                                 self.root.certificate, "-index", str(index)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                            self.assertEqual(verified.returncode == 0,
                                             KINDS[kind] == ("valid", True),
                                             f"signature {index} ({kind}): {verified.stdout}")

    def test_damaged_signatures_are_judged_never_crash(self):
        """Bytes of a signature with a nested one changed at random (the same
        each run): every damage gets a status, none an exception."""
        signed, twice = self.path("signed.exe"), self.path("twice.exe")
        self.osslsigncode_sign("valid", self.unsigned_installer(), signed)
        self.osslsigncode_sign("self-signed", signed, twice, nest=True)
        with open(twice, "rb") as source:
            data = source.read()
        table, size = certificate_table(data)
        context = signature_check.Trust(self.root.certificate).context()
        chosen = random.Random(DAMAGE_SEED)
        seen = set()
        for _ in range(DAMAGED_COPIES):
            damaged = bytearray(data)
            for _ in range(chosen.choice((1, 2, 5))):
                damaged[table + chosen.randrange(WIN_CERTIFICATE_HEADER, size)] = \
                    chosen.randrange(256)
            checked = signature_check.check_signature(twice, bytes(damaged), context)
            seen.add(checked.status)
            self.assertIn(checked.status, ("valid", "broken", "not checked"), checked.detail)
        self.assertTrue({"broken", "not checked"} <= seen, seen)

    def test_thousands_of_empty_nested_signatures_are_counted_not_read(self):
        signed = self.path("signed.exe")
        self.osslsigncode_sign("valid", self.unsigned_installer(), signed)
        hostile = with_unsigned_attributes(
            signed, self.path("hostile.exe"),
            [attribute(NESTED_SIGNATURE_OID, [EMPTY_SEQUENCE] * EMPTY_SEQUENCES)])
        context = signature_check.Trust(self.root.certificate).context()
        with open_image(hostile) as image:
            started = time.monotonic()
            checked = signature_check.check_signature(hostile, image, context)
            seconds = time.monotonic() - started
        self.assertLess(seconds, WITHIN_SECONDS)
        self.assertEqual((checked.status, checked.trusted), ("valid", True), checked.detail)
        read = checked.signatures[1:]
        self.assertEqual(len(read), signature_check.verifier.MAX_NESTED)
        self.assertEqual({(one.status, one.detail) for one in read},
                         {("not checked", "the nested signature cannot be read")})
        left = EMPTY_SEQUENCES - signature_check.verifier.MAX_NESTED
        self.assertIn(f"{left:,} more nested signatures were not read", " ".join(checked.warnings))
        result = self.run_tool(INSPECT, hostile, "--ca-file", self.root.certificate)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    signer_under_test.main()
