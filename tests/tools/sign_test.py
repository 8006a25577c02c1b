#!/usr/bin/env python3
"""Tests of signing, in tools/pack and tools/sign, with throw-away
certificates made by openssl here.

A signed installer verifies with osslsigncode (trusting the test
certificate) and inspect calls its signature valid; one changed byte of the
payload breaks it. A failed signing leaves nothing at OUT. Stand-ins for
osslsigncode show how the passphrase travels, that it is blanked in what the
signer says, and that a signed image which does not verify is refused. An
installer larger than all the memory sign may use is signed all the same.
Certificates that cannot sign code are named, secrets others can read are
warned of, and SOURCE_DATE_EPOCH makes the signed bytes reproducible.
Time-stamping servers are tested in timestamp_test.py, keys on a token in
token_test.py.
"""
import hashlib
import json
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import signer_under_test
import tooltest
from signing_pki import TestCa, signer_at
from tooltest import INSPECT, SIGN

from tarvel_release.pe.image import PeImage
from tarvel_release.pe.resources import read_resources
from tarvel_release.signing import signer_tool

PASSPHRASE = "correct horse 7 battery"
WRONG_PASSPHRASE = "wrong-staple-9"
SUBJECT = "/CN=Tarvel Test Signer/O=Release Tests"
ENVIRONMENT = "TARVEL_SIGN_PASSPHRASE"
# Nothing listens on the discard port of the loopback address.
UNREACHABLE_TIMESTAMP_URL = "http://127.0.0.1:9/"

KEYS = None


def make_keys(directory):
    """A self-signed code-signing certificate with its key in the clear, the
    same key encrypted, and both in a PKCS#12 file."""
    paths = {name: os.path.join(directory, name) for name in
             ("cert.pem", "key.pem", "encrypted.pem", "signer.p12", "pass.txt", "wrong.txt",
              "pass-crlf.txt", "pass-no-line-end.txt")}

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", paths["key.pem"],
            "-out", paths["cert.pem"], "-days", "30", "-subj", SUBJECT,
            "-addext", "extendedKeyUsage=codeSigning")
    openssl("pkey", "-in", paths["key.pem"], "-aes256", "-passout", "env:" + ENVIRONMENT,
            "-out", paths["encrypted.pem"])
    openssl("pkcs12", "-export", "-in", paths["cert.pem"], "-inkey", paths["key.pem"],
            "-passout", "env:" + ENVIRONMENT, "-out", paths["signer.p12"])
    with open(paths["pass.txt"], "w") as out:
        out.write(PASSPHRASE + "\n")
    with open(paths["wrong.txt"], "w") as out:
        out.write(WRONG_PASSPHRASE + "\n")
    for name, line_end in (("pass-crlf.txt", b"\r\n"), ("pass-no-line-end.txt", b"")):
        with open(paths[name], "wb") as out:
            out.write(PASSPHRASE.encode() + line_end)
    return paths


def tearDownModule():
    if KEYS is not None:
        shutil.rmtree(os.path.dirname(KEYS["cert.pem"]), ignore_errors=True)


def without_passphrase_environment():
    return {name: value for name, value in os.environ.items() if name != ENVIRONMENT}


