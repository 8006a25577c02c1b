"""The Authenticode signature of an image, checked as Windows checks it:
with its time-stamp, offline.

Each signature gets one status:

  none         the image is not signed
  valid        the bytes match and the signer's certificate was valid when it
               signed: at the time-stamp's time when it has one (so it stays
               valid after the certificate expires), else now
  broken       the bytes do not match, or the signature or its chain is bad
  expired      the bytes match, but the certificate is not valid now and no
               time-stamp says it was when it signed
  revoked      the revocation list given (--crl-file) revokes the signer
  not checked  osslsigncode or openssl is missing or too old: nothing is known

"Valid" is checked against the certificates the signature carries itself, so
a self-signed test certificate counts. Whether the signer chains to a trust
anchor (--ca-file, else this machine's CA list) is reported beside it as
`trusted`. A time-stamp is checked against --tsa-ca-file, else this
machine's CA list; one that cannot be checked so is shown as not verified
and the signature is judged as if it had none.

An image may carry more than one signature: the others are nested inside the
first (an attribute of its signer), each with certificates of its own. Every
one is listed, each checked against the certificates of all of them.
"""
import calendar
import os
import re
import subprocess
import time
from dataclasses import dataclass, field
from typing import List, Optional

from ..cli import children
from ..cli import host_tools
from . import signer_tool
from ..cli import temporaries
from ..pe.image import DIRECTORY_SECURITY, PeImage

STATUS_NONE = "none"
STATUS_VALID = "valid"
STATUS_BROKEN = "broken"
STATUS_EXPIRED = "expired"
STATUS_REVOKED = "revoked"
STATUS_UNCHECKED = "not checked"
# The statuses a release may ship with.
GOOD_STATUSES = (STATUS_NONE, STATUS_VALID)
# Which status an image gets when its signatures differ: the worst.
SEVERITY = (STATUS_BROKEN, STATUS_REVOKED, STATUS_EXPIRED, STATUS_VALID)
IGNORE_TIMESTAMP = "-ignore-timestamp"
# An osslsigncode that fetches the revocation lists a certificate names
# (2.5 never does) is told not to: the check is offline. A --crl-file is
# still read.
NO_ONLINE_REVOCATION = ("-ignore-cdp", "-ignore-crl")
# The unauthenticated attributes that hold nested signatures and RFC 3161
# time-stamps.
NESTED_SIGNATURE_OID = "1.3.6.1.4.1.311.2.4.1"
TIMESTAMP_OIDS = ("1.3.6.1.4.1.311.3.3.1", "id-smime-aa-timeStampToken")
ASN1_LINE = re.compile(r"^\s*(\d+):d=(\d+)\s.*?(prim|cons): (\S+)\s*:?(.*)$")
SIGNATURE_INDEX = re.compile(r"^Signature Index: (\d+)", re.MULTILINE)
# 2.9 says "Timestamp time:", 2.5 "The signature is timestamped:".
TIMESTAMP_TIME = re.compile(r"^\s*(?:Timestamp time|The signature is timestamped):\s*(.+)$",
                            re.MULTILINE)
OPENSSL_TIME = "%b %d %H:%M:%S %Y GMT"
EXPIRY_WARNING_DAYS = 30
# What OpenSSL says, and what it means for the signer.
REASONS = (
    ("certificate revoked", "the signer's certificate is revoked by the revocation list"),
    ("certificate has expired", "the signer's certificate has expired and no time-stamp "
                                "shows it signed while valid"),
    ("certificate is not yet valid", "the signer's certificate is not valid yet"),
    ("Unsupported Signer's certificate purpose", "the signer's certificate is not for code "
                                                 "signing (its extended key usage lacks "
                                                 "codeSigning)"),
    ("unable to get local issuer certificate",
     "the issuer of the signer's certificate is not in the signature: the certificate file "
     "(--sign-cert) must hold the intermediate certificates as well as the signer's"),
)


@dataclass
class Trust:
    """What the user gives inspect to check against: trust anchors for the
    signer, for the time-stamping authority, and an offline revocation list."""
    ca_file: Optional[str] = None
    tsa_ca_file: Optional[str] = None
    crl_file: Optional[str] = None


