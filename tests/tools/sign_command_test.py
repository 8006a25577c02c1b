#!/usr/bin/env python3
"""Signing through a signing command (--sign-command), and the signature
options of every key form: --digest, --description/--url, --nest and
--timestamp-only.

Commands that sign (openssl with RSA 3072 and ECDSA P-256, as DER and as r
and s, a SoftHSM2 token through pkcs11-tool) give installers that
osslsigncode verifies and inspect calls valid; commands that fail, print
nothing or garbage, sign with another key or another digest, never end, or
ignore SIGTERM each give one line naming the command and leave nothing at
OUT. With the same certificate, digest, description and SOURCE_DATE_EPOCH,
the installer signed through `openssl pkeyutl` is byte for byte the one
osslsigncode signs with the key file (2.9; for 2.5 the differences are
named below).
"""
import hashlib
import json
import os
import re
import shlex
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import signer_under_test
import tooltest
from signing_pki import TestCa, openssl
from timestamp_server import GOOD, SILENT, TimestampAuthority, TimestampServer
from tooltest import INSPECT, SIGN

from asn1crypto import cms
from tarvel_release.authenticode import new_signature, structures
from tarvel_release.pe.image import PeImage, DIRECTORY_SECURITY

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign_command_helper.py")
EPOCH = "1700000000"
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN = "Tarvel Command Token"
PIN = "40713"
# The DER DigestInfo header of a SHA-256 digest: PKCS#1 v1.5 signs it
# followed by the digest, which pkcs11-tool's RSA-PKCS mechanism takes as is.
SHA256_DIGEST_INFO = "\\060\\061\\060\\015\\006\\011\\140\\206\\110\\001\\145\\003\\004\\002" \
                     "\\001\\005\\000\\004\\040"
STOP_SECONDS = 10


def words(*parts):
    return shlex.join(parts)


def openssl_command(key):
    """openssl pkeyutl signing with key, the digest named by the tools."""
    return words("sh", "-c", 'exec openssl pkeyutl -sign -inkey "$0" '
                             '-pkeyopt "digest:$TARVEL_SIGN_DIGEST"', key)


def helper(*arguments):
    return words(sys.executable, HELPER, *arguments)


