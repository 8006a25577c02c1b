"""pkcs11: URIs (RFC 7512), which name a key or a certificate on a token:

    pkcs11:token=Release%20Signing;object=signer;type=private

The path's attributes (token, manufacturer, model, serial, object, id,
type, slot-id, ...) are separated by ";", the query's by "&" after "?";
values are percent-encoded. A URI may carry the token's PIN (pin-value=):
that is refused, because a URI is given on a command line, where any user
can read it; the PIN comes the way a passphrase does. So is pin-source=
(a file the module would read the PIN from), which the tools' own check of
the token cannot follow: the PIN comes one way only.
"""
import re
import urllib.parse

SCHEME = "pkcs11:"
PIN_ATTRIBUTE = "pin-value"
PIN_SOURCE_ATTRIBUTE = "pin-source"
PRIVATE_KEY, CERTIFICATE = "private", "cert"
ATTRIBUTE_NAME = re.compile(r"^[a-z][a-z0-9-]*$")
OBJECT_NAMES = {"private": "a private key", "cert": "a certificate", "public": "a public key",
                "secret-key": "a secret key", "data": "a data object"}
OBJECT_TYPES = tuple(OBJECT_NAMES)


class UriError(Exception):
    pass


def is_uri(value):
    return isinstance(value, str) and value[:len(SCHEME)].lower() == SCHEME


def _pairs(part, separator):
    for item in filter(None, part.split(separator)):
        name, equals, value = item.partition("=")
        if not equals or not ATTRIBUTE_NAME.match(name.lower()):
            raise UriError(f"{item!r} is no attribute=value pair")
        yield name.lower(), value


def shown(uri):
    """The URI as it may be printed: any PIN in it blanked out."""
    return re.sub(r"(?i)(pin-value=)[^;&?]*", r"\1<PIN>", uri)


def parse(uri):
    """The path's attributes as a dict of decoded bytes; UriError on a URI
    that is malformed or carries a PIN."""
    body = uri[len(SCHEME):]
    path, _, query = body.partition("?")
    attributes = {}
    for name, value in list(_pairs(path, ";")) + list(_pairs(query, "&")):
        if name == PIN_ATTRIBUTE:
            raise UriError("it holds the PIN (pin-value=), which a command line shows to "
                           "every user: take it out and give the PIN with --sign-pass-file "
                           "FILE or TARVEL_SIGN_PASSPHRASE")
        if name == PIN_SOURCE_ATTRIBUTE:
            raise UriError("it names a file to read the PIN from (pin-source=), which the "
                           "tools do not read: take it out and give the PIN with "
                           "--sign-pass-file FILE or TARVEL_SIGN_PASSPHRASE")
        try:
            decoded = urllib.parse.unquote_to_bytes(value)
        except ValueError:
            raise UriError(f"{name}={value!r} is not percent-encoded") from None
        attributes.setdefault(name, decoded)
    kind = attributes.get("type")
    if kind is not None and kind.decode("ascii", "replace") not in OBJECT_TYPES:
        raise UriError(f"type={kind.decode('ascii', 'replace')} is no object type "
                       f"({', '.join(OBJECT_TYPES)})")
    return attributes


def parse_for(uri, kind):
    """parse(uri) for a URI that must name an object of the type kind
    (PRIVATE_KEY for the signing key, CERTIFICATE for its certificate)."""
    attributes = parse(uri)
    given = attributes.get("type", kind.encode()).decode("ascii", "replace")
    if given != kind:
        raise UriError(f"type={given} names {OBJECT_NAMES[given]}, where "
                       f"{OBJECT_NAMES[kind]} is wanted: use type={kind} or leave type= out")
    return attributes
