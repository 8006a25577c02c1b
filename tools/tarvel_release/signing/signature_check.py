"""The Authenticode signature of an image, checked as Windows checks it:
with its time-stamp, offline, from the signature's own structure (no
program is run).

Each signature gets one status:

  none         the image is not signed
  valid        the bytes match, the signature verifies with the signer's key,
               each certificate of the path it carries is signed by the next,
               and the signer's certificate allows code signing and was valid
               when it signed: at a verified, trusted time-stamp's time (so
               it stays valid after the certificate expires), else now
  broken       the bytes do not match, or the signature, its path or its
               usage is bad, or it uses MD5
  expired      the bytes match, but a certificate of the path is not valid
               now and no time-stamp says it was when it signed
  revoked      the revocation list given (--crl-file) revokes the signer
  not checked  nothing is known: the signature cannot be read, lies past
               what is read, or the revocation list given cannot answer for
               its signer (another issuer's, expired, or not verifying)

"Valid" never needs a root: a leaf with its intermediates, or a self-signed
test certificate, counts. Whether the path ends at a trust anchor
(--ca-file, else this machine's CA list) is reported beside it as
`trusted`, whatever the times. A time-stamp is checked on its own and
against --tsa-ca-file (else this machine's list); one that fails its check
or does not chain there counts for nothing, with a warning that says which.

An image may carry more than one signature: the others are nested inside the
first (an attribute of its signer), each with certificates of its own. Each
is judged alone; the image's status and trust are the first one's.
"""
import datetime
from dataclasses import dataclass, field
from typing import List, Optional

from asn1crypto import cms

from ..authenticode import crypto, verifier
from ..authenticode.context import MACHINE_ANCHORS_NAME, VerificationContext, make_context
from ..authenticode.image_digest import DigestLayout, digest_layout, image_digests
from ..authenticode.verifier import (STATUS_BROKEN, STATUS_EXPIRED, STATUS_REVOKED,
                                     STATUS_UNCHECKED, STATUS_VALID, SignatureVerdict)
from ..pe.image import DIRECTORY_SECURITY, PeImage

STATUS_NONE = "none"
# The statuses a release may ship with.
GOOD_STATUSES = (STATUS_NONE, STATUS_VALID)
EXPIRY_WARNING_DAYS = 30
# The certificate table holds WIN_CERTIFICATE entries: length, revision,
# type, then the PKCS #7 SignedData.
ENTRY_HEADER = 8
PKCS_SIGNED_DATA = 0x0002
# Signatures are kilobytes; a table larger than this is not read.
MAX_TABLE = 16 << 20
__all__ = ["STATUS_BROKEN", "STATUS_EXPIRED", "STATUS_REVOKED", "STATUS_UNCHECKED",
           "STATUS_VALID", "STATUS_NONE", "GOOD_STATUSES", "Trust", "Signature",
           "check_signature"]

# One signature's record, as listed under `signatures`.
OneSignature = SignatureVerdict


@dataclass
class Trust:
    """What the user gives inspect to check against: trust anchors for the
    signer, for the time-stamping authority, and an offline revocation list."""
    ca_file: Optional[str] = None
    tsa_ca_file: Optional[str] = None
    crl_file: Optional[str] = None

    def context(self) -> VerificationContext:
        """The verification context the files make; UnreadableFile names a
        file that holds no certificate or revocation list."""
        return make_context(self.ca_file, self.tsa_ca_file, self.crl_file)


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
    fingerprint: Optional[str] = None
    chain: List[str] = field(default_factory=list)
    description: Optional[str] = None
    url: Optional[str] = None
    warnings: List[str] = field(default_factory=list)
    signatures: List[SignatureVerdict] = field(default_factory=list)


class UnreadableSignature(Exception):
    """Why the image's signature cannot be read at all."""


def _signed_data(image, pe) -> bytes:
    """The DER of the image's first signature."""
    table = pe.directory(DIRECTORY_SECURITY)
    if table.size > MAX_TABLE:
        raise UnreadableSignature(f"its certificate table is {table.size:,} bytes, more than "
                                  f"the {MAX_TABLE:,} this check reads")
    if table.rva + table.size > len(image) or table.size < ENTRY_HEADER:
        raise UnreadableSignature("its certificate table lies outside the file")
    header = image[table.rva:table.rva + ENTRY_HEADER]
    length = int.from_bytes(header[:4], "little")
    kind = int.from_bytes(header[6:8], "little")
    if kind != PKCS_SIGNED_DATA or not ENTRY_HEADER < length <= table.size:
        raise UnreadableSignature("its certificate table holds no PKCS #7 signature")
    return image[table.rva + ENTRY_HEADER:table.rva + length]


