"""The Authenticode signature of an image: none, valid (with the signer's
subject), or broken.

"Valid" means the signature matches the image's bytes and its signer's
certificate: osslsigncode verifies it against the certificates the signature
carries itself, so a self-signed test certificate counts as valid. Whether
the signer chains to a root in this machine's CA list is reported beside it
(`trusted`); which roots a user's machine trusts is that machine's business.
"""
import os
import re
import shutil
from dataclasses import dataclass
from typing import Optional

import children
import temporaries
from pe_image import DIRECTORY_SECURITY, PeImage

SIGNER = "osslsigncode"
STATUS_NONE = "none"
STATUS_VALID = "valid"
STATUS_BROKEN = "broken"
STATUS_UNCHECKED = "not checked"
# Offline: no revocation list is fetched and no time-stamp server is asked.
OFFLINE = ("-ignore-timestamp", "-ignore-cdp", "-ignore-crl")


@dataclass
class Signature:
    status: str
    subject: Optional[str] = None
    issuer: Optional[str] = None
    trusted: Optional[bool] = None
    detail: Optional[str] = None


def _run(*command):
    return children.run(command, text=True, errors="replace")


def _field(text, name):
    match = re.search(rf"^\s*{name}\s*:\s*(.+)$", text, re.MULTILINE)
    return match.group(1).strip() if match else None


def _failure_detail(text):
    lines = [line.strip() for line in text.splitlines()
             if re.search(r"MISMATCH|[Ff]ail|[Ee]rror", line)]
    return "; ".join(dict.fromkeys(lines)) or text.strip()[-400:]


def check_signature(path, image: bytes) -> Signature:
    if PeImage(image).directory(DIRECTORY_SECURITY).rva == 0:
        return Signature(STATUS_NONE)
    signer = shutil.which(SIGNER)
    if signer is None or shutil.which("openssl") is None:
        return Signature(STATUS_UNCHECKED, detail=f"{SIGNER} or openssl is not installed")
    path = os.path.abspath(path)
    with temporaries.folder(prefix="inspect-signature-") as scratch:
        pkcs7 = os.path.join(scratch, "signature.pem")
        certificates = os.path.join(scratch, "certificates.pem")
        extracted = _run(signer, "extract-signature", "-pem", "-in", path, "-out", pkcs7)
        if extracted.returncode != 0:
            return Signature(STATUS_BROKEN, detail=_failure_detail(extracted.stdout))
        listed = _run("openssl", "pkcs7", "-print_certs", "-in", pkcs7, "-out", certificates)
        if listed.returncode != 0:
            return Signature(STATUS_BROKEN, detail=_failure_detail(listed.stdout))
        verified = _run(signer, "verify", "-in", path, "-CAfile", certificates, *OFFLINE)
    subject = _field(verified.stdout, "Subject")
    issuer = _field(verified.stdout, "Issuer")
    if verified.returncode != 0:
        return Signature(STATUS_BROKEN, subject, issuer, detail=_failure_detail(verified.stdout))
    trusted = _run(signer, "verify", "-in", path, *OFFLINE).returncode == 0
    return Signature(STATUS_VALID, subject, issuer, trusted)
