"""A new Authenticode signature built here, for a signer that only signs a
digest: the content (SpcIndirectDataContent over the image digest), the
signed attributes, the one digest handed to the signer, and the SignedData
once its signature is back.

What is built is what osslsigncode 2.9 builds for the same image, certificates,
digest, signing time, description and URL, so that a signature made through
a signing command and one made with the key file are the same bytes:

- the content names a PE image with the include-resources flag and the
  obsolete file link "<<<Obsolete>>>", and the image digest with its
  algorithm (parameters NULL);
- the signed attributes are content type, signing time, statement type
  (individual), SpcSpOpusInfo when a description or URL is given, the
  message digest, and for a nested signature its sequence number (PKCS #9:
  1 for the first signature nested in the primary);
- the attributes and the certificates are each a SET OF, which DER orders
  by encoding (asn1crypto encodes a SetOf so, as OpenSSL does);
- the signer names its certificate by issuer and serial number; RSA is
  rsaEncryption (parameters NULL), ECDSA is ecdsa-with-SHA-n.
"""
import datetime
import hashlib

from asn1crypto import algos, cms, core, x509

from .structures import SpcIndirectDataContent, SpcSpOpusInfo, \
    SPC_INDIVIDUAL_SP_KEY_PURPOSE, indirect_data_digest_input

OBSOLETE_FILE = "<<<Obsolete>>>"
RSA = "rsa"
EC = "ec"
ECDSA_ALGORITHMS = {"sha256": "sha256_ecdsa", "sha384": "sha384_ecdsa",
                    "sha512": "sha512_ecdsa"}
SEQUENCE_NUMBER = "1.2.840.113549.1.9.25.4"
# UTCTime holds the years 1950 to 2049; a later time is a GeneralizedTime.
UTC_TIME_END = 2050


def digest_algorithm(algorithm):
    return algos.DigestAlgorithm({"algorithm": algorithm, "parameters": core.Null()})


def indirect_data(image_digest: bytes, algorithm: str) -> SpcIndirectDataContent:
    return SpcIndirectDataContent({
        "data": {
            "type": "spc_pe_image_data",
            "value": {"flags": {"include_resources"},
                      "file": {"file": {"unicode": OBSOLETE_FILE}}},
        },
        "message_digest": {"digest_algorithm": digest_algorithm(algorithm),
                           "digest": image_digest},
    })


def _spc_string(text):
    # Plain ASCII is written as such, as osslsigncode writes it; anything
    # else goes in the UCS-2 form, where osslsigncode 2.9 puts its UTF-8
    # bytes in the ASCII form, which is no ASCII text.
    return {"ascii": text} if text.isascii() else {"unicode": text}


def _signing_time(seconds):
    when = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return cms.Time({"utc_time" if when.year < UTC_TIME_END else "generalized_time": when})


def signed_attributes(content, algorithm, signing_time, description=None, url=None,
                      sequence_number=None):
    """The signer's signed attributes over content, signed at signing_time
    (seconds since the epoch); sequence_number for a nested signature."""
    content_digest = hashlib.new(algorithm, indirect_data_digest_input(content)).digest()
    attributes = [
        cms.CMSAttribute({"type": "content_type", "values": ["spc_indirect_data"]}),
        cms.CMSAttribute({"type": "signing_time", "values": [_signing_time(signing_time)]}),
        cms.CMSAttribute({"type": "spc_statement_type",
                          "values": [[SPC_INDIVIDUAL_SP_KEY_PURPOSE]]}),
        cms.CMSAttribute({"type": "message_digest", "values": [content_digest]}),
    ]
    if description is not None or url is not None:
        opus = {}
        if description is not None:
            opus["program_name"] = _spc_string(description)
        if url is not None:
            opus["more_info"] = {"url": url}
        attributes.append(cms.CMSAttribute({"type": "spc_sp_opus_info",
                                            "values": [SpcSpOpusInfo(opus)]}))
    if sequence_number is not None:
        attributes.append(cms.CMSAttribute({"type": SEQUENCE_NUMBER,
                                            "values": [core.Integer(sequence_number)]}))
    return cms.CMSAttributes(attributes)


def to_be_signed(attributes: cms.CMSAttributes, algorithm) -> bytes:
    """The digest the signer signs: of the attributes' DER as a SET OF, not
    of their [0]-tagged form inside the signer info."""
    return hashlib.new(algorithm, attributes.untag().dump()).digest()


def signed_data(content, attributes, certificates, leaf: x509.Certificate, algorithm,
                key_type, signature: bytes) -> cms.ContentInfo:
    """The whole signature: certificates holds the leaf and its
    intermediates; signature is the signer's, over to_be_signed()."""
    if key_type == RSA:
        signature_algorithm = {"algorithm": "rsassa_pkcs1v15", "parameters": core.Null()}
    else:
        signature_algorithm = {"algorithm": ECDSA_ALGORITHMS[algorithm]}
    signer = cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier({"issuer_and_serial_number": {
            "issuer": leaf.issuer, "serial_number": leaf.serial_number}}),
        "digest_algorithm": digest_algorithm(algorithm),
        "signed_attrs": attributes,
        "signature_algorithm": signature_algorithm,
        "signature": signature,
    })
    chosen = [cms.CertificateChoices({"certificate": certificate})
              for certificate in certificates]
    return cms.ContentInfo({
        "content_type": "signed_data",
        "content": cms.SignedData({
            "version": "v1",
            "digest_algorithms": [digest_algorithm(algorithm)],
            "encap_content_info": {"content_type": "spc_indirect_data", "content": content},
            "certificates": chosen,
            "signer_infos": [signer],
        }),
    })
