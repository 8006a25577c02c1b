"""The Authenticode signature of an image: none, valid (with the signer's
subject), or broken.

"Valid" means the signature matches the image's bytes and its signer's
certificate: osslsigncode verifies it against the certificates the signature
carries itself, so a self-signed test certificate counts as valid. Whether
the signer chains to a root in this machine's CA list is reported beside it
(`trusted`); which roots a user's machine trusts is that machine's business.

An image may carry more than one signature: the others are nested inside the
first (an attribute of its signer), each with certificates of its own. Every
one is listed, each checked against the certificates of all of them.
"""
import os
import re
from dataclasses import dataclass, field
from typing import List, Optional

import children
import host_tools
import signer_tool
import temporaries
from pe_image import DIRECTORY_SECURITY, PeImage

STATUS_NONE = "none"
STATUS_VALID = "valid"
STATUS_BROKEN = "broken"
STATUS_UNCHECKED = "not checked"
# Offline: no time-stamp server is asked, and an osslsigncode that fetches
# the revocation lists a certificate names (2.5 never does) is told not to.
IGNORE_TIMESTAMP = "-ignore-timestamp"
NO_ONLINE_REVOCATION = ("-ignore-cdp", "-ignore-crl")
# The unauthenticated attribute that holds nested signatures.
NESTED_SIGNATURE_OID = "1.3.6.1.4.1.311.2.4.1"
ASN1_LINE = re.compile(r"^\s*(\d+):d=(\d+)\s.*?(prim|cons): (\S+)\s*:?(.*)$")
SIGNATURE_INDEX = re.compile(r"^Signature Index: (\d+)", re.MULTILINE)


@dataclass
class OneSignature:
    index: int
    nested: bool
    status: str
    subject: Optional[str] = None
    issuer: Optional[str] = None


@dataclass
class Signature:
    status: str
    subject: Optional[str] = None
    issuer: Optional[str] = None
    trusted: Optional[bool] = None
    detail: Optional[str] = None
    signatures: List[OneSignature] = field(default_factory=list)


def _run(*command):
    return children.run(command, text=True, errors="replace")


def _field(text, name):
    match = re.search(rf"^\s*{name}\s*:\s*(.+)$", text, re.MULTILINE)
    return match.group(1).strip() if match else None


def _failure_detail(text):
    lines = [line.strip() for line in text.splitlines()
             if re.search(r"MISMATCH|[Ff]ail|[Ee]rror", line)]
    return "; ".join(dict.fromkeys(lines)) or text.strip()[-400:]


def _nested_offsets(pkcs7):
    """The offsets, in the signature's DER, of every nested signature."""
    listed = _run("openssl", "asn1parse", "-in", pkcs7)
    offsets = []
    lines = [ASN1_LINE.match(line) for line in listed.stdout.splitlines()]
    lines = [(int(m.group(1)), int(m.group(2)), m.group(4), m.group(5).strip())
             for m in lines if m]
    for at, (_, depth, kind, value) in enumerate(lines):
        if kind != "OBJECT" or value != NESTED_SIGNATURE_OID:
            continue
        # The attribute's SET follows at the same depth; each ContentInfo in
        # it, one level down, is a signature.
        for offset, inner_depth, inner_kind, _ in lines[at + 2:]:
            if inner_depth <= depth:
                break
            if inner_depth == depth + 1 and inner_kind == "SEQUENCE":
                offsets.append(offset)
    return offsets


def _all_certificates(pkcs7, scratch, out):
    """Writes the certificates of the signature and of every nested one to
    out; None, or the failure detail."""
    listed = _run("openssl", "pkcs7", "-print_certs", "-in", pkcs7, "-out", out)
    if listed.returncode != 0:
        return _failure_detail(listed.stdout)
    for number, offset in enumerate(_nested_offsets(pkcs7)):
        nested = os.path.join(scratch, f"nested-{number}.der")
        certificates = os.path.join(scratch, f"nested-{number}.pem")
        _run("openssl", "asn1parse", "-in", pkcs7, "-strparse", str(offset), "-noout",
             "-out", nested)
        if _run("openssl", "pkcs7", "-inform", "DER", "-print_certs", "-in", nested,
                "-out", certificates).returncode == 0:
            with open(certificates) as source, open(out, "a") as target:
                target.write(source.read())
    return None


def _each_signature(text):
    """One record per "Signature Index" block of osslsigncode's verify report."""
    starts = [match.start() for match in SIGNATURE_INDEX.finditer(text)] + [len(text)]
    found = []
    for number, (start, end) in enumerate(zip(starts, starts[1:])):
        block = text[start:end]
        ok = re.search(r"^Signature verification: ok", block, re.MULTILINE)
        found.append(OneSignature(number, number > 0, STATUS_VALID if ok else STATUS_BROKEN,
                                  _field(block, "Subject"), _field(block, "Issuer")))
    return found


def check_signature(path, image: bytes) -> Signature:
    if PeImage(image).directory(DIRECTORY_SECURITY).rva == 0:
        return Signature(STATUS_NONE)
    try:
        tool = signer_tool.find("to check the signature")
        host_tools.require("openssl", "to check the signature")
    except (host_tools.ToolMissing, signer_tool.SignerTooOld) as error:
        return Signature(STATUS_UNCHECKED, detail=str(error))
    signer = tool.path
    offline = [IGNORE_TIMESTAMP] + [option for option in NO_ONLINE_REVOCATION
                                    if tool.knows(option)]
    path = os.path.abspath(path)
    with temporaries.folder(prefix="inspect-signature-") as scratch:
        pkcs7 = os.path.join(scratch, "signature.pem")
        certificates = os.path.join(scratch, "certificates.pem")
        extracted = _run(signer, "extract-signature", "-pem", "-in", path, "-out", pkcs7)
        if extracted.returncode != 0:
            return Signature(STATUS_BROKEN, detail=_failure_detail(extracted.stdout))
        failure = _all_certificates(pkcs7, scratch, certificates)
        if failure is not None:
            return Signature(STATUS_BROKEN, detail=failure)
        verified = _run(signer, "verify", "-in", path, "-CAfile", certificates, *offline)
    subject = _field(verified.stdout, "Subject")
    issuer = _field(verified.stdout, "Issuer")
    signatures = _each_signature(verified.stdout)
    if verified.returncode != 0:
        return Signature(STATUS_BROKEN, subject, issuer, detail=_failure_detail(verified.stdout),
                         signatures=signatures)
    trusted = _run(signer, "verify", "-in", path, *offline).returncode == 0
    return Signature(STATUS_VALID, subject, issuer, trusted, signatures=signatures)
