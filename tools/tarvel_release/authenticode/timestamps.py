"""An RFC 3161 time-stamp token, the unsigned attribute of a signer that
says when it signed: checked to stamp that signer's signature value, signed
by a certificate with the time-stamping usage that was valid at the stated
time, and chained to a time-stamping anchor (trusted) or not.
"""
import datetime
from dataclasses import dataclass
from typing import Optional

# Importing tsp registers TSTInfo as the content CMS parses a token into.
from asn1crypto import tsp

from . import crypto
from .certificates import name_text, usages
from .chains import build_path
from .signer_info import carried_certificates, signer_certificate, signer_problem
from .structures import TIME_STAMPING_USAGE

# The attributes that hold an RFC 3161 token: signing tools for Windows
# write the first, CMS defines the second.
TOKEN_ATTRIBUTES = ("microsoft_time_stamp_token", "signature_time_stamp_token")


@dataclass
class TimestampVerdict:
    time: Optional[datetime.datetime] = None
    signer: Optional[str] = None
    verified: bool = False         # the token itself checks out
    trusted: bool = False          # its signer chains to a time-stamping anchor
    problem: Optional[str] = None  # the check it failed

    def record(self):
        return {"time": iso_time(self.time), "signer": self.signer, "verified": self.verified,
                "trusted": self.trusted, "problem": self.problem}


def iso_time(moment: Optional[datetime.datetime]) -> Optional[str]:
    if moment is None:
        return None
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def check_timestamp(token, stamped_signature: bytes, context) -> TimestampVerdict:
    """The verdict on token (a ContentInfo) as the time-stamp of the
    signature value stamped_signature."""
    verdict = TimestampVerdict()
    try:
        verdict.problem = _checked(token, stamped_signature, context, verdict)
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError):
        verdict.problem = "the time-stamp is malformed"
    verdict.verified = verdict.problem is None
    return verdict


def _checked(token, stamped_signature, context, verdict):
    if token["content_type"].native != "signed_data":
        return "the time-stamp is not a signed token"
    signed_data = token["content"]
    content = signed_data["encap_content_info"]
    if content["content_type"].native != "tst_info":
        return "the time-stamp holds no time-stamp information"
    info = content["content"].parsed
    if not isinstance(info, tsp.TSTInfo):
        return "the time-stamp holds no time-stamp information"
    verdict.time = info["gen_time"].native
    imprint = info["message_imprint"]
    hash_name = imprint["hash_algorithm"]["algorithm"].native
    if hash_name not in crypto.HASHES or hash_name in crypto.REFUSED_DIGESTS:
        return f"its message imprint uses {hash_name}, which Windows refuses"
    if imprint["hashed_message"].native != crypto.digest(hash_name, stamped_signature):
        return "it stamps another signature (its message imprint does not match)"
    carried = carried_certificates(signed_data)
    if len(signed_data["signer_infos"]) != 1:
        return "it does not have exactly one signer"
    signer_info = signed_data["signer_infos"][0]
    certificate = signer_certificate(signer_info, carried)
    if certificate is None:
        return "its signer's certificate is not in the time-stamp"
    verdict.signer = name_text(certificate.subject)
    problem = signer_problem(signer_info, certificate, "tst_info", content["content"].contents)
    if problem is not None:
        return f"its signature is bad: {problem}"
    if TIME_STAMPING_USAGE not in (usages(certificate) or []):
        return "its signer's certificate is not for time-stamping"
    validity = certificate["tbs_certificate"]["validity"]
    if not validity["not_before"].native <= verdict.time <= validity["not_after"].native:
        return "its time lies outside its signer's certificate's validity"
    path = build_path(certificate, carried, context.tsa_anchors)
    if path.problem is not None:
        return path.problem
    verdict.trusted = path.anchored
    return None
