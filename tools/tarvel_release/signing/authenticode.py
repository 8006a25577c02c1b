"""Authenticode signing with osslsigncode, SHA-256, for pack and sign.

The key is a file (PEM or DER, with the certificate beside it), a PKCS#12
file, or an object on a token or HSM named by a pkcs11: URI (RFC 7512),
reached through the module given with --sign-pkcs11-module.

The key's passphrase (a token's PIN) comes from --sign-pass-file FILE or,
without it, from the environment variable TARVEL_SIGN_PASSPHRASE. It
reaches osslsigncode through a pipe on its standard input, named as the file
/dev/stdin ("-readpass /dev/stdin": osslsigncode 2.5 reads "-readpass -" as
a file named "-"): never on a command line, where any user could read it,
never in a URI we write, and never in a file of ours. It is never printed;
osslsigncode's messages are passed on with it blanked out. osslsigncode runs
in a session of its own, without a terminal, so a wrong or missing
passphrase fails at once instead of prompting, and within a deadline, so a
module or a server that stops answering cannot hold a build.

Without a time-stamp, SOURCE_DATE_EPOCH (when set) is the signing time, so
the same image, key and epoch give the same signed bytes on any day.
"""
import argparse
import os
import stat
import subprocess
import sys
import urllib.parse
from dataclasses import dataclass, field
from typing import List, Optional

from ..cli import children
from ..cli import host_tools
from ..authenticode.certificates import UnreadableFile, read_certificates, read_file
from . import pkcs11_probe
from . import pkcs11_uri
from . import signer_tool
from ..cli import source_date
from . import signer_messages as tool_messages
from ..cli import user_paths
from .timestamp_relay import TimestampRelay

DIGEST = "sha256"
PASSPHRASE_ENVIRONMENT = "TARVEL_SIGN_PASSPHRASE"
READ_PASSPHRASE_FROM_STDIN = "/dev/stdin"
REDACTED = "<passphrase>"
# A passphrase file holds one line; anything larger is not one.
MAX_PASSPHRASE_FILE = 64 * 1024
DEFAULT_TIMESTAMP_TIMEOUT = 30.0
# What osslsigncode may take besides waiting for time-stamps: hashing the
# image twice (seconds for 2 GiB) and a token's signature.
SIGNING_SECONDS = 300.0
# A file that holds a key or its passphrase should be its owner's alone.
SHARED_BITS = stat.S_IRWXG | stat.S_IRWXO


class SigningError(Exception):
    pass


class SigningUsageError(SigningError):
    """A signing option that names a file unfit for it: a wrong command line."""


@dataclass
class SigningKey:
    certificate: Optional[str] = None
    private_key: Optional[str] = None
    pkcs12: Optional[str] = None
    pkcs11_module: Optional[str] = None
    extra_certs: Optional[str] = None   # intermediates to carry beside the certificate
    passphrase: Optional[bytes] = None
    timestamp_urls: List[str] = field(default_factory=list)
    timestamp_timeout: float = DEFAULT_TIMESTAMP_TIMEOUT
    signing_time: Optional[int] = None
    tool: str = "sign"                  # the tool that signs, for its warnings
    warnings: List[str] = field(default_factory=list)

    @property
    def on_token(self):
        return self.pkcs11_module is not None


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value <= 3600:
        raise argparse.ArgumentTypeError(f"{text!r} is no number of seconds above 0 and at "
                                         "most 3600")
    return value


def add_signing_options(parser):
    group = parser.add_argument_group(
        "signing (the last step, with osslsigncode, SHA-256)",
        f"The key's passphrase (a token's PIN) is read from --sign-pass-file FILE or else\n"
        f"from the environment variable {PASSPHRASE_ENVIRONMENT}; it is never taken from the\n"
        f"command line. Without --timestamp-url, {source_date.VARIABLE} (when set) is the\n"
        f"signing time, so signing is reproducible.")
    group.add_argument("--sign-cert", metavar="CERT",
                       help="the signing certificate with its chain (PEM or DER), or a "
                            "pkcs11: URI of it on the token")
    group.add_argument("--sign-key", metavar="KEY",
                       help="its private key (PEM or DER), or a pkcs11: URI (RFC 7512) of it "
                            "on a token, with --sign-pkcs11-module")
    group.add_argument("--sign-pkcs12", metavar="FILE",
                       help="certificate and key in one PKCS#12 file, instead of the two")
    group.add_argument("--sign-extra-certs", metavar="FILE",
                       help="more certificates (PEM or DER) the signature carries: the "
                            "intermediates of a certificate that does not bring them, such "
                            "as one on a token given by its pkcs11: URI")
    group.add_argument("--sign-pkcs11-module", metavar="LIB",
                       help="the PKCS#11 module of the token or HSM that holds the key")
    group.add_argument("--sign-pass-file", metavar="FILE",
                       help="a file holding the key's passphrase or the token's PIN")
    group.add_argument("--timestamp-url", metavar="URL", action="append",
                       help="an RFC 3161 time-stamping server to countersign with; repeat "
                            "it for more, tried in order until one answers")
    group.add_argument("--timestamp-timeout", metavar="SECONDS", type=_seconds,
                       default=DEFAULT_TIMESTAMP_TIMEOUT,
                       help="how long each time-stamping server may take to answer "
                            f"(tried twice; default {DEFAULT_TIMESTAMP_TIMEOUT:g})")


