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
from ..signing.signature_check import STATUS_VALID, check_signature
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


def sign_in_place(path, key):
    """Replaces the image at path with its signed form, checked to verify."""
    with temporaries.folder(".pack-sign-", os.path.dirname(os.path.abspath(path))) as scratch:
        signed = os.path.join(scratch, SIGNED_NAME)
        sign_image(path, signed, key)
        with open_image(signed) as image:
            signature = check_signature(signed, image)
        if signature.status != STATUS_VALID:
            raise SigningError(f"the signed installer does not verify: {signature.detail}")
        os.chmod(signed, os.stat(path).st_mode & 0o7777)
        os.replace(signed, path)