def _load(der):
    """The SignedData of a ContentInfo's DER (or parsed value); ValueError."""
    info = cms.ContentInfo.load(der) if isinstance(der, bytes) else der
    if info["content_type"].native != "signed_data":
        raise ValueError("no signed data")
    signed = info["content"]
    signed["signer_infos"][0]["signed_attrs"]  # parsed now, so damage shows here
    return signed


@dataclass
class ReadSignatures:
    """An image's signatures, read but not yet judged: what the image must
    be hashed with (over layout's runs) to judge them."""
    signatures: List[Optional[object]] = field(default_factory=list)  # SignedData or None
    left: int = 0                           # nested signatures not read
    layout: Optional[DigestLayout] = None
    algorithms: List[str] = field(default_factory=list)
    verdict: Optional[Signature] = None     # already decided: unsigned or unreadable


def read_signatures(image) -> ReadSignatures:
    """The signatures of the image (bytes or an ImageFile), read within
    their caps."""
    pe = PeImage(image)
    if pe.directory(DIRECTORY_SECURITY).rva == 0:
        return ReadSignatures(verdict=Signature(STATUS_NONE))
    try:
        primary = _load(_signed_data(image, pe))
    except UnreadableSignature as error:
        return ReadSignatures(verdict=Signature(STATUS_UNCHECKED,
                                                detail=f"the image is signed, but {error}"))
    except verifier.MALFORMED:
        return ReadSignatures(verdict=Signature(
            STATUS_UNCHECKED, detail="the image is signed, but its signature cannot be read"))
    try:
        nested, left = verifier.nested_signatures(primary)
    except verifier.MALFORMED:
        nested, left = [None], 0
    loaded = [primary]
    for value in nested:
        try:
            loaded.append(_load(value))
        except verifier.MALFORMED:
            loaded.append(None)
    algorithms = sorted({name for signed in loaded if signed is not None
                         for name in verifier.digest_names(signed) if name in crypto.HASHES})
    return ReadSignatures(loaded, left, digest_layout(pe, len(image)), algorithms)


def judge_signatures(read: ReadSignatures, context: VerificationContext,
                     digests: dict) -> Signature:
    """The verdict on signatures read, given the image's digests by
    algorithm (image_digests over read.layout)."""
    if read.verdict is not None:
        return read.verdict
    verdicts = []
    for index, signed in enumerate(read.signatures):
        if signed is None:
            verdicts.append(SignatureVerdict(index, True, STATUS_UNCHECKED,
                                             "the nested signature cannot be read"))
        else:
            verdicts.append(verifier.verify(signed, context, digests.__getitem__, index,
                                            index > 0))
    return _image_signature(verdicts, context, read.left)


def check_signature(path, image, context: Optional[VerificationContext] = None) -> Signature:
    """The verdict on the signatures of the image (bytes or an ImageFile)
    at path, under context (default: this machine's CA list), hashing the
    image once."""
    read = read_signatures(image)
    if read.verdict is not None:
        return read.verdict
    source = getattr(image, "source", None)
    if source is not None:
        digests = image_digests(source, read.layout, read.algorithms)
    else:
        with open(path, "rb") as opened:
            digests = image_digests(opened, read.layout, read.algorithms)
    return judge_signatures(read, context or make_context(), digests)


def _image_signature(verdicts, context, left) -> Signature:
    first = verdicts[0]
    result = Signature(first.status, first.subject, first.issuer, first.trusted,
                       None if context.anchors_name == MACHINE_ANCHORS_NAME else
                       context.anchors_name, first.detail, first.signing_time,
                       first.timestamp, first.not_before, first.not_after, first.digest,
                       first.fingerprint, list(first.chain), first.description, first.url,
                       list(first.warnings), verdicts)
    expiry = _expiry_warning(first)
    if expiry is not None:
        result.warnings.append(expiry)
    if left:
        result.warnings.append(f"{left:,} more nested signatures were not read (at most "
                               f"{verifier.MAX_NESTED} are): they are not checked")
    return result


def _expiry_warning(signature) -> Optional[str]:
    if signature.status != STATUS_VALID or signature.not_after is None:
        return None
    ends = datetime.datetime.strptime(signature.not_after, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)
    left = ends - datetime.datetime.now(datetime.timezone.utc)
    if not datetime.timedelta(0) <= left <= datetime.timedelta(days=EXPIRY_WARNING_DAYS):
        return None
    return (f"the signer's certificate expires on {signature.not_after} (in {left.days} "
            "days): signatures made after that need a new one")


def signed_file_context(at_signing_time) -> VerificationContext:
    """What a signing tool checks its own output with: no anchors (a root is
    never needed), now or at the signature's own signing time."""
    return VerificationContext(given_anchors=[], given_tsa_anchors=[],
                               at_signing_time=at_signing_time)
