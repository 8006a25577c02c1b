"""One CMS SignerInfo checked: its certificate found among those carried,
its signed attributes (content type and message digest) matching the
content, and its signature over those attributes' DER as a SET OF.
"""
from typing import Optional

from . import crypto

SET_OF_TAG = b"\x31"


def signer_certificate(signer_info, carried):
    """The certificate among carried that signer_info names, or None."""
    sid = signer_info["sid"]
    for certificate in carried:
        if sid.name == "issuer_and_serial_number":
            wanted = sid.chosen
            if (certificate.issuer == wanted["issuer"]
                    and certificate.serial_number == wanted["serial_number"].native):
                return certificate
        elif certificate.key_identifier == sid.chosen.native:
            return certificate
    return None


def carried_certificates(signed_data):
    """The certificates signed_data carries (none when it has no set)."""
    return [choice.chosen for choice in signed_data["certificates"] or []
            if choice.name == "certificate"]


def attribute_values(attributes, name):
    for attribute in attributes:
        if attribute["type"].native == name:
            return attribute["values"]
    return None


def digest_name(signer_info) -> str:
    return signer_info["digest_algorithm"]["algorithm"].native


def signer_problem(signer_info, certificate, content_type: str, content: bytes) -> Optional[str]:
    """None when signer_info's signed attributes state content_type (by
    asn1crypto's name) and the
    hash of content, and certificate's key verifies its signature over
    them; else the first thing that fails, in one line."""
    hash_name = digest_name(signer_info)
    if hash_name in crypto.REFUSED_DIGESTS:
        return f"its digest is {hash_name.upper()}, and Windows refuses MD5"
    attributes = signer_info["signed_attrs"]
    if not attributes:
        return "it has no signed attributes"
    stated_type = attribute_values(attributes, "content_type")
    if stated_type is None or [value.native for value in stated_type] != [content_type]:
        return "its content-type attribute is missing or names another content"
    stated_digest = attribute_values(attributes, "message_digest")
    if stated_digest is None or len(stated_digest) != 1:
        return "its message-digest attribute is missing"
    if hash_name not in crypto.HASHES:
        return f"its digest ({hash_name}) is not one code signing uses"
    if stated_digest[0].native != crypto.digest(hash_name, content):
        return "its message-digest attribute does not match what it signed"
    try:
        scheme = signer_info["signature_algorithm"].signature_algo
    except ValueError:
        return "its signature algorithm is not supported"
    # The signature covers the attributes as a SET OF, not under their [0] tag.
    signed = SET_OF_TAG + attributes.dump()[1:]
    return crypto.signature_problem(certificate.public_key, scheme, hash_name,
                                    signer_info["signature"].native, signed)
