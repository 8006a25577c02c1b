"""An Authenticode signature judged from its own structure, one signature
at a time: the primary and each nested one is its own SignatureVerdict, and
none lends another its trust or its validity.

A signature's status:

  valid        the image's bytes match its digest, the signer's key verifies
               the signed attributes, which state the content and its hash,
               each certificate of its path is signed by the next, and the
               signer's certificate allows code signing and was valid (with
               every certificate of the path) at the moment judged: a
               verified, trusted time-stamp's time, else now
  broken       any of the structure, bytes, signatures or usage is wrong
  expired      sound, but a certificate of the path was not valid then
  revoked      the revocation list given revokes the signer's certificate
  not checked  nothing is known (unreadable, past what is read, or a
               revocation list that cannot answer for this signer)

`trusted` says whether the path ends at a trust anchor, whatever the times.
"""
import dataclasses
import datetime
from dataclasses import dataclass, field
from typing import Callable, List, Optional

from asn1crypto import core

from . import crypto
from .certificates import fingerprint, name_text, signed_by, usages
from .chains import build_path
from .signer_info import (attribute_values, carried_certificates, digest_name,
                          signer_certificate, signer_problem)
from .structures import (LIFETIME_SIGNING_USAGE, NESTED_SIGNATURE,
                         indirect_data_digest_input)
from .timestamps import TOKEN_ATTRIBUTES, TimestampVerdict, check_timestamp, iso_time

STATUS_VALID = "valid"
STATUS_BROKEN = "broken"
STATUS_EXPIRED = "expired"
STATUS_REVOKED = "revoked"
STATUS_UNCHECKED = "not checked"
# How many nested signatures are read, and how many bytes of them in all;
# the rest are counted and not checked.
MAX_NESTED = 16
MAX_NESTED_BYTES = 4 << 20

# What asn1crypto raises for structures that are not what they claim.
MALFORMED = (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError)
EXPIRED_NOW = ("the signer's certificate has expired and no time-stamp shows it signed "
               "while valid")


@dataclass
class SignatureVerdict:
    index: int
    nested: bool
    status: str = STATUS_UNCHECKED
    detail: Optional[str] = None
    trusted: Optional[bool] = None
    subject: Optional[str] = None
    issuer: Optional[str] = None
    fingerprint: Optional[str] = None          # SHA-256 of the signer's certificate
    chain: List[str] = field(default_factory=list)  # the path's subjects, signer first
    description: Optional[str] = None          # the program name the signer gave
    url: Optional[str] = None                  # its more-information link
    signing_time: Optional[str] = None
    timestamp: Optional[dict] = None
    not_before: Optional[str] = None
    not_after: Optional[str] = None
    digest: Optional[str] = None
    warnings: List[str] = field(default_factory=list)


class _Verdict(Exception):
    """Ends a check with a status and its reason."""

    def __init__(self, status, detail):
        super().__init__(detail)
        self.status, self.detail = status, detail


def _broken(detail):
    return _Verdict(STATUS_BROKEN, detail)


def digest_names(signed_data) -> List[str]:
    """The digests the image must be hashed with for this signature."""
    try:
        return [signed_data["encap_content_info"]["content"]["message_digest"]
                ["digest_algorithm"]["algorithm"].native]
    except MALFORMED:
        return []


def verify(signed_data, context, image_digest: Callable[[str], bytes], index=0,
           nested=False) -> SignatureVerdict:
    """The verdict on signed_data (an Authenticode SignedData) for the
    image whose digest by algorithm name image_digest gives."""
    verdict = SignatureVerdict(index, nested)
    try:
        _judge(signed_data, context, image_digest, verdict)
        verdict.status = STATUS_VALID
    except _Verdict as ended:
        verdict.status, verdict.detail = ended.status, ended.detail
    except MALFORMED:
        verdict.status, verdict.detail = STATUS_BROKEN, "the signature is malformed"
    return verdict


