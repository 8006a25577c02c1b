"""The arithmetic of a signature: does this public key's signature over
these bytes verify, for the algorithms code signing uses (RSA PKCS #1 v1.5
and ECDSA, with SHA-1 or a SHA-2 hash; MD5 only to be refused by name).

Every answer is None (it verifies) or one line saying why not, in our words.
"""
import hashlib
from typing import Optional

from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

HASHES = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha224": hashes.SHA224,
          "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
# Windows refuses MD5 for code signing; SHA-1 it still takes, with a warning.
REFUSED_DIGESTS = ("md5",)
WEAK_DIGESTS = ("sha1",)


def digest(algorithm: str, data: bytes) -> bytes:
    return hashlib.new(algorithm, data).digest()


def signature_problem(public_key_info, scheme: str, hash_name: str, signature: bytes,
                      data: bytes) -> Optional[str]:
    """None when signature (made with scheme, 'rsassa_pkcs1v15' or 'ecdsa',
    over hash_name) verifies over data with the key of public_key_info (an
    asn1crypto PublicKeyInfo); else the reason."""
    if hash_name not in HASHES:
        return f"its hash ({hash_name}) is not one code signing uses"
    try:
        key = serialization.load_der_public_key(public_key_info.dump())
    except (ValueError, UnsupportedAlgorithm):
        return "the signer's public key cannot be read"
    chosen = HASHES[hash_name]()
    try:
        if scheme == "rsassa_pkcs1v15" and isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, data, padding.PKCS1v15(), chosen)
        elif scheme == "ecdsa" and isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, data, ec.ECDSA(chosen))
        else:
            return f"its algorithm ({scheme}) does not fit the signer's key or is not supported"
    except InvalidSignature:
        return "the signature does not verify with the signer's public key"
    except (ValueError, UnsupportedAlgorithm):
        return f"the signature cannot be checked with {hash_name}"
    return None