@dataclass
class OneSignature:
    index: int
    nested: bool
    status: str
    subject: Optional[str] = None
    issuer: Optional[str] = None
    signing_time: Optional[str] = None
    timestamp: Optional[dict] = None
    not_before: Optional[str] = None
    not_after: Optional[str] = None
    digest: Optional[str] = None


@dataclass
class Signature:
    status: str
    subject: Optional[str] = None
    issuer: Optional[str] = None
    trusted: Optional[bool] = None
    anchors: Optional[str] = None   # what `trusted` was checked against
    detail: Optional[str] = None
    signing_time: Optional[str] = None
    timestamp: Optional[dict] = None
    not_before: Optional[str] = None
    not_after: Optional[str] = None
    digest: Optional[str] = None
    warnings: List[str] = field(default_factory=list)
    signatures: List[OneSignature] = field(default_factory=list)


# How long one osslsigncode or openssl run of the check may take; it hashes
# the whole image, which takes seconds at 2 GiB. One that takes longer is
# stopped, and the signature is not checked.
CHECK_SECONDS = 120.0


# The signature and its certificates are written to the scratch folder as
# PEM, at most twice over.
PEM_COPIES = 2


def _run(*command):
    return children.run(command, text=True, errors="replace", timeout=CHECK_SECONDS)


def _field(text, name):
    match = re.search(rf"^\s*{name}\s*:\s*(.+)$", text, re.MULTILINE)
    return match.group(1).strip() if match else None


def _iso(openssl_time):
    """'Mar  1 00:00:00 2026 GMT' as '2026-03-01T00:00:00Z'; None if unknown."""
    if openssl_time is None:
        return None
    try:
        parsed = time.strptime(" ".join(openssl_time.split()), OPENSSL_TIME)
    except ValueError:
        return None
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", parsed)


def _epoch(iso):
    return calendar.timegm(time.strptime(iso, "%Y-%m-%dT%H:%M:%SZ"))


def _failure_detail(text):
    for said, reason in REASONS:
        if said in text:
            return reason
    lines = [line.strip() for line in text.splitlines()
             if re.search(r"MISMATCH|[Ff]ail|[Ee]rror", line)]
    return "; ".join(dict.fromkeys(lines)) or text.strip()[-400:]


def _attribute_offsets(pkcs7, oids):
    """(depth, offset) in the signature's DER of every ContentInfo held in
    an attribute whose type is one of oids."""
    listed = _run("openssl", "asn1parse", "-in", pkcs7)
    offsets = []
    lines = [ASN1_LINE.match(line) for line in listed.stdout.splitlines()]
    lines = [(int(m.group(1)), int(m.group(2)), m.group(4), m.group(5).strip())
             for m in lines if m]
    for at, (_, depth, kind, value) in enumerate(lines):
        if kind != "OBJECT" or value not in oids:
            continue
        # The attribute's SET follows at the same depth; each ContentInfo in
        # it, one level down, is a signature.
        for offset, inner_depth, inner_kind, _ in lines[at + 2:]:
            if inner_depth <= depth:
                break
            if inner_depth == depth + 1 and inner_kind == "SEQUENCE":
                offsets.append((depth, offset))
    return offsets


def _certificates_of(pkcs7, offset, scratch, name):
    """The PEM file of the certificates in the ContentInfo at offset, or None."""
    der = os.path.join(scratch, f"{name}.der")
    pem = os.path.join(scratch, f"{name}.pem")
    _run("openssl", "asn1parse", "-in", pkcs7, "-strparse", str(offset), "-noout", "-out", der)
    if _run("openssl", "pkcs7", "-inform", "DER", "-print_certs", "-in", der,
            "-out", pem).returncode != 0:
        return None
    return pem


def _all_certificates(pkcs7, scratch, out):
    """Writes the certificates of the signature and of every nested one to
    out; None, or the failure detail."""
    listed = _run("openssl", "pkcs7", "-print_certs", "-in", pkcs7, "-out", out)
    if listed.returncode != 0:
        return _failure_detail(listed.stdout)
    for number, (_, offset) in enumerate(_attribute_offsets(pkcs7, (NESTED_SIGNATURE_OID,))):
        certificates = _certificates_of(pkcs7, offset, scratch, f"nested-{number}")
        if certificates is not None:
            with open(certificates) as source, open(out, "a") as target:
                target.write(source.read())
    return None


