"""Signing through a signing command, and time-stamps added to a signed
image, both without osslsigncode: the tools build the Authenticode
signature themselves (authenticode/new_signature.py), hand the one digest
to the command (sign_command.py), and write the certificate table
(pe/certificate_table.py).

The image is read once for its digest, and written once, a piece at a
time, beside where it goes; nothing is written before the signature
verifies with the certificate's key.
"""
import os
import time

from asn1crypto import cms, pem, x509
from cryptography import x509 as crypto_x509

from ..authenticode import new_signature, unsigned_attributes
from ..authenticode.image_digest import digest_layout, image_digest
from ..pe import certificate_table
from ..pe.image import ImageError, whole_image
from ..pe.image_file import ImageFile
from . import sign_command, timestamp_tokens

# A certificate file holds a chain of a few certificates.
MAX_CERTIFICATE_FILE = 1024 * 1024


class CommandSigningError(Exception):
    pass


def load_certificates(data, given):
    """The certificates of a PEM file (every CERTIFICATE block, in order) or
    of one DER certificate; the first is the signer's."""
    try:
        if pem.detect(data):
            found = [x509.Certificate.load(der) for kind, _, der in pem.unarmor(data, True)
                     if kind == "CERTIFICATE"]
        else:
            found = [x509.Certificate.load(data)]
        for certificate in found:
            certificate.native  # parses it whole, so a damaged one is refused here
    except (ValueError, TypeError) as error:
        raise CommandSigningError(f"the certificate {given} does not parse: {error}") from None
    if not found:
        raise CommandSigningError(f"the certificate {given} holds no certificate")
    return found


def public_key(certificate: x509.Certificate):
    try:
        return crypto_x509.load_der_x509_certificate(certificate.dump()).public_key()
    except ValueError as error:
        raise CommandSigningError(f"the signing certificate's key cannot be read: {error}") \
            from None


def _open_image(source):
    size = os.fstat(source.fileno()).st_size
    try:
        return whole_image(ImageFile(source, size)), size
    except ImageError as error:
        raise CommandSigningError(f"the image to sign is not whole: {error}") from None


def _existing_signature(source, pe, size):
    try:
        der = certificate_table.read_signature(source, pe, size)
        return cms.ContentInfo.load(der, strict=False)
    except certificate_table.TableError as error:
        raise CommandSigningError(f"the installer has no signature to add to: {error}") \
            from None
    except ValueError as error:
        raise CommandSigningError(f"the installer's signature does not parse: {error}") \
            from None


def _stamp(signature, key):
    try:
        timestamp_tokens.add_timestamps(signature, key.timestamp_urls, key.timestamp_timeout)
    except timestamp_tokens.TimestampError as error:
        raise CommandSigningError(str(error)) from None


def _write(source, pe, layout, signature, destination):
    try:
        certificate_table.write_signed(source, layout.table_start, pe, signature.dump(),
                                       destination)
    except certificate_table.TableError as error:
        raise CommandSigningError(f"the image cannot be signed: {error}") from None
    except BaseException:
        # Half a file is never left at destination.
        if os.path.exists(destination):
            os.unlink(destination)
        raise


def sign_image(source_path, destination, key):
    """Signs the image at source_path into destination (which must not
    exist) through key.command; with key.nest, the signature is added to
    those the image carries, else it replaces them."""
    leaf = key.certificates[0]
    with open(source_path, "rb") as source:
        pe, size = _open_image(source)
        layout = digest_layout(pe, size)
        primary = _existing_signature(source, pe, size) if key.nest else None
        content = new_signature.indirect_data(image_digest(source, layout, key.digest),
                                              key.digest)
        signing_time = key.signing_time if key.signing_time is not None else int(time.time())
        # A nested signature is numbered after those the image carries.
        number = None if primary is None else len(list(unsigned_attributes.signers(primary)))
        attributes = new_signature.signed_attributes(content, key.digest, signing_time,
                                                     key.description, key.url, number)
        to_sign = new_signature.to_be_signed(attributes, key.digest)
        leaf_key = public_key(leaf)
        try:
            value = sign_command.run(key.command, to_sign, key.digest, leaf_key,
                                     key.command_timeout)
        except sign_command.SignCommandError as error:
            raise CommandSigningError(f"the signing command {sign_command.shown(key.command)} "
                                      f"{error}") from None
        signature = new_signature.signed_data(content, attributes, key.certificates, leaf,
                                              key.digest, sign_command.key_type(leaf_key),
                                              value)
        if key.timestamp_urls:
            _stamp(signature, key)
        if primary is not None:
            unsigned_attributes.add_nested(primary, signature)
            signature = primary
        _write(source, pe, layout, signature, destination)


def timestamp_image(source_path, destination, key):
    """Writes to destination the signed image at source_path with a
    time-stamp added to each of its signatures that has none."""
    with open(source_path, "rb") as source:
        pe, size = _open_image(source)
        signature = _existing_signature(source, pe, size)
        if not timestamp_tokens.unstamped(signature):
            raise CommandSigningError("every signature of the installer is time-stamped "
                                      "already")
        _stamp(signature, key)
        _write(source, pe, digest_layout(pe, size), signature, destination)
