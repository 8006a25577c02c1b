"""Whether an RFC 3161 reply is a time-stamp of the query it answers.

A server's reply is taken only when it grants a time-stamp (status 0 or 1)
whose token stamps the very hash the query asked for (the same algorithm
and bytes), carries the query's nonce back, and is signed by a certificate
the token carries that is for time-stamping (the extended key usage RFC 3161
requires, marked critical) and was valid at the token's time; the
signature must verify with that certificate's key. Whether that certificate
chains to an authority anyone trusts is a question for the signature's
check, not for the relay: here a reply that a server got wrong is told apart
from one that is a time-stamp of this signature.
"""
import hashlib

from asn1crypto import cms, core, tsp
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa

from ..authenticode import signer_info

# PKIStatus values that carry a time-stamp: granted, grantedWithMods.
GRANTED = ("granted", "granted_with_mods")
HASHES = {"sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512}
# asn1crypto raises these for bytes that are not the structure asked for.
MALFORMED = (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError)


class TimestampReply(core.Sequence):
    """TimeStampResp (RFC 3161), whose token a refusal leaves out;
    asn1crypto's own type requires it."""
    _fields = [("status", tsp.PKIStatusInfo),
               ("time_stamp_token", cms.ContentInfo, {"optional": True})]


class WrongReply(Exception):
    """The reply is no time-stamp of the query; the reason in our words."""


def _status_number(status):
    # The PKIStatus INTEGER's own value, for the message.
    return int.from_bytes(status.contents, "big", signed=True)


def _signer_certificate(signed_data, signer):
    certificate = signer_info.signer_certificate(
        signer, signer_info.carried_certificates(signed_data))
    if certificate is None:
        raise WrongReply("its time-stamp does not carry the certificate that signed it")
    return certificate


def _signed_bytes(signer, content, digest_name):
    """What the signature covers: the signed attributes (as a SET), which
    must name the content and hold its digest, or without them the content."""
    attributes = signer["signed_attrs"]
    if not attributes:
        return content
    found = {attribute["type"].native: attribute["values"] for attribute in attributes}
    if found.get("content_type") is None or found["content_type"][0].native != "tst_info":
        raise WrongReply("its time-stamp's signed attributes do not name a time-stamp")
    digest = found.get("message_digest")
    if digest is None or digest[0].native != hashlib.new(digest_name, content).digest():
        raise WrongReply("its time-stamp's signed digest is not that of its contents")
    return signer_info.SET_OF_TAG + attributes.dump()[1:]


def _verify(certificate, signer, signed, digest_name):
    try:
        key = serialization.load_der_public_key(certificate.public_key.dump())
        digest = HASHES[digest_name]()
        signature = signer["signature"].native
        algorithm = signer["signature_algorithm"]
        if isinstance(key, rsa.RSAPublicKey):
            if algorithm.signature_algo == "rsassa_pss":
                parameters = algorithm["parameters"]
                scheme = padding.PSS(
                    padding.MGF1(HASHES[parameters["mask_gen_algorithm"]["parameters"]
                                        ["algorithm"].native]()),
                    parameters["salt_length"].native)
                digest = HASHES[parameters["hash_algorithm"]["algorithm"].native]()
                key.verify(signature, signed, scheme, digest)
            else:
                key.verify(signature, signed, padding.PKCS1v15(), digest)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, signed, ec.ECDSA(digest))
        elif isinstance(key, (ed25519.Ed25519PublicKey, ed448.Ed448PublicKey)):
            key.verify(signature, signed)
        else:
            raise WrongReply("its time-stamp is signed with a kind of key the tools do not "
                             "check")
    except InvalidSignature:
        raise WrongReply("its time-stamp's signature does not verify with the certificate "
                         "it carries") from None
    except (UnsupportedAlgorithm, KeyError):
        raise WrongReply("its time-stamp is signed with an algorithm the tools do not check") \
            from None


def _check_certificate(certificate, stamped_at):
    name = certificate.subject.human_friendly
    usages = certificate.extended_key_usage_value
    if usages is None or "time_stamping" not in usages.native:
        raise WrongReply(f"its time-stamp is signed by {name}, whose certificate is not for "
                         "time-stamping (its extended key usage lacks timeStamping)")
    if "extended_key_usage" not in certificate.critical_extensions:
        raise WrongReply(f"its time-stamp is signed by {name}, whose certificate's "
                         "time-stamping usage is not marked critical")
    validity = certificate["tbs_certificate"]["validity"]
    not_before, not_after = validity["not_before"].native, validity["not_after"].native
    if not not_before <= stamped_at <= not_after:
        raise WrongReply(f"its time-stamp's time {stamped_at:%Y-%m-%dT%H:%M:%SZ} is outside "
                         f"the validity of its certificate ({name}, "
                         f"{not_before:%Y-%m-%dT%H:%M:%SZ} to {not_after:%Y-%m-%dT%H:%M:%SZ})")


def check(query, reply):
    """Raises WrongReply unless the DER reply grants a time-stamp of the DER
    query, as the module's summary says."""
    asked = tsp.TimeStampReq.load(query)
    imprint = asked["message_imprint"]
    try:
        answer = TimestampReply.load(reply, strict=True)
        status = answer["status"]["status"]
        if status.native not in GRANTED:
            raise WrongReply(f"refused to time-stamp (status {_status_number(status)})")
        token = answer["time_stamp_token"]
        if isinstance(token, core.Void) or token["content_type"].native != "signed_data":
            raise WrongReply("granted a time-stamp but sent none")
        signed_data = token["content"]
        encapsulated = signed_data["encap_content_info"]
        if encapsulated["content_type"].native != "tst_info":
            raise WrongReply("sent a signed message that is no time-stamp")
        content = encapsulated["content"].contents
        stamp = tsp.TSTInfo.load(content)
        stamped = stamp["message_imprint"]
        stamped_with = stamped["hash_algorithm"]["algorithm"]
        asked_with = imprint["hash_algorithm"]["algorithm"]
        if stamped_with.dotted != asked_with.dotted:
            raise WrongReply(f"gave a time-stamp of a {stamped_with.native} hash, not of the "
                             f"{asked_with.native} hash asked for")
        if stamped["hashed_message"].native != imprint["hashed_message"].native:
            raise WrongReply("gave a time-stamp of another hash than the one asked for")
        nonce = asked["nonce"].native
        if nonce is not None and stamp["nonce"].native != nonce:
            raise WrongReply("gave a time-stamp without the nonce asked for")
        signers = signed_data["signer_infos"]
        if len(signers) != 1:
            raise WrongReply(f"its time-stamp has {len(signers)} signatures, not one")
        signer = signers[0]
        digest_name = signer["digest_algorithm"]["algorithm"].native
        if digest_name not in HASHES:
            raise WrongReply(f"its time-stamp is signed over a {digest_name} digest, which "
                             "the tools do not check")
        certificate = _signer_certificate(signed_data, signer)
        _check_certificate(certificate, stamp["gen_time"].native)
        _verify(certificate, signer, _signed_bytes(signer, content, digest_name), digest_name)
    except MALFORMED:
        raise WrongReply("not a time-stamp reply") from None


def is_query(query):
    """Whether the bytes are a DER time-stamp query, as osslsigncode sends."""
    try:
        asked = tsp.TimeStampReq.load(query, strict=True)
        return bool(asked["message_imprint"]["hashed_message"].native)
    except MALFORMED:
        return False