def osslsigncode_version():
    printed = subprocess.run(["osslsigncode", "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
    found = re.search(r"osslsigncode (\d+)\.(\d+)", printed)
    return (int(found.group(1)), int(found.group(2))) if found else (0, 0)


def signature_of(path):
    """The ContentInfo in the certificate table of the file at path."""
    with open(path, "rb") as source:
        data = source.read()
    pe = PeImage(data)
    table = pe.directories[DIRECTORY_SECURITY]
    length, = struct.unpack_from("<I", data, table.rva)
    return cms.ContentInfo.load(data[table.rva + 8:table.rva + length], strict=False)


def nested_signatures(signature):
    signer = signature["content"]["signer_infos"][0]
    for attribute in signer["unsigned_attrs"] if signer["unsigned_attrs"].native else []:
        if attribute["type"].native == structures.NESTED_SIGNATURE:
            return list(attribute["values"])
    return []


def stamped(signature):
    signer = signature["content"]["signer_infos"][0]
    attributes = signer["unsigned_attrs"].native or {}
    return any(attribute["type"] == structures.RFC3161_TIMESTAMP for attribute in attributes)


def stop_if_running(pid):
    """Kills the stubborn helper by its pid, if that pid is still it."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as source:
            if b"stubborn" in source.read():
                os.kill(pid, signal.SIGKILL)
    except (FileNotFoundError, ProcessLookupError):
        pass


def newest(signature):
    """The signature made last: the last nested one, else the primary."""
    return (nested_signatures(signature) or [signature])[-1]


def signed_parts(signature):
    """All of a signature that its signer signed, and the signature."""
    content = signature["content"]
    signer = content["signer_infos"][0]
    return (content["encap_content_info"].dump(), content["certificates"].dump(),
            signer["signed_attrs"].dump(), signer["signature"].native)


def program_name_form(signature):
    for attribute in signature["content"]["signer_infos"][0]["signed_attrs"]:
        if attribute["type"].native == "spc_sp_opus_info":
            return attribute["values"][0]["program_name"].name
    return None


def opus_info(signature):
    for attribute in signature["content"]["signer_infos"][0]["signed_attrs"]:
        if attribute["type"].native == "spc_sp_opus_info":
            info = attribute["values"][0]
            return (info["program_name"].native, info["more_info"].native)
    return None


class SignCommandTest(tooltest.ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="sign-command-test-")
        cls.ca = TestCa(os.path.join(cls.keys, "ca"))
        cls.rsa_key, cls.rsa_chain = cls.issued("Tarvel RSA Signer", "RSA",
                                                "rsa_keygen_bits:3072")
        cls.other_key, _ = cls.issued("Tarvel Other Signer", "RSA", "rsa_keygen_bits:3072")
        cls.ec_key, cls.ec_chain = cls.issued("Tarvel EC Signer", "EC",
                                              "ec_paramgen_curve:P-256")
        cls.token_env, cls.token_chain = cls.token()
        cls.authority = TimestampAuthority(os.path.join(cls.keys, "tsa"))
        cls.version = osslsigncode_version()

    @classmethod
    def issued(cls, name, algorithm, option):
        """A key made by openssl and its chain from the test CA."""
        key = os.path.join(cls.keys, name.replace(" ", "-") + ".key")
        public = key + ".pub"
        openssl("genpkey", "-algorithm", algorithm, "-pkeyopt", option, "-out", key)
        openssl("pkey", "-in", key, "-pubout", "-out", public)
        _, _, chain = cls.ca.issue(name, public_key=public)
        return key, chain

    @classmethod
    def token(cls):
        """A SoftHSM2 token holding an RSA key that never leaves it, and the
        chain of a certificate for that key."""
        env = tooltest.softhsm_environment(cls.keys)
        quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--pin",
                        PIN, "--so-pin", "271828"], **quiet)
        tool = ["pkcs11-tool", "--module", MODULE, "--token-label", TOKEN, "--login",
                "--pin", PIN]
        subprocess.run(tool + ["--keypairgen", "--key-type", "rsa:2048", "--label", "signer",
                               "--id", "01", "--sensitive"], **quiet)
        public_der = os.path.join(cls.keys, "token.pub.der")
        public = os.path.join(cls.keys, "token.pub")
        subprocess.run(tool + ["--read-object", "--type", "pubkey", "--id", "01", "-o",
                               public_der], **quiet)
        openssl("pkey", "-pubin", "-inform", "DER", "-in", public_der, "-out", public)
        _, _, chain = cls.ca.issue("Tarvel Token Signer", public_key=public)
        return env, chain

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def token_command(self):
        return words("sh", "-c", f'{{ printf "{SHA256_DIGEST_INFO}"; cat; }} | '
                                 f'pkcs11-tool --module {MODULE} --token-label "{TOKEN}" '
                                 f'--login --pin {PIN} --sign --id 01 --mechanism RSA-PKCS '
                                 '2>/dev/null')

    def sign(self, *options, source=None, output="out.exe", env=None):
        return self.run_tool(SIGN, source or self.unsigned_installer(), "-o", self.path(output),
                             *options, env=env)

    def signed(self, *options, source=None, output="out.exe", env=None):
        result = self.sign(*options, source=source, output=output, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path(output)

    def osslsigncode_verify(self, path, *anchors):
        """What osslsigncode verify prints for path, which must verify with
        the test CA (and the given anchors) trusted."""
        command = ["osslsigncode", "verify", "-in", path, "-CAfile", self.ca.certificate]
        for anchor in anchors:
            command += ["-TSA-CAfile", anchor]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn("verification: failed", result.stdout)
        return result.stdout

    def inspected(self, path):
        result = self.run_tool(INSPECT, path, "--json", "--ca-file", self.ca.certificate,
                               "--tsa-ca-file", self.authority.root)
        signature = json.loads(result.stdout)["signature"]
        self.assertEqual((result.returncode, signature["status"]), (0, "valid"), signature)
        return signature

    def test_commands_that_sign(self):
        cases = [
            ("openssl, RSA 3072", openssl_command(self.rsa_key), self.rsa_chain, [], None),
            ("openssl, RSA 3072, SHA-512", openssl_command(self.rsa_key), self.rsa_chain,
             ["--digest", "sha512"], None),
            ("openssl, ECDSA P-256, DER", openssl_command(self.ec_key), self.ec_chain, [],
             None),
            ("ECDSA P-256 as r and s", helper("raw", self.ec_key), self.ec_chain,
             ["--digest", "sha384"], None),
            ("a SoftHSM2 token through pkcs11-tool", self.token_command(), self.token_chain,
             [], self.token_env),
        ]
        subjects = {self.rsa_chain: "/CN=Tarvel RSA Signer",
                    self.ec_chain: "/CN=Tarvel EC Signer",
                    self.token_chain: "/CN=Tarvel Token Signer"}
        for description, command, chain, options, env in cases:
            with self.subTest(description):
                path = self.signed("--sign-cert", chain, "--sign-command", command, *options,
                                   env=env)
                digest = options[1] if options else "sha256"
                printed = self.osslsigncode_verify(path)
                self.assertIn(f"Message digest algorithm  : {digest.upper()}", printed)
                self.assertEqual(self.inspected(path)["subject"], subjects[chain])
                os.unlink(path)

    def test_pack_signs_through_a_command(self):
        result = self.pack("--archive", self.archive(), "--setup-cab", self.setup_cabinet(),
                           "--sign-cert", self.rsa_chain,
                           "--sign-command", openssl_command(self.rsa_key))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.osslsigncode_verify(self.path("out.exe"))

    def test_the_command_gets_the_digest_of_the_signed_attributes(self):
        record = self.path("record.json")
        cases = [("sha256", self.rsa_key, self.rsa_chain, "rsa"),
                 ("sha384", self.rsa_key, self.rsa_chain, "rsa"),
                 ("sha512", self.ec_key, self.ec_chain, "ec")]
        for digest, key, chain, kind in cases:
            with self.subTest(digest=digest, kind=kind):
                path = self.signed("--sign-cert", chain, "--digest", digest,
                                   "--sign-command", helper("record", record, key))
                with open(record) as source:
                    seen = json.load(source)
                signer = signature_of(path)["content"]["signer_infos"][0]
                signed = hashlib.new(digest, signer["signed_attrs"].untag().dump()).digest()
                self.assertEqual(bytes.fromhex(seen["digest"]), signed)
                self.assertEqual(seen["environment"], {"TARVEL_SIGN_DIGEST": digest,
                                                       "TARVEL_SIGN_KEY_TYPE": kind})
                os.unlink(path)

    def test_faulty_commands_are_named_and_leave_nothing(self):
        rsa = ["--sign-cert", self.rsa_chain]
        cases = [
            ("exits 1, saying why on stderr",
             words("sh", "-c", "cat >/dev/null; echo 'no such key' >&2; exit 1"), rsa,
             "sh failed with exit status 1"),
            ("prints nothing", words("sh", "-c", "cat >/dev/null"), rsa,
             "sh printed nothing on its standard output"),
            ("prints garbage", words("sh", "-c", "cat >/dev/null; echo garbage"), rsa,
             "sh printed 8 bytes, not a 384-byte RSA signature"),
            ("prints garbage of the right size",
             words("sh", "-c", "cat >/dev/null; head -c 384 /dev/urandom"), rsa,
             "sh its signature does not verify with the certificate's key"),
            ("prints without end", words("sh", "-c", "cat >/dev/null; exec yes"), rsa,
             "sh printed more than 64 KiB on its standard output"),
            ("prints ECDSA garbage", words("sh", "-c", "cat >/dev/null; echo garbage"),
             ["--sign-cert", self.ec_chain],
             "printed 8 bytes, neither a DER ECDSA signature nor r and s of 32 bytes each"),
            ("signs with another key", openssl_command(self.other_key), rsa,
             "does not verify with the certificate's key"),
            ("signs the wrong digest",
             words("openssl", "dgst", "-sha256", "-sign", self.rsa_key), rsa,
             "openssl its signature does not verify"),
            ("never ends", words("sleep", "600"), rsa + ["--sign-command-timeout", "1"],
             "sleep did not finish within 1 s; it was stopped"),
            ("is not there", words(self.path("no-such-signer")), rsa,
             "cannot start"),
        ]
        before = self.read("unsigned.exe") if os.path.exists(self.path("unsigned.exe")) \
            else None
        for description, command, options, reason in cases:
            with self.subTest(description):
                started = time.monotonic()
                result = self.sign(*options, "--sign-command", command)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertLess(time.monotonic() - started, STOP_SECONDS)
                line = result.stderr.splitlines()[-1]
                self.assertTrue(line.startswith("sign: the signing command "), line)
                if "stderr" in description:
                    self.assertEqual(result.stderr.splitlines()[0], "no such key")
                self.assertIn(reason, line)
                self.assertFalse(os.path.exists(self.path("out.exe")))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".sign-")],
                                 [])
                before = before or self.read("unsigned.exe")
                self.assertEqual(self.read("unsigned.exe"), before)

    def test_a_certificate_file_it_cannot_sign_with_is_named(self):
        ed25519_key = self.path("ed25519.key")
        ed25519 = self.path("ed25519.pem")
        openssl("req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", ed25519_key,
                "-out", ed25519, "-days", "30", "-subj", "/CN=Tarvel Edwards Signer")
        cases = [
            ("an Ed25519 certificate", ed25519,
             f"the certificate {ed25519}: its key is neither RSA nor ECDSA"),
            ("no certificate in it", self.file("key-only.pem", self.read_key()),
             "holds no certificate"),
            ("a damaged certificate", self.file("damaged.der", b"\x30\x82\x01\x00garbage"),
             "does not parse"),
            ("no such file", self.path("absent.pem"), "No such file or directory"),
        ]
        for description, certificate, reason in cases:
            with self.subTest(description):
                result = self.sign("--sign-cert", certificate, "--sign-command",
                                   openssl_command(self.rsa_key))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(self.path("out.exe")))

    def read_key(self):
        with open(self.rsa_key, "rb") as source:
            return source.read()

    def test_a_command_that_ignores_sigterm_is_stopped_with_the_tool(self):
        pid_file = self.path("command.pid")
        tool = subprocess.Popen([sys.executable, SIGN, self.unsigned_installer(), "-o",
                                 self.path("out.exe"), "--sign-cert", self.rsa_chain,
                                 "--sign-command", helper("stubborn", pid_file)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + STOP_SECONDS
        while not (os.path.exists(pid_file) and self.read(pid_file)):
            self.assertLess(time.monotonic(), deadline, "the command never started")
            time.sleep(0.05)
        command = int(self.read(pid_file))
        # Whatever the outcome, neither outlives the test.
        self.addCleanup(stop_if_running, command)
        self.addCleanup(tool.kill)
        tool.send_signal(signal.SIGTERM)
        _, errors = tool.communicate(timeout=STOP_SECONDS)
        self.assertEqual(tool.returncode, -signal.SIGTERM, errors)
        self.assertIn("stopped by SIGTERM", errors)
        while os.path.exists(f"/proc/{command}") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(f"/proc/{command}"), "the command outlived the tool")
        self.assertFalse(os.path.exists(self.path("out.exe")))
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".sign-")], [])

    def differences(self, theirs, ours):
        """What tells apart the newest signatures of two files signed from
        the same image, named."""
        named = []
        a, b = (newest(signature_of(path))["content"] for path in (theirs, ours))
        flags = [s["encap_content_info"]["content"]["data"]["value"]["flags"].native
                 for s in (a, b)]
        if flags[0] != flags[1]:
            named.append("image flags")
        certificates = [[c.dump() for c in s["certificates"]] for s in (a, b)]
        if certificates[0] != certificates[1]:
            self.assertEqual(sorted(certificates[0]), sorted(certificates[1]))
            named.append("certificate order")
        kinds = [[attribute["type"].native for attribute in s["signer_infos"][0]["signed_attrs"]]
                 for s in (a, b)]
        if kinds[0] != kinds[1]:
            self.assertEqual(set(kinds[1]) - set(kinds[0]), {new_signature.SEQUENCE_NUMBER})
            named.append("sequence number")
        return named

    def test_the_same_bytes_as_osslsigncode_with_the_key_file(self):
        env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
        key_file = ["--sign-cert", self.rsa_chain, "--sign-key", self.rsa_key]
        command = ["--sign-cert", self.rsa_chain, "--sign-command",
                   openssl_command(self.rsa_key)]
        cases = [("SHA-256", []),
                 ("SHA-384 with description and URL",
                  ["--digest", "sha384", "--description", "Tarvel Setup",
                   "--url", "https://tarvel.example/setup"]),
                 ("SHA-512, nested in a SHA-256 signature", ["--digest", "sha512", "--nest"])]
        # osslsigncode 2.5 writes the image flags empty (2.9 and the tools:
        # include resources), its certificates in the reverse of the file's
        # order (2.9 and the tools: DER order), and no sequence number in a
        # nested signature; the rest is the same.
        expected = [] if self.version >= (2, 9) else ["image flags", "certificate order"]
        for description, options in cases:
            with self.subTest(description):
                source = None
                if "--nest" in options:
                    source = self.signed(*key_file, output="first.exe", env=env)
                theirs = self.signed(*key_file, *options, source=source, output="theirs.exe",
                                     env=env)
                ours = self.signed(*command, *options, source=source, output="ours.exe",
                                   env=env)
                self.osslsigncode_verify(theirs)
                self.osslsigncode_verify(ours)
                named = self.differences(theirs, ours)
                if "--nest" in options and self.version < (2, 9):
                    self.assertEqual(named, expected + ["sequence number"])
                else:
                    self.assertEqual(named, expected)
                if not named:
                    self.assertEqual(self.read("theirs.exe"), self.read("ours.exe"))

    def test_a_signature_the_installer_carries_is_replaced(self):
        env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH)
        command = ["--sign-cert", self.rsa_chain, "--sign-command",
                   openssl_command(self.rsa_key)]
        signed = self.signed("--sign-cert", self.ec_chain, "--sign-key", self.ec_key,
                             output="signed.exe")
        fresh = self.signed(*command, output="fresh.exe", env=env)
        replaced = self.signed(*command, source=signed, output="replaced.exe", env=env)
        self.assertEqual(nested_signatures(signature_of(replaced)), [])
        self.assertEqual(self.read("replaced.exe"), self.read("fresh.exe"), fresh)

    def test_nest_keeps_the_first_signature(self):
        first_forms = [("key file", ["--sign-cert", self.rsa_chain, "--sign-key",
                                     self.rsa_key]),
                       ("command", ["--sign-cert", self.rsa_chain, "--sign-command",
                                    openssl_command(self.rsa_key)])]
        nested_forms = [("key file", ["--sign-cert", self.ec_chain, "--sign-key",
                                      self.ec_key]),
                        ("command", ["--sign-cert", self.ec_chain, "--sign-command",
                                     openssl_command(self.ec_key)])]
        for first_name, first in first_forms:
            for nested_name, nested in nested_forms:
                with self.subTest(first=first_name, nested=nested_name):
                    signed = self.signed(*first, output="first.exe")
                    both = self.signed(*nested, "--digest", "sha384", "--nest", source=signed,
                                       output="both.exe")
                    printed = self.osslsigncode_verify(both)
                    self.assertIn("Signature Index: 1", printed)
                    self.assertIn("Message digest algorithm  : SHA384", printed)
                    self.assertIn("Number of verified signatures: 2", printed)
                    primary = signature_of(both)
                    self.assertEqual(signed_parts(primary), signed_parts(signature_of(signed)))
                    self.assertEqual(len(nested_signatures(primary)), 1)
                    self.assertEqual(self.inspected(both)["subject"], "/CN=Tarvel RSA Signer")

    def test_description_and_url_are_what_windows_shows(self):
        forms = [("key file", ["--sign-cert", self.rsa_chain, "--sign-key", self.rsa_key]),
                 ("command", ["--sign-cert", self.rsa_chain, "--sign-command",
                              openssl_command(self.rsa_key)])]
        for name, form in forms:
            with self.subTest(name):
                path = self.signed(*form, "--description", "Tarvel Setup 2.1", "--url",
                                   "https://tarvel.example/setup")
                self.assertEqual(opus_info(signature_of(path)),
                                 ("Tarvel Setup 2.1", "https://tarvel.example/setup"))
                printed = self.osslsigncode_verify(path)
                if self.version >= (2, 9):
                    self.assertIn("Text description: Tarvel Setup 2.1", printed)
                    self.assertIn("URL description: https://tarvel.example/setup", printed)
                os.unlink(path)
        # Beyond ASCII, the name is written as Unicode, which Windows shows
        # as it was given.
        path = self.signed(*forms[1][1], "--description", "Tärvel Setup")
        self.assertEqual(opus_info(signature_of(path)), ("Tärvel Setup", None))
        self.assertEqual(program_name_form(signature_of(path)), "unicode")
        self.osslsigncode_verify(path)

    def test_timestamps_for_the_command_form_and_afterwards(self):
        command = ["--sign-cert", self.rsa_chain, "--sign-command",
                   openssl_command(self.rsa_key)]
        with TimestampServer(self.authority, GOOD) as good:
            stamped_now = self.signed(*command, "--timestamp-url", good, output="stamped.exe")
            first = self.signed(*command, output="first.exe")
            nested = self.signed("--sign-cert", self.ec_chain, "--sign-key", self.ec_key,
                                 "--nest", source=first, output="nested.exe")
            later = self.signed("--timestamp-only", "--timestamp-url", good, source=nested,
                                output="later.exe")
            again = self.sign("--timestamp-only", "--timestamp-url", good, source=later,
                              output="again.exe")
        for path in (stamped_now, later):
            self.osslsigncode_verify(path, self.authority.root)
            stamp = self.inspected(path)["timestamp"]
            self.assertEqual(stamp["signer"], self.authority.subject)
        primary = signature_of(later)
        self.assertTrue(stamped(primary))
        self.assertTrue(all(stamped(each) for each in nested_signatures(primary)))
        self.assertEqual(len(nested_signatures(primary)), 1)
        self.assertEqual((again.returncode, again.stderr.splitlines()[-1]),
                         (1, "sign: every signature of the installer is time-stamped already"))
        self.assertFalse(os.path.exists(self.path("again.exe")))

    def test_a_time_stamp_no_server_gives_leaves_nothing(self):
        signed = self.signed("--sign-cert", self.rsa_chain, "--sign-key", self.rsa_key,
                             output="signed.exe")
        before = self.read("signed.exe")
        cases = [("command form", ["--sign-cert", self.rsa_chain, "--sign-command",
                                   openssl_command(self.rsa_key)], self.unsigned_installer()),
                 ("--timestamp-only", ["--timestamp-only"], signed)]
        for description, options, source in cases:
            with self.subTest(description):
                with TimestampServer(self.authority, SILENT) as silent:
                    result = self.sign(*options, "--timestamp-url", silent,
                                       "--timestamp-timeout", "1", source=source)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.splitlines()[-1],
                                 f"sign: no time-stamping server gave a time-stamp ({silent}: "
                                 "no answer within 1 s, 2 tries)")
                self.assertFalse(os.path.exists(self.path("out.exe")))
        self.assertEqual(self.read("signed.exe"), before)

    def test_options_that_do_not_fit_are_usage_errors(self):
        signed = self.signed("--sign-cert", self.rsa_chain, "--sign-key", self.rsa_key,
                             output="signed.exe")
        before = self.read("signed.exe")
        command = ["--sign-cert", self.rsa_chain, "--sign-command",
                   openssl_command(self.rsa_key)]
        url = ["--timestamp-url", "http://127.0.0.1:9/"]
        cases = [
            ("--nest on an unsigned installer", command + ["--nest"], None,
             "--nest adds to the signatures of a signed installer"),
            ("--timestamp-only on an unsigned installer", ["--timestamp-only"] + url, None,
             "--timestamp-only adds to the signatures of a signed installer"),
            ("--timestamp-only with a key", ["--timestamp-only", "--sign-key",
                                             self.rsa_key] + url, signed,
             "give it without --sign-key"),
            ("--timestamp-only with --nest", ["--timestamp-only", "--nest"] + url, signed,
             "give it without --nest"),
            ("--timestamp-only without a server", ["--timestamp-only"], signed,
             "--timestamp-only needs --timestamp-url URL"),
            ("--sign-command with --sign-key", command + ["--sign-key", self.rsa_key], None,
             "give it without --sign-key"),
            ("--sign-command without a certificate",
             ["--sign-command", openssl_command(self.rsa_key)], None,
             "--sign-command needs --sign-cert FILE"),
            ("an empty command", ["--sign-cert", self.rsa_chain, "--sign-command", " "], None,
             "--sign-command is empty"),
            ("an unbalanced quote", ["--sign-cert", self.rsa_chain, "--sign-command",
                                     "openssl 'pkeyutl"], None, "No closing quotation"),
            ("--description without a key", ["--description", "Setup"], None,
             "--description is for a signature"),
            ("--sign-command-timeout without a command",
             ["--sign-cert", self.rsa_chain, "--sign-key", self.rsa_key,
              "--sign-command-timeout", "5"], None,
             "--sign-command-timeout needs --sign-command"),
            ("a digest the tools do not sign with", command + ["--digest", "md5"], None,
             "invalid choice: 'md5'"),
        ]
        for description, options, source, reason in cases:
            with self.subTest(description):
                result = self.sign(*options, source=source)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr.splitlines()[-1])
                self.assertFalse(os.path.exists(self.path("out.exe")))
        self.assertEqual(self.read("signed.exe"), before)


if __name__ == "__main__":
    signer_under_test.main()
