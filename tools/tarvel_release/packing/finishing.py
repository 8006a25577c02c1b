"""pack's last steps on the image it wrote: the same payload check that inspect
runs, and the signature.

An image that the stub would refuse or mishandle is refused, unless the
layout was asked for byte for byte with --resource (tests build such images
on purpose); then each reason becomes a warning. pack never writes a plain
stub (nothing to pack); the build writes that one with tools/plain_stub.py.
"""
import os

from ..cli import temporaries, terminal_text

from ..inspection.payload_check import check_payload
from ..pe.resources import open_image, read_resources
from ..signing.signature_check import (STATUS_EXPIRED, STATUS_VALID, check_signature,
                                       signed_file_context)
from ..signing.authenticode import SigningError, sign_image

SIGNED_NAME = "signed.exe"


class RefusedImage(Exception):
    pass


def check_packed_image(path, raw_layout):
    """The payload report of the image at path, after refusing (or warning
    of) what the stub cannot use. The setup cabinet that the payload options
    give was tested from its own file already; one laid out with --resource
    is tested here."""
    with open_image(path) as image:
        report = check_payload(read_resources(image), hashes=False,
                               cabinet_tested=not raw_layout)
    if not report.entries:
        return report
    if report.problems and not raw_layout:
        raise RefusedImage(terminal_text.with_lines(
            "the installer would fail at run time, so it was not written:",
            [f"  {problem}" for problem in report.problems]))
    for problem in report.problems:
        terminal_text.say("pack", f"warning: {problem}")
    return report


def check_signed_image(path, image, tool):
    """The check of a signature just made: it must verify with the leaf and
    the chain it carries (no root is needed), its certificate valid now or,
    failing that, at the signing time it states (SOURCE_DATE_EPOCH, or a
    signer's clock set back), which is then said in a warning."""
    signature = check_signature(path, image, signed_file_context(at_signing_time=False))
    if signature.status != STATUS_EXPIRED:
        return signature
    as_signed = check_signature(path, image, signed_file_context(at_signing_time=True))
    if as_signed.status != STATUS_VALID:
        # Said as of now, the time a user reads it.
        return signature
    terminal_text.say(tool, f"warning: the signer's certificate was valid at the signing "
                            f"time the signature states, not now ({signature.detail}): "
                            "Windows will call the signature expired")
    return as_signed


def sign_in_place(path, key):
    """Replaces the image at path with its signed form, checked to verify."""
    with temporaries.folder(".pack-sign-", os.path.dirname(os.path.abspath(path))) as scratch:
        signed = os.path.join(scratch, SIGNED_NAME)
        sign_image(path, signed, key)
        with open_image(signed) as image:
            signature = check_signed_image(signed, image, key.tool)
        if signature.status != STATUS_VALID:
            raise SigningError(f"the signed installer does not verify: {signature.detail}")
        os.chmod(signed, os.stat(path).st_mode & 0o7777)
        os.replace(signed, path)