def _opus_info(signer_info, verdict):
    values = attribute_values(signer_info["signed_attrs"], "spc_sp_opus_info")
    if not values:
        return
    info = values[0]
    # An absent optional field reads as Void.
    if not isinstance(info["program_name"], core.Void):
        verdict.description = info["program_name"].native
    link = info["more_info"]
    if not isinstance(link, core.Void) and link.name == "url":
        verdict.url = link.native


def _judge(signed_data, context, image_digest, verdict):
    content = signed_data["encap_content_info"]
    if content["content_type"].native != "spc_indirect_data":
        raise _broken("its content is not an Authenticode statement about the image")
    if len(signed_data["signer_infos"]) != 1:
        raise _broken("it does not have exactly one signer")
    signer_info = signed_data["signer_infos"][0]
    carried = carried_certificates(signed_data)
    leaf = signer_certificate(signer_info, carried)
    if leaf is None:
        raise _broken("the signer's certificate is not in the signature")
    validity = leaf["tbs_certificate"]["validity"]
    verdict.subject, verdict.issuer = name_text(leaf.subject), name_text(leaf.issuer)
    verdict.fingerprint = fingerprint(leaf)
    verdict.not_before = iso_time(validity["not_before"].native)
    verdict.not_after = iso_time(validity["not_after"].native)
    verdict.digest = digest_name(signer_info)
    signing_time = attribute_values(signer_info["signed_attrs"] or [], "signing_time")
    if signing_time:
        verdict.signing_time = iso_time(signing_time[0].native)
    if signer_info["signed_attrs"]:
        _opus_info(signer_info, verdict)
    statement = content["content"]
    file_digest = statement["message_digest"]["digest_algorithm"]["algorithm"].native
    for name in {file_digest, verdict.digest}:
        if name in crypto.REFUSED_DIGESTS:
            raise _broken(f"it uses {name.upper()}: Windows refuses MD5")
        if name in crypto.WEAK_DIGESTS:
            verdict.warnings.append(f"it uses {name.upper()}, which Windows still accepts "
                                    "but no longer trusts: sign with SHA-256")
    if file_digest not in crypto.HASHES:
        raise _broken(f"its file digest ({file_digest}) is not one code signing uses")
    if statement["message_digest"]["digest"].native != image_digest(file_digest):
        raise _broken("the image's bytes do not match its signature (changed after signing)")
    problem = signer_problem(signer_info, leaf, "spc_indirect_data",
                             indirect_data_digest_input(statement))
    if problem is not None:
        raise _broken(f"the signer's signature is bad: {problem}")
    path = build_path(leaf, carried, context.anchors)
    verdict.chain = [name_text(certificate.subject) for certificate in path.certificates]
    if path.problem is not None:
        raise _broken(path.problem)
    verdict.trusted = path.anchored
    leaf_usages = usages(leaf)
    # Windows takes a certificate without an extended key usage extension as
    # good for every use, code signing included.
    if leaf_usages is not None and context.usage not in leaf_usages:
        raise _broken("the signer's certificate is not for code signing (its extended key "
                      "usage lacks codeSigning)")
    judged = _moment(signer_info, context, verdict, leaf_usages or [])
    _check_revocation(leaf, path.certificates, context)
    _check_validity(path.certificates, judged)


