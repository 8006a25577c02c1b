"""A signing command: a program of the user's (a signing service's client,
pkcs11-tool, openssl) that signs one digest with a key the tools never see.

The command line is split as a shell splits words, and run without a shell,
once, with the digest on its standard input (the raw bytes: 32, 48 or 64
for SHA-256, -384, -512) and TARVEL_SIGN_DIGEST (sha256, sha384, sha512) and
TARVEL_SIGN_KEY_TYPE (rsa, ec) in its environment. It writes the signature
on its standard output: for RSA the PKCS#1 v1.5 signature of the digest
(DigestInfo-wrapped, as `openssl pkeyutl -sign -pkeyopt digest:sha256`
makes from a raw digest), for ECDSA the DER signature or r and s as two
numbers of the curve's size. Its messages on stderr pass through.

It runs as every child of the tools does (children.py: a session of its
own, no terminal, stopped with the tool) within a deadline. What it gives
is checked with the certificate's public key before anything is written,
so a wrong key, a wrong digest or garbage is one line that names the
command and the reason.
"""
import os
import shlex
import subprocess
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

from ..authenticode.new_signature import EC, RSA
from ..cli import children

DIGEST_VARIABLE = "TARVEL_SIGN_DIGEST"
KEY_TYPE_VARIABLE = "TARVEL_SIGN_KEY_TYPE"
HASHES = {"sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
DER_SEQUENCE = 0x30
# A signature is a few hundred bytes (512 for RSA 4096); far more is none,
# and is not kept.
MAX_OUTPUT = 64 * 1024
READ_PIECE = 4096
# How long what the command left running may hold its output open after it
# ended.
DRAIN_SECONDS = 2.0


class SignCommandError(Exception):
    pass


def split(text):
    """The words of the command, or SignCommandError."""
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise SignCommandError(f"--sign-command {text!r}: {error}") from None
    if not words:
        raise SignCommandError("--sign-command is empty: give the command that signs a digest")
    return words


def key_type(public_key):
    """rsa or ec for the certificate's public key; SignCommandError otherwise."""
    if isinstance(public_key, rsa.RSAPublicKey):
        return RSA
    if isinstance(public_key, ec.EllipticCurvePublicKey):
        return EC
    raise SignCommandError("its key is neither RSA nor ECDSA, the two kinds a signing command "
                           "can sign with")


def _ecdsa_der(signature, public_key):
    """The DER form of an ECDSA signature given as DER or as r and s."""
    size = (public_key.curve.key_size + 7) // 8
    if signature[:1] == bytes([DER_SEQUENCE]):
        try:
            r, s = utils.decode_dss_signature(signature)
            if utils.encode_dss_signature(r, s) == signature:
                return signature
        except ValueError:
            pass
    if len(signature) == 2 * size:
        return utils.encode_dss_signature(int.from_bytes(signature[:size], "big"),
                                          int.from_bytes(signature[size:], "big"))
    raise SignCommandError(f"printed {len(signature)} bytes, neither a DER ECDSA signature "
                           f"nor r and s of {size} bytes each")


def checked_signature(signature, digest, algorithm, public_key):
    """The signature as a SignedData holds it (DER for ECDSA), once it
    verifies over digest with public_key; SignCommandError otherwise."""
    if not signature:
        raise SignCommandError("printed nothing on its standard output (the signature "
                               "goes there)")
    prehashed = utils.Prehashed(HASHES[algorithm]())
    if isinstance(public_key, rsa.RSAPublicKey):
        size = (public_key.key_size + 7) // 8
        if len(signature) != size:
            raise SignCommandError(f"printed {len(signature)} bytes, not a {size}-byte RSA "
                                   "signature")
        try:
            public_key.verify(signature, digest, padding.PKCS1v15(), prehashed)
        except InvalidSignature:
            raise SignCommandError(
                f"its signature does not verify with the certificate's key (another key, "
                f"or not PKCS#1 v1.5 over the {algorithm} digest on its input?)") from None
        return signature
    der = _ecdsa_der(signature, public_key)
    try:
        public_key.verify(der, digest, ec.ECDSA(prehashed))
    except InvalidSignature:
        raise SignCommandError(f"its signature does not verify with the certificate's key "
                               f"(another key, or not over the {algorithm} digest on its "
                               "input?)") from None
    return der


class _BoundedReader(threading.Thread):
    """Reads the command's standard output, at most MAX_OUTPUT bytes, then
    stops and closes it: a command that prints without end fails to write
    instead of filling the tool's memory."""

    def __init__(self, descriptor):
        super().__init__(daemon=True)
        self.descriptor, self.output, self.overflowed = descriptor, bytearray(), False

    def run(self):
        try:
            while not self.overflowed:
                piece = os.read(self.descriptor, READ_PIECE)
                if not piece:
                    break
                self.output += piece
                self.overflowed = len(self.output) > MAX_OUTPUT
        finally:
            os.close(self.descriptor)


def run(words, digest, algorithm, public_key, timeout):
    """The command's checked signature of digest; SignCommandError with
    the reason (the caller names the command)."""
    env = dict(os.environ, **{DIGEST_VARIABLE: algorithm,
                              KEY_TYPE_VARIABLE: key_type(public_key)})
    read_end, write_end = os.pipe()
    reader = _BoundedReader(read_end)
    reader.start()
    try:
        result = children.run(words, input=digest, timeout=timeout, env=env,
                              stdout=write_end, stderr=None)
    except subprocess.TimeoutExpired:
        raise SignCommandError(f"did not finish within {timeout:g} s; it was stopped") \
            from None
    except children.StartError as error:
        raise SignCommandError(str(error)) from None
    finally:
        os.close(write_end)
        reader.join(DRAIN_SECONDS)
    if reader.overflowed:
        raise SignCommandError(f"printed more than {MAX_OUTPUT // 1024} KiB on its standard "
                               "output, where only the signature goes")
    if result.returncode < 0:
        raise SignCommandError(f"was killed by signal {-result.returncode}")
    if result.returncode != 0:
        raise SignCommandError(f"failed with exit status {result.returncode}")
    return checked_signature(bytes(reader.output), digest, algorithm, public_key)


def shown(words):
    """How messages name the command: its program, never its arguments,
    which may hold a PIN or a token."""
    return shlex.quote(words[0])
