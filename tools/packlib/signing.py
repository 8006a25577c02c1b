"""Authenticode signing with osslsigncode, SHA-256, for pack and sign.

The key's passphrase comes from --sign-pass-file FILE or, without it, from
the environment variable TARVEL_SIGN_PASSPHRASE. It reaches osslsigncode
through a pipe on its standard input, named as the file /dev/stdin
("-readpass /dev/stdin": osslsigncode 2.5 reads "-readpass -" as a file
named "-"): never on a command line, where any user could read it, and
never in a file of ours. It is
never printed; osslsigncode's messages are passed on with it blanked out.
osslsigncode runs in a session of its own, without a terminal, so a wrong or
missing passphrase fails at once instead of prompting.
"""
import os
from dataclasses import dataclass
from typing import Optional

import children
import host_tools
import signer_tool
import tool_messages
import user_paths

DIGEST = "sha256"
PASSPHRASE_ENVIRONMENT = "TARVEL_SIGN_PASSPHRASE"
READ_PASSPHRASE_FROM_STDIN = "/dev/stdin"
REDACTED = "<passphrase>"
# A passphrase file holds one line; anything larger is not one.
MAX_PASSPHRASE_FILE = 64 * 1024


class SigningError(Exception):
    pass


@dataclass
class SigningKey:
    certificate: Optional[str] = None
    private_key: Optional[str] = None
    pkcs12: Optional[str] = None
    passphrase: Optional[bytes] = None
    timestamp_url: Optional[str] = None


def add_signing_options(parser):
    group = parser.add_argument_group(
        "signing (the last step, with osslsigncode, SHA-256)",
        f"The key's passphrase is read from --sign-pass-file FILE or else from the\n"
        f"environment variable {PASSPHRASE_ENVIRONMENT}; it is never taken from the command line.")
    group.add_argument("--sign-cert", metavar="CERT", help="the signing certificate (PEM or DER)")
    group.add_argument("--sign-key", metavar="KEY", help="its private key (PEM or DER)")
    group.add_argument("--sign-pkcs12", metavar="FILE",
                       help="certificate and key in one PKCS#12 file, instead of the two")
    group.add_argument("--sign-pass-file", metavar="FILE",
                       help="a file holding the key's passphrase")
    group.add_argument("--timestamp-url", metavar="URL",
                       help="an RFC 3161 time-stamping server to countersign with")


def _readable(path, what):
    try:
        user_paths.check_input(path, what)
    except user_paths.PathError as error:
        raise SigningError(str(error)) from None


def signing_key(arguments) -> Optional[SigningKey]:
    """The signing request the options make, checked; None when unsigned."""
    pair = (arguments.sign_cert, arguments.sign_key)
    if arguments.sign_pkcs12 is not None and any(value is not None for value in pair):
        raise SigningError("--sign-pkcs12 holds certificate and key: give it without "
                           "--sign-cert and --sign-key")
    if (arguments.sign_cert is None) != (arguments.sign_key is None):
        raise SigningError("--sign-cert and --sign-key go together")
    if arguments.sign_pkcs12 is None and arguments.sign_cert is None:
        for option, value in (("--sign-pass-file", arguments.sign_pass_file),
                              ("--timestamp-url", arguments.timestamp_url)):
            if value is not None:
                raise SigningError(f"{option} needs --sign-cert and --sign-key, "
                                   "or --sign-pkcs12")
        return None
    key = SigningKey(arguments.sign_cert, arguments.sign_key, arguments.sign_pkcs12,
                     timestamp_url=arguments.timestamp_url)
    for path, what in ((key.certificate, "the certificate"), (key.private_key, "the key"),
                       (key.pkcs12, "the PKCS#12 file")):
        if path is not None:
            _readable(path, what)
    if arguments.sign_pass_file is not None:
        try:
            key.passphrase = user_paths.read_input(
                arguments.sign_pass_file, "the passphrase file", limit=MAX_PASSPHRASE_FILE,
                limit_reason="a passphrase file holds one line")
        except user_paths.PathError as error:
            raise SigningError(str(error)) from None
        if not key.passphrase:
            raise SigningError(f"the passphrase file {arguments.sign_pass_file} is empty: "
                               "put the key's passphrase in it")
    elif PASSPHRASE_ENVIRONMENT in os.environ:
        key.passphrase = os.environb[PASSPHRASE_ENVIRONMENT.encode()]
        if not key.passphrase:
            raise SigningError(f"{PASSPHRASE_ENVIRONMENT} is set but empty: set it to the "
                               "key's passphrase, or unset it for a key in the clear")
    try:
        host_tools.require(signer_tool.NAME, "to sign")
    except host_tools.ToolMissing as error:
        raise SigningError(str(error)) from None
    return key


def _signer():
    try:
        return signer_tool.find("to sign")
    except (host_tools.ToolMissing, signer_tool.SignerTooOld) as error:
        raise SigningError(str(error)) from None


def _redacted(text, passphrase):
    if passphrase:
        for line in passphrase.decode("utf-8", "replace").splitlines() or [""]:
            if line.strip():
                text = text.replace(line, REDACTED)
    return text


def sign_image(source, destination, key: SigningKey):
    """Signs the image at source into destination, which must not exist. On
    failure nothing is left at destination."""
    command = [_signer().path, "sign"]
    if key.pkcs12 is not None:
        command += ["-pkcs12", os.path.abspath(key.pkcs12)]
    else:
        command += ["-certs", os.path.abspath(key.certificate),
                    "-key", os.path.abspath(key.private_key)]
    if key.passphrase is not None:
        command += ["-readpass", READ_PASSPHRASE_FROM_STDIN]
    command += ["-h", DIGEST]
    if key.timestamp_url is not None:
        command += ["-ts", key.timestamp_url]
    command += ["-in", os.path.abspath(source), "-out", os.path.abspath(destination)]
    result = children.run(command, input=key.passphrase or b"")
    if result.returncode != 0:
        if os.path.exists(destination):
            os.unlink(destination)
        output = _redacted(result.stdout.decode("utf-8", "replace"), key.passphrase)
        raise SigningError(tool_messages.signing_failure(output, key.passphrase is not None))
