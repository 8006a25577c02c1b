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


def der_sorted(listed):
    """The attributes as a SET OF is encoded in DER, as OpenSSL writes it."""
    return cms.CMSAttributes(sorted(listed, key=lambda attribute: attribute.dump()))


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
    """Adds value to the signer's attribute of that kind (in place), after
    the values it holds."""
    listed = attributes(signer)
    for index, attribute in enumerate(listed):
        if attribute["type"].native == kind:
            listed[index] = cms.CMSAttribute({"type": kind,
                                              "values": list(attribute["values"]) + [value]})
            break
    else:
        listed.append(cms.CMSAttribute({"type": kind, "values": [value]}))
    signer["unsigned_attrs"] = der_sorted(listed)


def add_nested(primary: cms.ContentInfo, nested: cms.ContentInfo):
    """Nests the signature nested in primary, after those it holds."""
    add(primary_signer(primary), NESTED_SIGNATURE, nested)
