"""A signer's unsigned attributes, read and added to: the signatures nested
in a primary one (1.3.6.1.4.1.311.2.4.1, each a whole SignedData) and its
time-stamp. asn1crypto re-encodes what is changed and keeps the bytes of
everything else, so adding to a signature leaves the rest as it was.
"""
from asn1crypto import cms, core

from .structures import NESTED_SIGNATURE


def attributes(signer: cms.SignerInfo):
    present = signer["unsigned_attrs"]
    return [] if isinstance(present, core.Void) else list(present)


def primary_signer(signature: cms.ContentInfo) -> cms.SignerInfo:
    return signature["content"]["signer_infos"][0]


def signers(signature: cms.ContentInfo):
    """The signer of signature, then those of its nested signatures."""
    signer = primary_signer(signature)
    yield signer
    for attribute in attributes(signer):
        if attribute["type"].native == NESTED_SIGNATURE:
            for nested in attribute["values"]:
                yield from signers(nested)


def add(signer: cms.SignerInfo, kind, value):
    """Adds value to the signer's attribute of that kind (in place); the
    values of a SET OF are in DER order, whatever the order they came in."""
    listed = attributes(signer)
    for index, attribute in enumerate(listed):
        if attribute["type"].native == kind:
            listed[index] = cms.CMSAttribute({"type": kind,
                                              "values": list(attribute["values"]) + [value]})
            break
    else:
        listed.append(cms.CMSAttribute({"type": kind, "values": [value]}))
    # Encoded in DER order, as OpenSSL writes a SET OF.
    signer["unsigned_attrs"] = cms.CMSAttributes(listed)


def add_nested(primary: cms.ContentInfo, nested: cms.ContentInfo):
    """Nests the signature nested in primary, beside those it holds."""
    add(primary_signer(primary), NESTED_SIGNATURE, nested)
