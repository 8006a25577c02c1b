"""Signed images changed inside their signature, for the tests of the
signature check: the primary signer's unsigned attributes (time-stamps,
nested signatures) replaced, the rest kept byte for byte so the primary
signature itself still verifies; or its signed attributes replaced and
signed again with the signer's key, so that only what they state is wrong.
"""
from asn1crypto import cms, core
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

WIN_CERTIFICATE_HEADER = 8
WIN_CERT_REVISION_2 = b"\x00\x02"
WIN_CERT_TYPE_PKCS_SIGNED_DATA = b"\x02\x00"
SIGNED_DATA_OID = "1.2.840.113549.1.7.2"
NESTED_SIGNATURE_OID = "1.3.6.1.4.1.311.2.4.1"
SET_OF = 0x31
SEQUENCE = 0x30
UNSIGNED_ATTRIBUTES = 0xA1
EXPLICIT_0 = 0xA0
IMPLICIT_0 = 0xA0
OCTET_STRING = 0x04
TABLE_ALIGNMENT = 8


def security_entry(data):
    """The file offset of the security directory entry of the PE32+ image."""
    header = int.from_bytes(data[0x3C:0x40], "little")
    return header + 24 + 112 + 4 * 8


def certificate_table(data):
    """(offset, size) of the image's certificate table."""
    entry = security_entry(data)
    return (int.from_bytes(data[entry:entry + 4], "little"),
            int.from_bytes(data[entry + 4:entry + 8], "little"))


def primary_signer(path):
    """The signed image's ContentInfo, parsed."""
    with open(path, "rb") as source:
        data = source.read()
    table, size = certificate_table(data)
    return cms.ContentInfo.load(data[table + WIN_CERTIFICATE_HEADER:table + size])


def attribute(oid, values):
    """One attribute's DER: its type and the SET of the DER values."""
    return _tagged(SEQUENCE, core.ObjectIdentifier(oid).dump() +
                   _tagged(SET_OF, b"".join(values)))


def with_unsigned_attributes(source, output, attributes):
    """A copy of the signed image at source whose primary signer's unsigned
    attributes are the given DER attributes (none: left out)."""
    return _rebuilt(source, output, unsigned_attributes=attributes)


def resigned(source, output, attributes, key_path):
    """A copy of the signed image at source whose primary signer's signed
    attributes are the given DER attributes, signed with the RSA key at
    key_path (PKCS #1 v1.5, SHA-256), its unsigned attributes left out."""
    contents = b"".join(attributes)
    with open(key_path, "rb") as source_key:
        key = serialization.load_pem_private_key(source_key.read(), None)
    signature = key.sign(_tagged(SET_OF, contents), padding.PKCS1v15(), hashes.SHA256())
    return _rebuilt(source, output, signed=(_tagged(IMPLICIT_0, contents),
                                            _tagged(OCTET_STRING, signature)))


def _rebuilt(source, output, unsigned_attributes=(), signed=None):
    with open(source, "rb") as opened:
        data = bytearray(opened.read())
    table, size = certificate_table(data)
    info = cms.ContentInfo.load(bytes(data[table + WIN_CERTIFICATE_HEADER:table + size]))
    signed_data = info["content"]
    signer = signed_data["signer_infos"][0]
    signed_attributes, signature = signed or (signer["signed_attrs"].dump(),
                                              signer["signature"].dump())
    kept = b"".join(signer[name].dump() for name in ("version", "sid", "digest_algorithm"))
    kept += signed_attributes + signer["signature_algorithm"].dump() + signature
    unsigned = (_tagged(UNSIGNED_ATTRIBUTES, b"".join(unsigned_attributes))
                if unsigned_attributes else b"")
    body = b"".join(signed_data[name].dump() for name in
                    ("version", "digest_algorithms", "encap_content_info", "certificates"))
    new_signed = _tagged(SEQUENCE, body + _tagged(SET_OF, _tagged(SEQUENCE, kept + unsigned)))
    der = _tagged(SEQUENCE, core.ObjectIdentifier(SIGNED_DATA_OID).dump() +
                  _tagged(EXPLICIT_0, new_signed))
    der += bytes(-len(der) % TABLE_ALIGNMENT)
    entry = ((len(der) + WIN_CERTIFICATE_HEADER).to_bytes(4, "little") + WIN_CERT_REVISION_2 +
             WIN_CERT_TYPE_PKCS_SIGNED_DATA + der)
    directory = security_entry(data)
    data[directory + 4:directory + 8] = len(entry).to_bytes(4, "little")
    with open(output, "wb") as out:
        out.write(bytes(data[:table]) + entry)
    return output


def _length(size):
    if size < 0x80:
        return bytes([size])
    encoded = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(encoded)]) + encoded


def _tagged(tag, contents):
    return bytes([tag]) + _length(len(contents)) + contents