def _readable(path, what):
    try:
        user_paths.check_input(path, what)
    except user_paths.PathError as error:
        raise SigningError(str(error)) from None


def _shared_secrets(secrets):
    """As ssh does, a secret that others can read is used, with a warning:
    one line for each of (what, path) whose mode lets group or others in."""
    for what, path in secrets:
        try:
            mode = os.stat(path).st_mode
        except (OSError, TypeError):
            continue
        if mode & SHARED_BITS:
            yield (f"{what} {path} can be read by others (mode {stat.S_IMODE(mode):04o}): "
                   f"make it yours alone (chmod go= {path})")


def _checked_uri(uri, what):
    try:
        return pkcs11_uri.parse(uri)
    except pkcs11_uri.UriError as error:
        raise SigningError(f"{what} {pkcs11_uri.shown(uri)}: {error}") from None


def signing_key(arguments, tool="sign") -> Optional[SigningKey]:
    """The signing request the options make, checked; None when unsigned."""
    pair = (arguments.sign_cert, arguments.sign_key)
    if arguments.sign_pkcs12 is not None and any(value is not None for value in pair):
        raise SigningError("--sign-pkcs12 holds certificate and key: give it without "
                           "--sign-cert and --sign-key")
    if (arguments.sign_cert is None) != (arguments.sign_key is None):
        raise SigningError("--sign-cert and --sign-key go together")
    if arguments.sign_pkcs12 is None and arguments.sign_cert is None:
        for option, value in (("--sign-pass-file", arguments.sign_pass_file),
                              ("--sign-extra-certs", arguments.sign_extra_certs),
                              ("--timestamp-url", arguments.timestamp_url),
                              ("--sign-pkcs11-module", arguments.sign_pkcs11_module)):
            if value is not None:
                raise SigningError(f"{option} needs --sign-cert and --sign-key, "
                                   "or --sign-pkcs12")
        return None
    key = SigningKey(arguments.sign_cert, arguments.sign_key, arguments.sign_pkcs12,
                     arguments.sign_pkcs11_module, timestamp_urls=arguments.timestamp_url or [],
                     timestamp_timeout=arguments.timestamp_timeout)
    token_key = pkcs11_uri.is_uri(key.private_key)
    if token_key and not key.on_token:
        raise SigningError("a pkcs11: key needs --sign-pkcs11-module LIB (the token's "
                           "PKCS#11 module)")
    if key.on_token and not token_key:
        raise SigningError("--sign-pkcs11-module needs --sign-key pkcs11:... (the key's URI "
                           "on the token)")
    if key.on_token:
        _checked_uri(key.private_key, "the key")
        _readable(key.pkcs11_module, "the PKCS#11 module")
    elif key.private_key is not None:
        _readable(key.private_key, "the key")
    if pkcs11_uri.is_uri(key.certificate):
        if not key.on_token:
            raise SigningError("a pkcs11: certificate needs --sign-pkcs11-module LIB")
        _checked_uri(key.certificate, "the certificate")
    elif key.certificate is not None:
        _readable(key.certificate, "the certificate")
    if key.pkcs12 is not None:
        _readable(key.pkcs12, "the PKCS#12 file")
    if arguments.sign_extra_certs is not None:
        _readable(arguments.sign_extra_certs, "the extra certificates file")
        try:
            read_file(arguments.sign_extra_certs, read_certificates, "the extra certificates file")
        except UnreadableFile as error:
            raise SigningUsageError(str(error)) from None
        key.extra_certs = arguments.sign_extra_certs
    for url in key.timestamp_urls:
        if urllib.parse.urlsplit(url).scheme not in ("http", "https"):
            raise SigningError(f"--timestamp-url {url} is no http:// or https:// URL")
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
    if key.on_token and key.passphrase is None:
        raise SigningError("the token's PIN was not given: "
                           + tool_messages.PASSPHRASE_HELP)
    if not key.timestamp_urls:
        try:
            key.signing_time = source_date.source_date_epoch()
        except source_date.SourceDateError as error:
            raise SigningError(str(error)) from None
    try:
        host_tools.require(signer_tool.NAME, "to sign")
    except host_tools.ToolMissing as error:
        raise SigningError(str(error)) from None
    files = [("the PKCS#12 file", key.pkcs12),
             ("the passphrase file", arguments.sign_pass_file)]
    if not key.on_token:
        files.insert(0, ("the key", key.private_key))
    # Said when signing starts, after every refusal the tool may make.
    key.tool = tool
    key.warnings = [f"{tool}: warning: {warning}" for warning in _shared_secrets(files)]
    return key