def _timestamp_signer(pkcs7, scratch):
    """The subject of the certificate that signed the first signature's
    time-stamp (the one no other certificate in the token names as its
    issuer), read from the token itself: osslsigncode 2.5 does not say it."""
    found = sorted(_attribute_offsets(pkcs7, TIMESTAMP_OIDS))
    if not found:
        return None
    pem = _certificates_of(pkcs7, found[0][1], scratch, "timestamp")
    if pem is None:
        return None
    with open(pem) as source:
        text = source.read()
    subjects = re.findall(r"^subject=(.+)$", text, re.MULTILINE)
    issuers = re.findall(r"^issuer=(.+)$", text, re.MULTILINE)
    leaves = [subject for subject in subjects
              if subject not in [issuer for issuer, owner in zip(issuers, subjects)
                                 if owner != subject]]
    chosen = (leaves or subjects or [None])[0]
    return None if chosen is None else _slashed(chosen)


def _slashed(subject):
    """openssl's 'CN = A, O = B' in osslsigncode's form, '/CN=A/O=B'."""
    return "".join("/" + part.strip().replace(" = ", "=")
                   for part in re.split(r",\s*(?=[A-Za-z.0-9]+ = )", subject))


def _block_status(block):
    if re.search(r"^Signature verification: ok", block, re.MULTILINE):
        return STATUS_VALID
    if "MISMATCH" in block:
        return STATUS_BROKEN
    if "certificate revoked" in block:
        return STATUS_REVOKED
    if "certificate has expired" in block or "certificate is not yet valid" in block:
        return STATUS_EXPIRED
    return STATUS_BROKEN


def _signer_block(block):
    """The part of a verify block about the signer's own certificate."""
    start = block.find("Signer's certificate:")
    return block[start:] if start >= 0 else block


def _each_signature(text):
    """One record per "Signature Index" block of osslsigncode's verify report."""
    starts = [match.start() for match in SIGNATURE_INDEX.finditer(text)] + [len(text)]
    found = []
    for number, (start, end) in enumerate(zip(starts, starts[1:])):
        block = text[start:end]
        signer = _signer_block(block)
        timestamp = TIMESTAMP_TIME.search(block)
        stamp = None
        if timestamp is not None:
            tsa = block[timestamp.end():]
            verified = re.search(r"^Timestamp Server Signature verification: (\w+)", tsa,
                                 re.MULTILINE)
            used = tsa.find("Timestamp verified using:")
            signer_subject = None
            if used >= 0:
                leaf = re.search(r"Signer #0:\s*\n\s*Subject:\s*(.+)", tsa[used:])
                signer_subject = leaf.group(1).strip() if leaf else None
            stamp = {"time": _iso(timestamp.group(1)), "signer": signer_subject,
                     "verified": bool(verified and verified.group(1) == "ok")}
        digest = _field(block, "Message digest algorithm")
        found.append(OneSignature(
            number, number > 0, _block_status(block), _field(signer, "Subject"),
            _field(signer, "Issuer"), _iso(_field(block, "Signing time")), stamp,
            _iso(_field(signer, "notBefore")), _iso(_field(signer, "notAfter")),
            digest.lower() if digest else None))
    return found


def _warnings(signature, now):
    warnings = []
    if signature.not_after is not None and signature.status == STATUS_VALID:
        left = _epoch(signature.not_after) - now
        if 0 <= left <= EXPIRY_WARNING_DAYS * 86400:
            warnings.append(f"the signer's certificate expires on {signature.not_after} "
                            f"(in {left // 86400} days): signatures made after that need a "
                            "new one")
    if signature.timestamp is not None and not signature.timestamp["verified"]:
        warnings.append("the time-stamp could not be checked (give its authority's root "
                        "with --tsa-ca-file), so the signature was judged as if it had none")
    return warnings


def _verify(signer, path, options, trust, ca_file):
    """osslsigncode verify against ca_file (None: this machine's CA list)."""
    command = [signer, "verify", "-in", path, *options]
    if ca_file is not None:
        command += ["-CAfile", ca_file]
    if trust.tsa_ca_file is not None:
        command += ["-TSA-CAfile", os.path.abspath(trust.tsa_ca_file)]
    if trust.crl_file is not None:
        command += ["-CRLfile", os.path.abspath(trust.crl_file)]
    return _run(*command)