class SignTestCase(tooltest.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        global KEYS
        if KEYS is None:
            os.environ[ENVIRONMENT] = PASSPHRASE  # for openssl only
            KEYS = make_keys(tempfile.mkdtemp(prefix="sign-test-keys-"))
            del os.environ[ENVIRONMENT]

    def sign(self, *arguments, env=None):
        return self.run_tool(SIGN, *arguments, env=env or without_passphrase_environment())

    def installer(self, name="unsigned.exe"):
        cabinet = self.setup_cabinet("setup.cab")
        result = self.pack("--archive", self.archive(), "--setup-cab", cabinet, output=name)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path(name)

    def assertVerifies(self, image):
        result = subprocess.run(["osslsigncode", "verify", "-in", image, "-CAfile",
                                 KEYS["cert.pem"]], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Signature verification: ok", result.stdout)
        self.assertIn("Message digest algorithm  : SHA256", result.stdout)
        inspected = self.run_tool(INSPECT, image, "--json")
        self.assertEqual(inspected.returncode, 0, inspected.stdout)
        signature = json.loads(inspected.stdout)["signature"]
        self.assertEqual((signature["status"], signature["subject"]), ("valid", SUBJECT))
        self.assertIs(signature["trusted"], False, "a self-signed test certificate")

    def assertLeftNothing(self, output):
        self.assertFalse(os.path.exists(output))
        self.assertEqual([name for name in os.listdir(os.path.dirname(output))
                          if name.startswith((".pack-", ".sign-"))], [])


class SigningTest(SignTestCase):
    def test_signed_installers_verify(self):
        k = KEYS
        with_env = dict(without_passphrase_environment(), **{ENVIRONMENT: PASSPHRASE})
        cases = [
            ("key in the clear", ["--sign-cert", k["cert.pem"], "--sign-key", k["key.pem"]], None),
            ("encrypted key, pass file", ["--sign-cert", k["cert.pem"], "--sign-key",
                                          k["encrypted.pem"], "--sign-pass-file", k["pass.txt"]],
             None),
            ("encrypted key, environment", ["--sign-cert", k["cert.pem"], "--sign-key",
                                            k["encrypted.pem"]], with_env),
            ("PKCS#12, pass file", ["--sign-pkcs12", k["signer.p12"], "--sign-pass-file",
                                    k["pass.txt"]], None),
            ("pass file with a CRLF line end", ["--sign-cert", k["cert.pem"], "--sign-key",
                                                k["encrypted.pem"], "--sign-pass-file",
                                                k["pass-crlf.txt"]], None),
            ("pass file without a line end", ["--sign-pkcs12", k["signer.p12"],
                                              "--sign-pass-file", k["pass-no-line-end.txt"]],
             None),
        ]
        cabinet = self.setup_cabinet("setup.cab")
        archive = self.archive()
        for description, options, env in cases:
            with self.subTest("pack: " + description):
                result = self.pack("--archive", archive, "--setup-cab", cabinet, *options,
                                   output="signed.exe",
                                   env=env or without_passphrase_environment())
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertVerifies(self.path("signed.exe"))
                os.unlink(self.path("signed.exe"))
            with self.subTest("sign: " + description):
                unsigned = self.installer()
                before = self.read("unsigned.exe")
                result = self.sign(unsigned, "-o", self.path("signed.exe"), *options, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertVerifies(self.path("signed.exe"))
                self.assertEqual(self.read("unsigned.exe"), before, "the input stays unsigned")

    def test_nested_signatures_are_all_listed(self):
        """Signatures added with osslsigncode -nest, each by a signer of its
        own, are each listed and checked, not only the first."""
        image = self.installer()
        self.assertEqual(self.sign(image, "--sign-cert", KEYS["cert.pem"], "--sign-key",
                                   KEYS["key.pem"]).returncode, 0)
        subjects = [SUBJECT]
        for name in ("Second", "Third"):
            subject = f"/CN=Tarvel Test {name} Signer"
            key, cert = self.path(f"{name}.key"), self.path(f"{name}.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            key, "-out", cert, "-days", "30", "-subj", subject, "-addext",
                            "extendedKeyUsage=codeSigning"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["osslsigncode", "sign", "-nest", "-certs", cert, "-key", key, "-h",
                            "sha256", "-in", image, "-out", self.path("nested.exe")], check=True,
                           stdout=subprocess.DEVNULL)
            os.replace(self.path("nested.exe"), image)
            subjects.append(subject)
        result = self.run_tool(INSPECT, image, "--json")
        self.assertEqual(result.returncode, 0, result.stdout)
        signatures = json.loads(result.stdout)["signature"]["signatures"]
        # osslsigncode puts the newest nested signature first.
        self.assertEqual([(s["index"], s["nested"], s["status"]) for s in signatures],
                         [(0, False, "valid"), (1, True, "valid"), (2, True, "valid")])
        self.assertEqual(signatures[0]["subject"], subjects[0])
        self.assertEqual(sorted(s["subject"] for s in signatures[1:]), sorted(subjects[1:]))
        text = self.run_tool(INSPECT, image).stdout
        for signature in signatures[1:]:
            self.assertIn(f"nested signature {signature['index']}: valid, subject "
                          f"{signature['subject']}", text)

    def test_sign_in_place_and_again(self):
        image = self.installer()
        options = ["--sign-pkcs12", KEYS["signer.p12"], "--sign-pass-file", KEYS["pass.txt"]]
        for round_ in ("first", "re-signed"):
            with self.subTest(round_):
                result = self.sign(image, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertVerifies(image)
                self.assertTrue(os.stat(image).st_mode & stat.S_IXUSR)

    def test_bytes_after_a_signature_are_left_out_when_it_is_replaced(self):
        """osslsigncode replaces only a signature at the end of the file;
        re-signing an installer with bytes after its signature gives what
        re-signing it without them gives, and says so."""
        image = self.installer()
        options = ["--sign-cert", KEYS["cert.pem"], "--sign-key", KEYS["key.pem"]]
        env = dict(without_passphrase_environment(), SOURCE_DATE_EPOCH="1767225600")
        self.assertEqual(self.sign(image, *options, env=env).returncode, 0)
        signed = self.read("unsigned.exe")
        junk = b"appended after the signature"
        with_junk = self.file("with-junk.exe", signed + junk)
        results = {}
        for name, given in (("plain", image), ("junk", with_junk)):
            result = self.sign(given, "-o", self.path(f"re-{name}.exe"), *options, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            results[name] = result
        self.assertEqual(results["plain"].stderr, "")
        self.assertEqual(results["junk"].stderr,
                         f"sign: warning: {with_junk} has {len(junk)} bytes after its "
                         "signature, which no signature covers: they are left out of the "
                         "signed installer\n")
        self.assertEqual(self.read("re-junk.exe"), self.read("re-plain.exe"))
        self.assertEqual(self.read("with-junk.exe"), signed + junk, "the input is untouched")
        self.assertVerifies(self.path("re-junk.exe"))

    def test_the_signer_s_options_come_from_its_usage(self):
        """What osslsigncode takes is read from the usage -h prints, which
        lists every option, not from --version, which lists none."""
        signer = signer_tool.find("to test")
        self.assertTrue({"-readpass", "-pkcs11module", "-ts", "-in", "-out", "-h"}
                        <= signer.options, sorted(signer.options))
        self.assertEqual(signer.knows("-ignore-cdp"), signer.knows("-ignore-crl"))
        self.assertFalse(signer.knows("-no-such-option"))

    def test_signature_covers_the_payload(self):
        """One changed byte anywhere in the payload (or the stub's code)
        makes verification fail; the checksum field alone, which the
        signature leaves out by design, does not."""
        result = self.pack("--archive", self.archive(), "--setup-cab",
                           self.setup_cabinet("setup.cab"),
                           "--sign-cert", KEYS["cert.pem"], "--sign-key", KEYS["key.pem"],
                           output="signed.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        signed = self.read("signed.exe")
        resources = {(r.type, r.name): r.data for r in read_resources(signed)}

        def byte_inside(data, index):
            """The file offset of data[index]; data must be in the image once."""
            at = signed.find(data)
            self.assertNotEqual(at, -1, "the resource's bytes are in the image")
            self.assertEqual(signed.find(data, at + 1), -1, "and only once")
            self.assertLess(index, len(data))
            return at + index
        pe = PeImage(signed)
        text = [section for section in pe.sections if section.name == ".text"]
        self.assertEqual(len(text), 1, "the stub has one code section")
        cases = [("archive byte", byte_inside(resources[("B7", "TARVEL.PACKED.7Z")], 2500)),
                 ("cabinet byte", byte_inside(resources[("BL", "SETUP.EX_")], 100)),
                 ("stub code byte", text[0].raw_offset + 64)]
        for description, offset in cases:
            with self.subTest(description):
                self.assertGreater(offset, pe.checksum_offset)
                tampered = bytearray(signed)
                tampered[offset] ^= 0x01
                path = self.file("tampered.exe", bytes(tampered))
                verify = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile",
                                         KEYS["cert.pem"]], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
                self.assertNotEqual(verify.returncode, 0, verify.stdout)
                inspected = self.run_tool(INSPECT, path)
                self.assertEqual(inspected.returncode, 1, inspected.stdout)
                self.assertIn("signature: broken", inspected.stdout)
                self.assertIn("refused: the signature is broken", inspected.stdout)
        with self.subTest("checksum field only"):
            tampered = bytearray(signed)
            tampered[pe.checksum_offset] ^= 0x01
            self.assertVerifies(self.file("checksum.exe", bytes(tampered)))


    def test_removing_the_signature_gives_the_unsigned_bytes(self):
        """So a rebuild from the same inputs can be compared with a shipped,
        signed installer: pack writes the PE checksum that osslsigncode
        writes when it takes the signature off again."""
        unsigned = self.installer()
        signed = self.path("signed.exe")
        result = self.sign(unsigned, "-o", signed, "--sign-cert", KEYS["cert.pem"],
                           "--sign-key", KEYS["key.pem"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(self.read("signed.exe"), self.read("unsigned.exe"))
        subprocess.run(["osslsigncode", "remove-signature", "-in", signed, "-out",
                        self.path("stripped.exe")], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(self.read("stripped.exe"), self.read("unsigned.exe"))


class FailedSigningTest(SignTestCase):
    def test_failures_leave_nothing(self):
        k = KEYS
        cases = [
            ("wrong passphrase", ["--sign-cert", k["cert.pem"], "--sign-key", k["encrypted.pem"],
                                  "--sign-pass-file", k["wrong.txt"]],
             "the passphrase does not open the key"),
            ("no passphrase for an encrypted key", ["--sign-cert", k["cert.pem"], "--sign-key",
                                                    k["encrypted.pem"]],
             "no passphrase was given: give it with --sign-pass-file FILE or in the environment "
             "variable TARVEL_SIGN_PASSPHRASE"),
            ("wrong PKCS#12 passphrase", ["--sign-pkcs12", k["signer.p12"], "--sign-pass-file",
                                          k["wrong.txt"]],
             "the passphrase does not open the PKCS#12 file"),
            ("wrong passphrase, time-stamped", ["--sign-cert", k["cert.pem"], "--sign-key",
                                                k["encrypted.pem"], "--sign-pass-file",
                                                k["wrong.txt"], "--timestamp-url",
                                                UNREACHABLE_TIMESTAMP_URL],
             "the passphrase does not open the key"),
            ("time-stamping server unreachable", ["--sign-cert", k["cert.pem"], "--sign-key",
                                                  k["key.pem"], "--timestamp-url",
                                                  UNREACHABLE_TIMESTAMP_URL],
             f"no time-stamping server gave a time-stamp ({UNREACHABLE_TIMESTAMP_URL}: refused "
             "the connection, 2 tries)"),
            ("missing key", ["--sign-cert", k["cert.pem"], "--sign-key",
                             self.path("absent.pem")], "cannot read the key"),
            ("certificate without key", ["--sign-cert", k["cert.pem"]], "go together"),
            ("PKCS#12 and a key", ["--sign-pkcs12", k["signer.p12"], "--sign-key",
                                   k["key.pem"]], "without --sign-cert"),
            ("pass file without a key", ["--sign-pass-file", k["pass.txt"]], "needs --sign-cert"),
        ]
        cabinet = self.setup_cabinet("setup.cab")
        archive = self.archive()
        for description, options, reason in cases:
            with self.subTest("pack: " + description):
                result = self.pack("--archive", archive, "--setup-cab", cabinet, *options,
                                   env=without_passphrase_environment())
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertLeftNothing(self.path("out.exe"))
                self.assertNotIn(WRONG_PASSPHRASE, result.stdout + result.stderr)
            with self.subTest("sign: " + description):
                unsigned = self.installer()
                before = self.read("unsigned.exe")
                result = self.sign(unsigned, "-o", self.path("out.exe"), *options)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertLeftNothing(self.path("out.exe"))
                self.assertNotIn(WRONG_PASSPHRASE, result.stdout + result.stderr)
                self.assertEqual(self.read("unsigned.exe"), before)

    def test_sign_refuses_what_is_no_image(self):
        result = self.sign(self.file("text.exe", b"not an image"), "--sign-cert",
                           KEYS["cert.pem"], "--sign-key", KEYS["key.pem"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a PE image", result.stderr)
        self.assertEqual(self.read("text.exe"), b"not an image")

    def test_sign_refuses_a_cut_off_installer_as_inspect_does(self):
        whole = self.read(os.path.basename(self.installer()))
        for description, length in (("cut in half", len(whole) // 2), ("cut at 1024", 1024),
                                    ("one byte short", len(whole) - 1)):
            with self.subTest(description):
                cut = self.file("cut.exe", whole[:length])
                result = self.sign(cut, "-o", self.path("out.exe"), "--sign-cert",
                                   KEYS["cert.pem"], "--sign-key", KEYS["key.pem"])
                self.assertEqual(result.returncode, 1)
                self.assertIn("is not a whole PE image: cut off", result.stderr)
                self.assertLeftNothing(self.path("out.exe"))
                self.assertEqual(self.read("cut.exe"), whole[:length])
                self.assertEqual(self.run_tool(INSPECT, cut).returncode, 2)

    def test_osslsigncode_messages_become_reasons(self):
        k = KEYS
        empty = self.file("empty.txt", b"")
        newline = self.file("newline.txt", b"\n")
        two_lines = self.file("two-lines.txt", PASSPHRASE.encode() + b"\nsecond\n")
        encrypted = ["--sign-cert", k["cert.pem"], "--sign-key", k["encrypted.pem"]]
        cases = [
            # description, options, environment, the whole message expected
            ("no passphrase", encrypted, {},
             f"the key {k['encrypted.pem']} is encrypted and no passphrase was given: give it "
             "with --sign-pass-file FILE or in the environment variable TARVEL_SIGN_PASSPHRASE"),
            ("wrong passphrase in the environment", encrypted, {ENVIRONMENT: WRONG_PASSPHRASE},
             f"the passphrase does not open the key {k['encrypted.pem']}: check the one in "
             "--sign-pass-file or TARVEL_SIGN_PASSPHRASE"),
            ("empty pass file", encrypted + ["--sign-pass-file", empty], {},
             f"the passphrase file {empty} is empty: put the key's passphrase in it"),
            ("empty environment", encrypted, {ENVIRONMENT: ""},
             "TARVEL_SIGN_PASSPHRASE is set but empty: set it to the key's passphrase, or unset "
             "it for a key in the clear"),
            ("pass file of a line end alone", encrypted + ["--sign-pass-file", newline], {},
             f"the passphrase file {newline} is empty: put the key's passphrase in it"),
            ("pass file of two lines", encrypted + ["--sign-pass-file", two_lines], {},
             f"the passphrase file {two_lines} holds more than one line: put the passphrase "
             "alone on its one line"),
            ("environment of two lines", encrypted, {ENVIRONMENT: PASSPHRASE + "\nsecond"},
             "TARVEL_SIGN_PASSPHRASE holds more than one line: put the passphrase alone on its "
             "one line"),
        ]
        unsigned = self.installer()
        for description, options, env, message in cases:
            with self.subTest(description):
                result = self.sign(unsigned, "-o", self.path("out.exe"), *options,
                                   env=dict(without_passphrase_environment(), **env))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"sign: {message}\n")
                self.assertLeftNothing(self.path("out.exe"))

    def test_unknown_osslsigncode_messages_follow_our_reason(self):
        fake_bin = os.path.join(self.dir, "bin")
        os.mkdir(fake_bin)
        fake = os.path.join(fake_bin, "osslsigncode")
        with open(fake, "w") as out:
            out.write(f"#!{sys.executable}\nprint('Enter PEM pass phrase:')\n"
                      "print('Unexpected trouble 42')\nraise SystemExit(255)\n")
        os.chmod(fake, 0o755)
        result = self.sign(self.installer(), "-o", self.path("out.exe"), "--sign-cert",
                           KEYS["cert.pem"], "--sign-key", KEYS["key.pem"],
                           env=dict(without_passphrase_environment(),
                                    PATH=fake_bin + os.pathsep + os.environ["PATH"]))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "sign: osslsigncode could not sign the installer:\n"
                                        "Unexpected trouble 42\n")


class SignerMessagesTest(SignTestCase):
    def test_certificate_problems_are_named(self):
        ca = TestCa(self.path("ca"))
        server_certificate, server_key, server_chain = ca.issue(
            "Tarvel Server Only", extensions="extendedKeyUsage=serverAuth\n")
        cases = [
            ("no code-signing usage", server_chain, server_key,
             "the signer's certificate is not for code signing (its extended key usage lacks "
             "codeSigning)"),
        ]
        unsigned = self.installer()
        for description, certificate, key, reason in cases:
            with self.subTest(description):
                result = self.sign(unsigned, "-o", self.path("out.exe"), "--sign-cert",
                                   certificate, "--sign-key", key)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr,
                                 f"sign: the signed installer does not verify: {reason}\n")
                self.assertLeftNothing(self.path("out.exe"))

    def test_secrets_others_can_read_are_used_with_a_warning(self):
        shared = self.path("shared")
        os.mkdir(shared)
        for name in ("encrypted.pem", "pass.txt", "signer.p12"):
            shutil.copy(KEYS[name], os.path.join(shared, name))
        key, pass_file, pkcs12 = (os.path.join(shared, name)
                                  for name in ("encrypted.pem", "pass.txt", "signer.p12"))
        with_key = ["--sign-cert", KEYS["cert.pem"], "--sign-key", key, "--sign-pass-file",
                    pass_file]
        with_pkcs12 = ["--sign-pkcs12", pkcs12, "--sign-pass-file", pass_file]
        cases = [("key and pass file readable by all", with_key, {key: 0o644, pass_file: 0o644},
                  [(f"the key {key}", "its group and others can read it", "0644"),
                   (f"the passphrase file {pass_file}", "its group and others can read it",
                    "0644")]),
                 ("PKCS#12 file readable by the group", with_pkcs12,
                  {pkcs12: 0o640, pass_file: 0o600},
                  [(f"the PKCS#12 file {pkcs12}", "its group can read it", "0640")]),
                 ("pass file readable by others only", with_pkcs12,
                  {pkcs12: 0o600, pass_file: 0o604},
                  [(f"the passphrase file {pass_file}", "others can read it", "0604")]),
                 ("key its group may change, others read", with_key,
                  {key: 0o664, pass_file: 0o400},
                  [(f"the key {key}", "its group can read and change it and others can read "
                                      "it", "0664")]),
                 ("all private", with_pkcs12, {pkcs12: 0o600, pass_file: 0o400}, [])]
        unsigned = self.installer()
        for description, options, modes, named in cases:
            with self.subTest(description):
                for path, mode in modes.items():
                    os.chmod(path, mode)
                result = self.sign(unsigned, "-o", self.path("out.exe"), *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                warnings = result.stderr.splitlines()
                self.assertEqual(len(warnings), len(named), result.stderr)
                for line, (what, who, mode) in zip(warnings, named):
                    self.assertEqual(line, f"sign: warning: {what} is not yours alone: {who} "
                                           f"(mode {mode}); make it so with chmod go= "
                                           f"{what.rsplit(' ', 1)[1]}")
                self.assertVerifies(self.path("out.exe"))
                os.unlink(self.path("out.exe"))


class ReproducibleSigningTest(SignTestCase):
    def test_source_date_epoch_is_the_signing_time(self):
        """The same installer, key and SOURCE_DATE_EPOCH signed two days
        apart (osslsigncode's clock faked) give the same bytes; without the
        epoch they differ, which shows the clock was faked."""
        unsigned = self.installer()
        epoch = "1767225600"  # 2026-01-01T00:00:00Z
        options = ["--sign-cert", KEYS["cert.pem"], "--sign-key", KEYS["key.pem"]]
        signed = {}
        for epoch_given in (epoch, None):
            for day in ("2027-01-05", "2027-01-07"):
                env = signer_at(self.path(f"bin-{day}"), f"@{day} 10:00:00")
                env.pop(ENVIRONMENT, None)
                env.pop("SOURCE_DATE_EPOCH", None)
                if epoch_given:
                    env["SOURCE_DATE_EPOCH"] = epoch_given
                output = self.path(f"signed-{day}-{bool(epoch_given)}.exe")
                result = self.sign(unsigned, "-o", output, *options, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(output, "rb") as source:
                    signed[(epoch_given, day)] = source.read()
        self.assertEqual(signed[(epoch, "2027-01-05")], signed[(epoch, "2027-01-07")])
        self.assertNotEqual(signed[(None, "2027-01-05")], signed[(None, "2027-01-07")])
        record = json.loads(self.run_tool(INSPECT, self.path("signed-2027-01-05-True.exe"),
                                          "--json").stdout)
        self.assertEqual(record["signature"]["signing_time"], "2026-01-01T00:00:00Z")

    def test_a_malformed_source_date_epoch_is_refused(self):
        env = dict(without_passphrase_environment(), SOURCE_DATE_EPOCH="٣١٥٥٣٢٨٠٠")
        result = self.sign(self.installer(), "-o", self.path("out.exe"), "--sign-cert",
                           KEYS["cert.pem"], "--sign-key", KEYS["key.pem"], env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("SOURCE_DATE_EPOCH=", result.stderr)
        self.assertLeftNothing(self.path("out.exe"))


def install_stand_in(directory, script):
    """A directory holding an osslsigncode that is the given script, and an
    environment whose PATH finds it first."""
    fake_bin = os.path.join(directory, "bin")
    os.makedirs(fake_bin, exist_ok=True)
    fake = os.path.join(fake_bin, "osslsigncode")
    with open(fake, "w") as out:
        out.write(script)
    os.chmod(fake, 0o755)
    return dict(without_passphrase_environment(),
                PATH=fake_bin + os.pathsep + os.environ["PATH"])


# Stands in for osslsigncode: signs with the real one and exits 0, but the
# image it writes has one byte changed in the middle of the payload. Every
# other command (the check's extract-signature and verify) goes to the real
# one.
TAMPERING_SIGNER = textwrap.dedent("""\
    #!{python}
    import os, subprocess, sys
    real = {real!r}
    if sys.argv[1:2] != ["sign"]:
        os.execv(real, [real] + sys.argv[1:])
    status = subprocess.run([real] + sys.argv[1:]).returncode
    if status == 0:
        source = sys.argv[sys.argv.index("-in") + 1]
        output = sys.argv[sys.argv.index("-out") + 1]
        with open(output, "r+b") as image:
            image.seek(os.path.getsize(source) // 2)
            byte = image.read(1)[0]
            image.seek(-1, os.SEEK_CUR)
            image.write(bytes([byte ^ 0x01]))
    sys.exit(status)
    """)

# Stands in for osslsigncode: fails with a message that quotes what it read
# on its standard input, as a signer that names the passphrase it could not
# use would.
ECHOING_SIGNER = textwrap.dedent("""\
    #!{python}
    import sys
    given = sys.stdin.buffer.read().decode()
    print(f"Failed to decrypt the key with passphrase '{{given}}'", file=sys.stderr)
    for line in given.splitlines():
        print(f"tried: {{line}}")
    sys.exit(1)
    """)


class StandInSignerTest(SignTestCase):
    def test_an_image_that_does_not_verify_is_refused(self):
        env = install_stand_in(self.dir, TAMPERING_SIGNER.format(
            python=sys.executable, real=shutil.which("osslsigncode")))
        options = ["--sign-cert", KEYS["cert.pem"], "--sign-key", KEYS["key.pem"]]
        reason = "the signed installer does not verify"
        cabinet = self.setup_cabinet("setup.cab")
        archive = self.archive()
        before = self.read("product.7z")
        with self.subTest("pack"):
            result = self.pack("--archive", archive, "--setup-cab", cabinet, *options, env=env)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(reason, result.stderr)
            self.assertLeftNothing(self.path("out.exe"))
            self.assertEqual(self.read("product.7z"), before)
        for description, output in (("sign to OUT", ["-o", self.path("out.exe")]),
                                    ("sign in place", [])):
            with self.subTest(description):
                unsigned = self.installer()
                image = self.read("unsigned.exe")
                result = self.sign(unsigned, *output, *options, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertLeftNothing(self.path("out.exe"))
                self.assertEqual(self.read("unsigned.exe"), image)

    def test_the_passphrase_is_blanked_in_what_the_signer_says(self):
        env = install_stand_in(self.dir, ECHOING_SIGNER.format(python=sys.executable))
        options = ["--sign-cert", KEYS["cert.pem"], "--sign-key", KEYS["encrypted.pem"]]
        cases = [
            ("pass file", ["--sign-pass-file", KEYS["pass.txt"]], env),
            ("environment", [], dict(env, **{ENVIRONMENT: PASSPHRASE})),
        ]
        cabinet = self.setup_cabinet("setup.cab")
        archive = self.archive()
        for description, source, run_env in cases:
            for tool in ("pack", "sign"):
                with self.subTest(f"{tool}: {description}"):
                    if tool == "pack":
                        result = self.pack("--archive", archive, "--setup-cab", cabinet,
                                           *options, *source, env=run_env)
                    else:
                        result = self.sign(self.installer(), "-o", self.path("out.exe"),
                                           *options, *source, env=run_env)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("could not sign", result.stderr)
                    self.assertIn("passphrase '<passphrase>", result.stderr)
                    self.assertIn("tried: <passphrase>", result.stderr)
                    self.assertNotIn(PASSPHRASE, result.stdout + result.stderr)
                    self.assertNotIn("battery", result.stdout + result.stderr)
                    self.assertLeftNothing(self.path("out.exe"))


# Stands in for osslsigncode: records its arguments, its standard input and
# whether it has a terminal or a session of its own, then fails.
RECORDER = textwrap.dedent("""\
    #!{python}
    import json, os, stat, sys
    argv = sys.argv[1:]
    if argv[:1] != ["sign"]:
        sys.exit(1)  # asked for its version or its usage
    # What the file that -readpass names holds, read as osslsigncode reads it.
    with open(argv[argv.index("-readpass") + 1], "rb") as source:
        passphrase = source.read().decode()
    record = {{"argv": argv, "passphrase": passphrase,
               "stdin_is_pipe": stat.S_ISFIFO(os.fstat(0).st_mode),
               "own_session": os.getsid(0) == os.getpid()}}
    try:
        os.close(os.open("/dev/tty", os.O_RDONLY))
        record["terminal"] = True
    except OSError:
        record["terminal"] = False
    with open({record!r}, "w") as out:
        json.dump(record, out)
    sys.exit(1)
    """)


class PassphraseHandOverTest(SignTestCase):
    def test_passphrase_reaches_osslsigncode_through_a_pipe(self):
        fake_bin = os.path.join(self.dir, "bin")
        os.mkdir(fake_bin)
        record_path = self.path("record.json")
        fake = os.path.join(fake_bin, "osslsigncode")
        with open(fake, "w") as out:
            out.write(RECORDER.format(python=sys.executable, record=record_path))
        os.chmod(fake, 0o755)
        env_base = dict(without_passphrase_environment(),
                        PATH=fake_bin + os.pathsep + os.environ["PATH"])
        cases = [
            # The one line, without its line end, as from the environment.
            ("pass file", ["--sign-pass-file", KEYS["pass.txt"]], env_base, PASSPHRASE),
            ("environment", [], dict(env_base, **{ENVIRONMENT: PASSPHRASE}), PASSPHRASE),
            ("pass file before environment", ["--sign-pass-file", KEYS["wrong.txt"]],
             dict(env_base, **{ENVIRONMENT: PASSPHRASE}), WRONG_PASSPHRASE),
        ]
        cabinet = self.setup_cabinet("setup.cab")
        for description, options, env, expected_stdin in cases:
            with self.subTest(description):
                result = self.pack("--archive", self.archive(), "--setup-cab", cabinet,
                                   "--sign-cert", KEYS["cert.pem"], "--sign-key",
                                   KEYS["encrypted.pem"], "--timestamp-url",
                                   "http://tsa.invalid/", *options, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertLeftNothing(self.path("out.exe"))
                with open(record_path) as source:
                    record = json.load(source)
                argv = record["argv"]
                self.assertEqual(record["passphrase"], expected_stdin)
                self.assertTrue(record["stdin_is_pipe"])
                self.assertFalse(any(PASSPHRASE in a or WRONG_PASSPHRASE in a for a in argv),
                                 argv)
                # osslsigncode 2.5 reads "-readpass -" as a file named "-".
                self.assertEqual(argv[argv.index("-readpass") + 1], "/dev/stdin")
                self.assertEqual(argv[argv.index("-h") + 1], "sha256")
                # The servers are asked through a relay of the tool's own.
                self.assertRegex(argv[argv.index("-ts") + 1], r"^http://127\.0\.0\.1:\d+/\w+$")
                self.assertTrue(record["own_session"])
                self.assertFalse(record["terminal"])


# Stands in for osslsigncode: lifts the address-space limit that the test
# sets on sign (a soft limit, which a child may raise again) and runs the
# real one, so that only sign's own memory is held to it.
UNLIMITED_SIGNER = textwrap.dedent("""\
    #!{python}
    import os, resource, sys
    real = {real!r}
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    os.execv(real, [real] + sys.argv[1:])
    """)
LARGE_PAYLOAD = 300 * 2**20
SIGN_MEMORY_LIMIT = 200 * 2**20


def file_digest(path):
    with open(path, "rb") as source:
        return hashlib.file_digest(source, "sha256").hexdigest()


class MemoryLimitTest(SignTestCase):
    def test_signs_an_installer_larger_than_its_memory_limit(self):
        """sign reads the installer through a window and copies it by the
        kernel, so an installer larger than all the memory sign may use is
        checked, copied, signed and verified; inspect checks its signature
        within that memory too."""
        archive = tooltest.write_seven_zip(self.path("large.7z"), LARGE_PAYLOAD)
        result = self.pack("--archive", archive, "--setup-cab", self.setup_cabinet("setup.cab"),
                           "--quiet", output="large.exe")
        self.assertEqual(result.returncode, 0, result.stderr)
        unsigned, signed = self.path("large.exe"), self.path("signed.exe")
        self.assertGreater(os.path.getsize(unsigned), SIGN_MEMORY_LIMIT + 2**20)
        before = file_digest(unsigned)
        env = install_stand_in(self.dir, UNLIMITED_SIGNER.format(
            python=sys.executable, real=shutil.which("osslsigncode")))

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (SIGN_MEMORY_LIMIT, resource.RLIM_INFINITY))
        result = subprocess.run([sys.executable, SIGN, unsigned, "-o", signed,
                                 "--sign-cert", KEYS["cert.pem"], "--sign-key", KEYS["key.pem"]],
                                env=env, preexec_fn=limit, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertVerifies(signed)
        # inspect checks the signature within the same limit: no map of the file.
        inspected = subprocess.run([sys.executable, INSPECT, signed, "--json"], preexec_fn=limit,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(json.loads(inspected.stdout)["signature"]["status"], "valid",
                         inspected.stderr)
        self.assertIn(f"sha256: {file_digest(signed)}", result.stdout)
        self.assertEqual(file_digest(unsigned), before, "the input stays unsigned")
        self.assertEqual([name for name in os.listdir(self.dir) if name.startswith(".sign-")], [])


# Stands in for osslsigncode: says which it is, then, asked to sign, starts
# its output and never finishes, like a token that stopped answering.
HANGING_SIGNER = textwrap.dedent("""\
    #!{python}
    import sys, time
    if sys.argv[1:2] == ["--version"]:
        print("osslsigncode 2.9, using:")
        sys.exit(0)
    if sys.argv[1:2] == ["sign"]:
        with open(sys.argv[sys.argv.index("-out") + 1], "wb") as out:
            out.write(b"partial")
    if sys.argv[1:2] == ["sign"]:
        time.sleep(600)
    sys.exit(255)
    """)


class SignerDeadlineTest(SignTestCase):
    def test_a_signer_that_never_finishes_is_stopped_at_its_deadline(self):
        from tarvel_release.signing import authenticode as signing
        env = install_stand_in(self.dir, HANGING_SIGNER.format(python=sys.executable))
        saved_path, saved_deadline = os.environ["PATH"], signing.SIGNING_SECONDS
        os.environ["PATH"], signing.SIGNING_SECONDS = env["PATH"], 1.0
        try:
            destination = self.path("signed.exe")
            key = signing.SigningKey(KEYS["cert.pem"], KEYS["key.pem"])
            started = time.monotonic()
            with self.assertRaises(signing.SigningError) as raised:
                signing.sign_image(self.installer(), destination, key)
            self.assertLess(time.monotonic() - started, 10)
        finally:
            os.environ["PATH"], signing.SIGNING_SECONDS = saved_path, saved_deadline
        self.assertEqual(str(raised.exception),
                         "osslsigncode did not finish signing within 1 s (a token or a server "
                         "that stopped answering?); it was stopped")
        self.assertFalse(os.path.exists(destination))


if __name__ == "__main__":
    signer_under_test.main()
