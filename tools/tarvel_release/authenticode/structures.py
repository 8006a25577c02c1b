"""The ASN.1 types of an Authenticode PE signature that CMS does not define,
declared once on asn1crypto and registered with its CMS types, so that a
SignedData read by asn1crypto.cms parses its content and signed attributes
into these classes, and one built from them encodes as a signer expects.

The content of an Authenticode SignedData is SpcIndirectDataContent: which
kind of file was hashed (a PE image) and its digest. The signer's
messageDigest attribute is the hash of that content's DER value octets, the
bytes inside its outer SEQUENCE header, not of the whole encoding: that is
how Windows computes it, and indirect_data_digest_input() gives exactly
those bytes.
"""
from asn1crypto import algos, cms, core

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
# The statement types a signer may claim; signing tools claim the first.
SPC_INDIVIDUAL_SP_KEY_PURPOSE = "1.3.6.1.4.1.311.2.1.21"
SPC_COMMERCIAL_SP_KEY_PURPOSE = "1.3.6.1.4.1.311.2.1.22"
# Unsigned attributes of the signer: more signatures nested in this one,
# and an RFC 3161 time-stamp token (asn1crypto knows both by these names).
NESTED_SIGNATURE = "microsoft_nested_signature"
RFC3161_TIMESTAMP = "microsoft_time_stamp_token"
# Extended key usages.
CODE_SIGNING_USAGE = "code_signing"
TIME_STAMPING_USAGE = "time_stamping"
# Windows stops honouring a signature made with a certificate of this usage
# once the certificate expires, time-stamp or not.
LIFETIME_SIGNING_USAGE = "microsoft_lifetime_signing"  # 1.3.6.1.4.1.311.10.3.13


class SpcString(core.Choice):
    _alternatives = [
        ("unicode", core.BMPString, {"implicit": 0}),
        ("ascii", core.IA5String, {"implicit": 1}),
    ]


class SpcSerializedObject(core.Sequence):
    _fields = [
        ("class_id", core.OctetString),
        ("serialized_data", core.OctetString),
    ]


class SpcLink(core.Choice):
    _alternatives = [
        ("url", core.IA5String, {"implicit": 0}),
        ("moniker", SpcSerializedObject, {"implicit": 1}),
        ("file", SpcString, {"explicit": 2}),
    ]


class SpcPeImageFlags(core.BitString):
    _map = {0: "include_resources", 1: "include_debug_info", 2: "include_import_address_table"}


class SpcPeImageData(core.Sequence):
    _fields = [
        # Signing tools write the flags even when empty, as Windows' own
        # signer does, though DER would leave out a default.
        ("flags", SpcPeImageFlags, {"optional": True}),
        ("file", SpcLink, {"explicit": 0, "optional": True}),
    ]


class SpcAttributeType(core.ObjectIdentifier):
    _map = {SPC_PE_IMAGE_DATA: "spc_pe_image_data"}


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [
        ("type", SpcAttributeType),
        ("value", core.Any, {"optional": True}),
    ]
    _oid_pair = ("type", "value")
    _oid_specs = {"spc_pe_image_data": SpcPeImageData}


class SpcIndirectDataContent(core.Sequence):
    _fields = [
        ("data", SpcAttributeTypeAndOptionalValue),
        ("message_digest", algos.DigestInfo),
    ]


class SpcSpOpusInfo(core.Sequence):
    """The program name and information address Windows shows when it asks
    to run the signed program."""
    _fields = [
        ("program_name", SpcString, {"explicit": 0, "optional": True}),
        ("more_info", SpcLink, {"explicit": 1, "optional": True}),
    ]


class SpcStatementType(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class SetOfSpcSpOpusInfo(core.SetOf):
    _child_spec = SpcSpOpusInfo


class SetOfSpcStatementType(core.SetOf):
    _child_spec = SpcStatementType


def _register():
    cms.ContentType._map[SPC_INDIRECT_DATA] = "spc_indirect_data"
    cms.ContentType._reverse_map = None
    cms.ContentInfo._oid_specs["spc_indirect_data"] = SpcIndirectDataContent
    # An Authenticode SignedData is version 1 (PKCS #7), whose content is
    # the structure itself, not an octet string holding it.
    cms.EncapsulatedContentInfo._oid_specs["spc_indirect_data"] = SpcIndirectDataContent
    cms.CMSAttributeType._map[SPC_SP_OPUS_INFO] = "spc_sp_opus_info"
    cms.CMSAttributeType._map[SPC_STATEMENT_TYPE] = "spc_statement_type"
    cms.CMSAttributeType._reverse_map = None
    cms.CMSAttribute._oid_specs["spc_sp_opus_info"] = SetOfSpcSpOpusInfo
    cms.CMSAttribute._oid_specs["spc_statement_type"] = SetOfSpcStatementType


_register()


def indirect_data_digest_input(content: SpcIndirectDataContent) -> bytes:
    """The bytes the signer's messageDigest attribute is the hash of."""
    return content.contents
