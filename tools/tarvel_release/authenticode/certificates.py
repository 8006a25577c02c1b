"""Certificates and revocation lists as a verifier needs them: read from
PEM or DER files, named as signing tools name them ('/CN=A/O=B'), and
whether one was signed by another.
"""
import hashlib
import re
from typing import List, Optional

from asn1crypto import crl as asn1_crl
from asn1crypto import pem, x509

from . import crypto

# The short names of the attributes a subject usually holds.
NAME_ABBREVIATIONS = {"common_name": "CN", "organization_name": "O",
                      "organizational_unit_name": "OU", "country_name": "C",
                      "state_or_province_name": "ST", "locality_name": "L",
                      "email_address": "emailAddress", "serial_number": "serialNumber",
                      "domain_component": "DC"}
CERTIFICATE_PEM = "CERTIFICATE"
CRL_PEM = ("X509 CRL", "CRL")
# A PEM block's type; anything else in a file (a key, text) is skipped.
PEM_BEGIN = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----")


class UnreadableFile(Exception):
    pass


def name_text(name: x509.Name) -> str:
    parts = []
    for rdn in name.chosen:
        for attribute in rdn:
            kind = attribute["type"].native
            value = attribute["value"].native
            parts.append(f"/{NAME_ABBREVIATIONS.get(kind, kind)}={value}")
    return "".join(parts)


def fingerprint(certificate: x509.Certificate) -> str:
    return hashlib.sha256(certificate.dump()).hexdigest()


def _blocks(data: bytes):
    """(PEM type or None for DER, DER bytes) of each object in data. A list,
    read whole: memory that runs out while the caller parses a block then
    meets no half-read generator, whose closing would print a traceback."""
    if not pem.detect(data):
        return [(None, data)]
    return [(kind, der) for kind, _, der in pem.unarmor(data, multiple=True)]


def read_certificates(data: bytes) -> List[x509.Certificate]:
    """The certificates in data (PEM blocks or one DER certificate); blocks
    of other types are left out. Raises ValueError for data that is neither."""
    found = []
    for kind, der in _blocks(data):
        if kind not in (None, CERTIFICATE_PEM):
            continue
        certificate = x509.Certificate.load(der, strict=True)
        # Parsing is lazy: touch what a verifier reads, so damage shows here.
        certificate["tbs_certificate"]["subject"].native
        certificate.public_key.dump()
        found.append(certificate)
    return found


def read_crls(data: bytes) -> List[asn1_crl.CertificateList]:
    found = []
    for kind, der in _blocks(data):
        if kind is not None and kind not in CRL_PEM:
            continue
        revocation = asn1_crl.CertificateList.load(der, strict=True)
        revocation["tbs_cert_list"]["issuer"].native
        revocation["tbs_cert_list"]["next_update"].native
        found.append(revocation)
    return found


def read_file(path, reader, what):
    """The objects reader finds in the file at path; UnreadableFile naming
    the file when it holds none (or cannot be read)."""
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError as error:
        raise UnreadableFile(f"cannot read {what} {path}: {error.strerror}") from None
    try:
        found = reader(data)
    except (ValueError, TypeError, KeyError):
        found = []
    if not found:
        raise UnreadableFile(f"{what} {path} holds no {READER_NOUNS[reader]} (PEM or DER)")
    return found


READER_NOUNS = {read_certificates: "certificate", read_crls: "revocation list"}


def signed_by(certificate, issuer: x509.Certificate) -> Optional[str]:
    """None when certificate (or a CRL) carries a signature that issuer's
    key verifies; else why not."""
    algorithm = certificate["signature_algorithm"]
    try:
        scheme, hash_name = algorithm.signature_algo, algorithm.hash_algo
    except ValueError:
        return f"its signature algorithm ({algorithm['algorithm'].dotted}) is not supported"
    if hash_name in crypto.REFUSED_DIGESTS:
        return f"it is signed with {hash_name.upper()}, which Windows refuses"
    if isinstance(certificate, x509.Certificate):
        body, signature = certificate["tbs_certificate"], certificate["signature_value"]
    else:
        body, signature = certificate["tbs_cert_list"], certificate["signature"]
    return crypto.signature_problem(issuer.public_key, scheme, hash_name, signature.native,
                                    body.dump())


def is_ca(certificate: x509.Certificate) -> bool:
    constraints = certificate.basic_constraints_value
    return bool(constraints is not None and constraints["ca"].native)


def usages(certificate: x509.Certificate) -> Optional[List[str]]:
    """The extended key usages (asn1crypto's names or dotted OIDs), or None
    when the certificate has no such extension."""
    value = certificate.extended_key_usage_value
    return None if value is None else list(value.native)