def _moment(signer_info, context, verdict, leaf_usages):
    """The context to judge the certificates in: at the time-stamp's time
    when one is verified and trusted, else as given."""
    stamp = _timestamp(signer_info, context)
    if context.at_signing_time and verdict.signing_time is not None:
        # Judged as the signer's clock had it (a signing tool's own check).
        stated = attribute_values(signer_info["signed_attrs"], "signing_time")[0].native
        context = dataclasses.replace(context, moment=stated)
    if stamp is None:
        if attribute_values(signer_info["unsigned_attrs"] or [], "counter_signature"):
            verdict.warnings.append("its time-stamp is an older countersignature, which this "
                                    "check does not read, so the signature was judged as if "
                                    "it had none")
        return context
    verdict.timestamp = stamp.record()
    if not stamp.verified:
        verdict.warnings.append(f"the time-stamp failed its check ({stamp.problem}), so the "
                                "signature was judged as if it had none")
        return context
    if not stamp.trusted:
        hint = "" if context.tsa_anchors_given else \
            " (give its authority's root with --tsa-ca-file)"
        verdict.warnings.append(f"the time-stamp's authority does not chain to "
                                f"{context.tsa_anchors_name}{hint}, so the signature was "
                                "judged as if it had no time-stamp")
        return context
    if LIFETIME_SIGNING_USAGE in leaf_usages:
        verdict.warnings.append("the signer's certificate has the lifetime-signing usage: "
                                "its signatures end with it, time-stamped or not")
        return context
    return dataclasses.replace(context, moment=stamp.time)


def _timestamp(signer_info, context) -> Optional[TimestampVerdict]:
    for name in TOKEN_ATTRIBUTES:
        tokens = attribute_values(signer_info["unsigned_attrs"] or [], name)
        if tokens:
            return check_timestamp(tokens[0], signer_info["signature"].native, context)
    return None


def _check_validity(path, context):
    moment = context.at()
    judged_at = "at the time-stamp's time" if context.moment is not None else "now"
    for position, certificate in enumerate(path):
        validity = certificate["tbs_certificate"]["validity"]
        whose = "the signer's certificate" if position == 0 else \
            f"the issuing certificate {name_text(certificate.subject)}"
        if moment < validity["not_before"].native:
            raise _Verdict(STATUS_EXPIRED, f"{whose} is not valid yet ({judged_at})")
        if moment > validity["not_after"].native:
            if position == 0 and context.moment is None:
                raise _Verdict(STATUS_EXPIRED, EXPIRED_NOW)
            raise _Verdict(STATUS_EXPIRED, f"{whose} had expired {judged_at}")


def _check_revocation(leaf, path, context):
    if context.crls is None:
        return
    issued = [revocation for revocation in context.crls
              if revocation["tbs_cert_list"]["issuer"] == leaf.issuer]
    if not issued:
        raise _Verdict(STATUS_UNCHECKED, f"the revocation list {context.crl_name} is not for "
                                         f"the signer's issuer {name_text(leaf.issuer)}")
    issuer = path[1] if len(path) > 1 else (leaf if leaf.self_issued else None)
    if issuer is None:
        raise _Verdict(STATUS_UNCHECKED, "the signer's issuer is not in the signature, so its "
                                         "revocation list cannot be checked")
    # A list is fresh or not now, whatever moment the certificates are judged at.
    now = datetime.datetime.now(datetime.timezone.utc)
    for revocation in issued:
        if signed_by(revocation, issuer) is not None:
            raise _Verdict(STATUS_UNCHECKED, f"the revocation list {context.crl_name} does not "
                                             "verify with its issuer's key")
        next_update = revocation["tbs_cert_list"]["next_update"].native
        if next_update is not None and next_update < now:
            raise _Verdict(STATUS_UNCHECKED, f"the revocation list {context.crl_name} expired "
                                             f"on {iso_time(next_update)}: get a fresh one")
        for entry in revocation["tbs_cert_list"]["revoked_certificates"]:
            if entry["user_certificate"].native == leaf.serial_number:
                raise _Verdict(STATUS_REVOKED, "the signer's certificate is revoked by the "
                                               "revocation list")


def nested_signatures(signed_data):
    """(read, left): the nested signatures' ContentInfos (None for one that
    cannot be read) up to the caps, and how many more were not read."""
    signer_info = signed_data["signer_infos"][0]
    values = attribute_values(signer_info["unsigned_attrs"] or [], NESTED_SIGNATURE)
    if values is None:
        return [], 0
    read, size, total = [], 0, len(values)
    for value in values:
        if len(read) >= MAX_NESTED:
            break
        size += len(value.contents or b"")
        if size > MAX_NESTED_BYTES:
            break
        read.append(value)
    return read, total - len(read)