def _signer():
    try:
        return signer_tool.find("to sign")
    except (host_tools.ToolMissing, signer_tool.SignerUnusable) as error:
        raise SigningError(str(error)) from None


def _redacted(text, passphrase):
    if passphrase:
        for line in passphrase.decode("utf-8", "replace").splitlines() or [""]:
            if line.strip():
                text = text.replace(line, REDACTED)
    return text


def _key_options(key: SigningKey):
    if key.pkcs12 is not None:
        return ["-pkcs12", os.path.abspath(key.pkcs12)] + _extra_certificates(key)
    options = []
    if key.on_token:
        # Without -pkcs11engine: osslsigncode finds the engine itself, and
        # 2.5 fails to load it when it is named by its path.
        options += ["-pkcs11module", os.path.abspath(key.pkcs11_module)]
    if pkcs11_uri.is_uri(key.certificate):
        options += ["-pkcs11cert", key.certificate]
    else:
        options += ["-certs", os.path.abspath(key.certificate)]
    options += ["-key", key.private_key if key.on_token else os.path.abspath(key.private_key)]
    return options + _extra_certificates(key)


def _extra_certificates(key: SigningKey):
    return [] if key.extra_certs is None else ["-ac", os.path.abspath(key.extra_certs)]


def sign_image(source, destination, key: SigningKey):
    """Signs the image at source into destination, which must not exist. On
    failure nothing is left at destination."""
    for warning in key.warnings:
        print(warning, file=sys.stderr)
    if key.on_token:
        reason = pkcs11_probe.check(key.pkcs11_module, key.private_key, key.certificate,
                                    key.passphrase)
        if reason is not None:
            raise SigningError(reason)
    command = [_signer().path, "sign"] + _key_options(key)
    if key.passphrase is not None:
        command += ["-readpass", READ_PASSPHRASE_FROM_STDIN]
    command += ["-h", DIGEST]
    if key.signing_time is not None:
        command += ["-time", str(key.signing_time)]
    files = ["-in", os.path.abspath(source), "-out", os.path.abspath(destination)]
    if key.timestamp_urls:
        with TimestampRelay(key.timestamp_urls, key.timestamp_timeout) as relay:
            result = _run_signer(command + ["-ts", relay.url] + files, key, destination,
                                 SIGNING_SECONDS + relay.budget)
        if result.returncode != 0 and relay.asked and not relay.answered:
            raise SigningError(relay.failure_message())
    else:
        result = _run_signer(command + files, key, destination, SIGNING_SECONDS)
    if result.returncode != 0:
        output = _redacted(result.stdout.decode("utf-8", "replace"), key.passphrase)
        raise SigningError(tool_messages.signing_failure(output, key.passphrase is not None))


def _run_signer(command, key, destination, deadline):
    # Proxies are for the servers, which the relay reaches; never for it.
    env = dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    try:
        result = children.run(command, input=key.passphrase or b"", timeout=deadline, env=env)
    except subprocess.TimeoutExpired:
        result = None
    if result is None or result.returncode != 0:
        if os.path.exists(destination):
            os.unlink(destination)
    if result is None:
        raise SigningError(f"osslsigncode did not finish signing within {deadline:g} s "
                           "(a token or a server that stopped answering?); it was stopped")
    return result