def check_signature(path, image: bytes, trust: Optional[Trust] = None) -> Signature:
    certificates = PeImage(image).directory(DIRECTORY_SECURITY)
    if certificates.rva == 0:
        return Signature(STATUS_NONE)
    trust = trust or Trust()
    try:
        tool = signer_tool.find("to check the signature")
        host_tools.require("openssl", "to check the signature")
    except (host_tools.ToolMissing, signer_tool.SignerUnusable) as error:
        return Signature(STATUS_UNCHECKED, detail=str(error))
    offline = [option for option in NO_ONLINE_REVOCATION if tool.knows(option)]
    try:
        return _checked(tool.path, offline, os.path.abspath(path), trust, certificates.size)
    except subprocess.TimeoutExpired as stopped:
        return Signature(STATUS_UNCHECKED,
                         detail=f"{os.path.basename(stopped.cmd[0])} gave no answer within "
                                f"{CHECK_SECONDS:g} s; it was stopped")


def _make_room(scratch, size):
    """Writes (and removes) a file as large as the signature's PEM copies
    will be, so that a scratch folder that cannot hold them (TMPDIR full,
    a file-size limit) is named, instead of an empty copy taken for a
    broken signature: the signer and openssl do not all say when a write
    fails."""
    probe = os.path.join(scratch, "room")
    try:
        with open(probe, "wb") as out:
            for _ in range(PEM_COPIES):
                out.write(bytes(size * 2 + 4096))  # PEM: base64 and its lines
            out.flush()
            os.fsync(out.fileno())
    except OSError as error:
        raise temporaries.ScratchError(probe, error) from None
    finally:
        if os.path.exists(probe):
            os.unlink(probe)


def _checked(signer, offline, path, trust, size):
    with temporaries.folder(prefix="inspect-signature-") as scratch:
        _make_room(scratch, size)
        pkcs7 = os.path.join(scratch, "signature.pem")
        certificates = os.path.join(scratch, "certificates.pem")
        extracted = _run(signer, "extract-signature", "-pem", "-in", path, "-out", pkcs7)
        if extracted.returncode != 0:
            return Signature(STATUS_BROKEN, detail=_failure_detail(extracted.stdout))
        failure = _all_certificates(pkcs7, scratch, certificates)
        if failure is not None:
            return Signature(STATUS_BROKEN, detail=failure)
        verified = _verify(signer, path, offline, trust, certificates)
        signatures = _each_signature(verified.stdout)
        if verified.returncode != 0 and any(s.timestamp and not s.timestamp["verified"]
                                            for s in signatures):
            # A time-stamp that cannot be checked counts for nothing.
            offline.append(IGNORE_TIMESTAMP)
            verified = _verify(signer, path, offline, trust, certificates)
            for one, judged in zip(signatures, _each_signature(verified.stdout)):
                one.status = judged.status
        tsa_subject = _timestamp_signer(pkcs7, scratch)
        trusted = _verify(signer, path, offline, trust,
                          os.path.abspath(trust.ca_file) if trust.ca_file else None)
    if signatures and signatures[0].timestamp and not signatures[0].timestamp["signer"]:
        signatures[0].timestamp["signer"] = tsa_subject
    statuses = [one.status for one in signatures] or [STATUS_BROKEN]
    status = STATUS_VALID if verified.returncode == 0 else \
        next((s for s in SEVERITY if s in statuses and s != STATUS_VALID), STATUS_BROKEN)
    first = signatures[0] if signatures else OneSignature(0, False, status)
    result = Signature(status, first.subject, first.issuer,
                       trusted=trusted.returncode == 0,
                       anchors=f"a CA in {trust.ca_file}" if trust.ca_file else None,
                       detail=None if status == STATUS_VALID else
                       _failure_detail(verified.stdout),
                       signing_time=first.signing_time, timestamp=first.timestamp,
                       not_before=first.not_before, not_after=first.not_after,
                       digest=first.digest, signatures=signatures)
    result.warnings = _warnings(result, int(time.time()))
    return result
