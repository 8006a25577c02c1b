#!/usr/bin/env python3
"""Signing with a key on a PKCS#11 token: a SoftHSM2 token made in the
test's own folder (SOFTHSM2_CONF), its key generated on it as sensitive and
never extractable, a certificate for it from a test CA and a self-signed one
stored on the token. The PIN travels as a passphrase does; a wrong PIN, a
missing module, token or object, and a PIN in the URI each give one line
that names it, with nothing left at OUT.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import signer_under_test
import tooltest
from signing_pki import TestCa, openssl
from timestamp_server import GOOD, SILENT, TimestampAuthority, TimestampServer
from tooltest import INSPECT, SIGN

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "40713"
WRONG_PIN = "99999"
TOKEN = "Tarvel Test Token"
KEY_URI = "pkcs11:token=Tarvel%20Test%20Token;object=release-signer;type=private"
CERT_URI = "pkcs11:token=Tarvel%20Test%20Token;object=release-signer;type=cert"
# The CA-issued certificate of the same key, stored on the token too.
ISSUED_CERT_URI = "pkcs11:token=Tarvel%20Test%20Token;object=release-issued;type=cert"
SELF_SIGNED_SUBJECT = "/CN=Tarvel Token Signer"
PIN_VARIABLE = "TARVEL_SIGN_PASSPHRASE"
# A PKCS#11 module that never answers: its first function waits for ever.
HANGING_MODULE = "#include <unistd.h>\nunsigned long C_GetFunctionList(void **list) " \
                 "{ for (;;) pause(); }\n"
# The token check run with a deadline of one second against such a module.
PROBE_WITH_A_SHORT_DEADLINE = """\
import sys
sys.path.insert(0, sys.argv[1])
from tarvel_release.signing import pkcs11_probe
pkcs11_probe.PROBE_SECONDS = 1.0
print(pkcs11_probe.check(sys.argv[2], "pkcs11:object=x", None, b"1234"))
"""


def quiet(*command, env=None):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   env=env)


class TokenTest(tooltest.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="token-test-")
        cls.env = tooltest.softhsm_environment(cls.keys)
        cls.env.pop(PIN_VARIABLE, None)
        quiet("softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--pin", PIN,
              "--so-pin", "271828", env=cls.env)
        tool = ["pkcs11-tool", "--module", MODULE, "--token-label", TOKEN, "--login",
                "--pin", PIN]
        quiet(*tool, "--keypairgen", "--key-type", "rsa:2048", "--label", "release-signer",
              "--id", "01", "--sensitive", env=cls.env)
        listed = subprocess.run(tool + ["--list-objects", "--type", "privkey"], env=cls.env,
                                stdout=subprocess.PIPE, text=True, check=True).stdout
        assert "never extractable" in listed, listed
        public_der = os.path.join(cls.keys, "public.der")
        public = os.path.join(cls.keys, "public.pem")
        quiet(*tool, "--read-object", "--type", "pubkey", "--id", "01", "-o", public_der,
              env=cls.env)
        openssl("pkey", "-pubin", "-inform", "DER", "-in", public_der, "-out", public)
        cls.root = TestCa(os.path.join(cls.keys, "ca"))
        cls.ca = cls.root.intermediate("Tarvel Token Issuing CA")
        issued, _, cls.chain = cls.ca.issue("Tarvel Token Issued Signer", public_key=public)
        issued_der = os.path.join(cls.keys, "issued.der")
        openssl("x509", "-in", issued, "-outform", "DER", "-out", issued_der)
        quiet(*tool, "--write-object", issued_der, "--type", "cert", "--id", "02", "--label",
              "release-issued", env=cls.env)
        # A self-signed certificate made with the token's key, stored beside it.
        self_signed = os.path.join(cls.keys, "self-signed.pem")
        subprocess.run(["openssl", "req", "-new", "-x509", "-engine", "pkcs11", "-keyform",
                        "engine", "-key", f"{KEY_URI};pin-value={PIN}", "-subj",
                        SELF_SIGNED_SUBJECT, "-days", "30", "-addext",
                        "extendedKeyUsage=codeSigning", "-out", self_signed],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=cls.env)
        der = os.path.join(cls.keys, "self-signed.der")
        openssl("x509", "-in", self_signed, "-outform", "DER", "-out", der)
        quiet(*tool, "--write-object", der, "--type", "cert", "--id", "01", "--label",
              "release-signer", env=cls.env)
        cls.pin_file = os.path.join(cls.keys, "pin.txt")
        cls.wrong_pin_file = os.path.join(cls.keys, "wrong-pin.txt")
        for path, pin in ((cls.pin_file, PIN), (cls.wrong_pin_file, WRONG_PIN)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
                out.write(pin + "\n")
        cls.authority = TimestampAuthority(os.path.join(cls.keys, "tsa"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def installer(self):
        if not os.path.exists(self.path("unsigned.exe")):
            result = self.pack("--archive", self.archive(), "--setup-cab",
                               self.setup_cabinet(), output="unsigned.exe")
            self.assertEqual(result.returncode, 0, result.stderr)
        return self.path("unsigned.exe")

    def sign(self, *options, env=None):
        return self.run_tool(SIGN, self.installer(), "-o", self.path("out.exe"), *options,
                             env=env or self.env)

    def test_signs_with_the_key_on_the_token(self):
        """A token's key signs with its certificate from a file (with the
        intermediate, as the CA delivered it) or from the token by URI (the
        intermediate then from --sign-extra-certs); both chain to the root,
        for inspect and for osslsigncode alike. A self-signed certificate
        on the token verifies but chains to nothing."""
        with_module = ["--sign-pkcs11-module", MODULE, "--sign-key", KEY_URI]
        issued = "/CN=Tarvel Token Issued Signer"
        cases = [
            ("certificate and intermediate from a file, PIN from a file",
             with_module + ["--sign-cert", self.chain, "--sign-pass-file", self.pin_file],
             None, issued, True),
            ("certificate on the token by URI, intermediate from --sign-extra-certs",
             with_module + ["--sign-cert", ISSUED_CERT_URI, "--sign-extra-certs",
                            self.ca.certificate, "--sign-pass-file", self.pin_file],
             None, issued, True),
            ("certificate on the token by URI alone: no path to the root",
             with_module + ["--sign-cert", ISSUED_CERT_URI, "--sign-pass-file", self.pin_file],
             None, issued, False),
            ("self-signed certificate on the token, PIN in the environment",
             with_module + ["--sign-cert", CERT_URI], {PIN_VARIABLE: PIN},
             SELF_SIGNED_SUBJECT, False),
            # Every token matches a URI that names none: the key is found by
            # its label on the one token there is.
            ("the key named by its object alone",
             ["--sign-pkcs11-module", MODULE, "--sign-key",
              "pkcs11:object=release-signer;type=private", "--sign-cert", self.chain,
              "--sign-pass-file", self.pin_file], None, issued, True),
        ]
        for description, options, extra, subject, trusted in cases:
            with self.subTest(description):
                result = self.sign(*options, env=dict(self.env, **(extra or {})))
                self.assertEqual(result.returncode, 0, result.stderr)
                inspected = self.run_tool(INSPECT, self.path("out.exe"), "--json",
                                          "--ca-file", self.root.certificate)
                signature = json.loads(inspected.stdout)["signature"]
                self.assertEqual((inspected.returncode, signature["status"],
                                  signature["subject"], signature["trusted"]),
                                 (0, "valid", subject, trusted), signature)
                verified = subprocess.run(["osslsigncode", "verify", "-in", self.path("out.exe"),
                                           "-CAfile", self.root.certificate],
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          text=True)
                self.assertEqual(verified.returncode == 0, trusted, verified.stdout)
                os.unlink(self.path("out.exe"))

    def test_token_key_time_stamped_through_a_silent_server_then_a_good_one(self):
        with TimestampServer(self.authority, SILENT) as silent, \
                TimestampServer(self.authority, GOOD) as good:
            result = self.sign("--sign-pkcs11-module", MODULE, "--sign-key", KEY_URI,
                               "--sign-cert", self.chain, "--sign-pass-file", self.pin_file,
                               "--timestamp-url", silent, "--timestamp-url", good,
                               "--timestamp-timeout", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        inspected = self.run_tool(INSPECT, self.path("out.exe"), "--json", "--ca-file",
                                  self.root.certificate, "--tsa-ca-file", self.authority.root)
        signature = json.loads(inspected.stdout)["signature"]
        self.assertEqual((inspected.returncode, signature["status"]), (0, "valid"), signature)
        self.assertTrue(signature["trusted"])
        self.assertEqual(signature["timestamp"]["signer"], self.authority.subject)

    def test_failures_name_what_is_wrong_and_leave_nothing(self):
        base = ["--sign-cert", self.chain, "--sign-pass-file", self.pin_file]
        absent_module = self.path("absent-module.so")
        cases = [
            ("wrong PIN", ["--sign-pkcs11-module", MODULE, "--sign-key", KEY_URI, "--sign-cert",
                           self.chain, "--sign-pass-file", self.wrong_pin_file],
             f"the PIN does not open the token: {KEY_URI}; check the PIN in --sign-pass-file "
             "or TARVEL_SIGN_PASSPHRASE"),
            ("missing module", ["--sign-pkcs11-module", absent_module, "--sign-key", KEY_URI]
             + base, f"cannot read the PKCS#11 module {absent_module}: No such file or "
                     "directory"),
            ("not a PKCS#11 module", ["--sign-pkcs11-module", self.chain, "--sign-key",
                                      KEY_URI] + base,
             f"cannot load the PKCS#11 module {self.chain}"),
            ("missing token", ["--sign-pkcs11-module", MODULE, "--sign-key",
                               "pkcs11:token=No%20Such%20Token;object=release-signer"] + base,
             "no token that pkcs11:token=No%20Such%20Token;object=release-signer names is "
             f"present in {MODULE}"),
            ("missing key object", ["--sign-pkcs11-module", MODULE, "--sign-key",
                                    "pkcs11:token=Tarvel%20Test%20Token;object=absent"] + base,
             "the token holds no key that pkcs11:token=Tarvel%20Test%20Token;object=absent "
             "names"),
            ("missing certificate object", ["--sign-pkcs11-module", MODULE, "--sign-key",
                                            KEY_URI, "--sign-cert",
                                            "pkcs11:token=Tarvel%20Test%20Token;object=absent;"
                                            "type=cert", "--sign-pass-file", self.pin_file],
             "the token holds no certificate that pkcs11:token=Tarvel%20Test%20Token;"
             "object=absent;type=cert names"),
            ("PIN in the URI", ["--sign-pkcs11-module", MODULE, "--sign-key",
                                f"{KEY_URI};pin-value={PIN}"] + base,
             f"the key {KEY_URI};pin-value=<PIN>: it holds the PIN (pin-value=), which a "
             "command line shows to every user"),
            ("PIN in the URI's query", ["--sign-pkcs11-module", MODULE, "--sign-key",
                                        f"{KEY_URI}?pin-value={PIN}"] + base,
             "it holds the PIN (pin-value=)"),
            ("PIN in the URI, in upper case", ["--sign-pkcs11-module", MODULE, "--sign-key",
                                               f"{KEY_URI};PIN-VALUE={PIN}"] + base,
             f"the key {KEY_URI};PIN-VALUE=<PIN>: it holds the PIN (pin-value=)"),
            ("a file for the PIN in the URI", ["--sign-pkcs11-module", MODULE, "--sign-key",
                                               f"{KEY_URI}?pin-source=file:{self.pin_file}"]
             + base, "it names a file to read the PIN from (pin-source=), which the tools do "
                     "not read"),
            ("the public key named to sign with",
             ["--sign-pkcs11-module", MODULE, "--sign-key",
              "pkcs11:token=Tarvel%20Test%20Token;object=release-signer;type=public"] + base,
             "type=public names a public key, where a private key is wanted: use "
             "type=private or leave type= out"),
            ("the private key named as the certificate",
             ["--sign-pkcs11-module", MODULE, "--sign-key", KEY_URI, "--sign-cert", KEY_URI,
              "--sign-pass-file", self.pin_file],
             "the certificate pkcs11:token=Tarvel%20Test%20Token;object=release-signer;"
             "type=private: type=private names a private key, where a certificate is wanted"),
            ("no PIN", ["--sign-pkcs11-module", MODULE, "--sign-key", KEY_URI, "--sign-cert",
                        self.chain], "the token's PIN was not given"),
            ("token key without its module", ["--sign-key", KEY_URI] + base,
             "a pkcs11: key needs --sign-pkcs11-module LIB"),
        ]
        for description, options, reason in cases:
            with self.subTest(description):
                result = self.sign(*options)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(reason, lines[0])
                self.assertNotIn(WRONG_PIN, result.stderr)
                self.assertNotIn(PIN, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.exe")))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".sign-")],
                                 [])

    def test_a_module_that_never_answers_is_stopped_at_the_deadline(self):
        source, module = self.path("hanging.c"), self.path("hanging.so")
        with open(source, "w") as out:
            out.write(HANGING_MODULE)
        quiet("cc", "-shared", "-fPIC", "-o", module, source)
        result = subprocess.run([sys.executable, "-c", PROBE_WITH_A_SHORT_DEADLINE,
                                 tooltest.TOOLS, module], stdout=subprocess.PIPE, text=True,
                                timeout=60)
        self.assertEqual(result.stdout, f"the PKCS#11 module {module} did not answer within "
                                        "1 s; it was stopped\n")


if __name__ == "__main__":
    signer_under_test.main()
