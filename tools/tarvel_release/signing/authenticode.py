"""Authenticode signing for pack and sign, with osslsigncode or through a
signing command.

The key is a file (PEM or DER, with the certificate beside it), a PKCS#12
file, or an object on a token or HSM named by a pkcs11: URI (RFC 7512),
reached through the module given with --sign-pkcs11-module; or it is out of
reach, behind a signing command (--sign-command) that signs one digest,
and the tools build the signature themselves (command_signing.py).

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
from dataclasses import dataclass, field
from typing import List, Optional

from ..cli import children
from ..cli import host_tools
from ..authenticode.certificates import UnreadableFile, read_certificates, read_file
from . import pkcs11_probe
from . import pkcs11_uri
from . import signer_tool
from ..cli import source_date
from ..cli import terminal_text
from . import signer_messages as tool_messages
from . import timestamp_url
from ..cli import user_paths

DIGEST = "sha256"
DIGESTS = ("sha256", "sha384", "sha512")
PASSPHRASE_ENVIRONMENT = "TARVEL_SIGN_PASSPHRASE"
READ_PASSPHRASE_FROM_STDIN = "/dev/stdin"
REDACTED = "<passphrase>"
# A passphrase file holds one line; anything larger is not one.
MAX_PASSPHRASE_FILE = 64 * 1024
DEFAULT_TIMESTAMP_TIMEOUT = 30.0
MAX_SECONDS = 3600
SIGN_COMMAND_TIMEOUT = 120.0
# What signing through a command needs beyond the standard library: the
# modules and their Debian packages.
COMMAND_SIGNING_MODULES = (("asn1crypto", "python3-asn1crypto"),
                           ("cryptography", "python3-cryptography"))
# What osslsigncode may take besides waiting for time-stamps: hashing the
# image twice (seconds for 2 GiB) and a token's signature.
SIGNING_SECONDS = 300.0
# A file that holds a key or its passphrase should be its owner's alone:
# who else may read or change it, by the mode's bits.
SHARED_ACCESS = (("its group", stat.S_IRGRP, stat.S_IWGRP),
                 ("others", stat.S_IROTH, stat.S_IWOTH))


class SigningError(Exception):
    pass


class SigningUsageError(SigningError):
    """A wrong command line among the signing options (options that do not
    go together, a file unfit for its option): exit status 2."""


@dataclass
class SigningKey:
    certificate: Optional[str] = None
    private_key: Optional[str] = None
    pkcs12: Optional[str] = None
    pkcs11_module: Optional[str] = None
    extra_certs: Optional[str] = None   # intermediates to carry beside the certificate
    passphrase: Optional[bytes] = None
    timestamp_urls: List[timestamp_url.TimestampUrl] = field(default_factory=list)
    timestamp_timeout: float = DEFAULT_TIMESTAMP_TIMEOUT
    signing_time: Optional[int] = None
    tool: str = "sign"                  # the tool that signs, for its warnings
    warnings: List[str] = field(default_factory=list)
    digest: str = DIGEST
    description: Optional[str] = None
    url: Optional[str] = None
    # Set by sign: the signature is added to those the image carries.
    nest: bool = False
    # The signing command's words and the signer's certificates, first the
    # signer's own; None for the other key forms.
    command: Optional[List[str]] = None
    command_timeout: float = SIGN_COMMAND_TIMEOUT
    certificates: Optional[list] = None
    # Set by sign --timestamp-only: no key, time-stamps added to the image's
    # signatures.
    timestamp_only: bool = False

    @property
    def on_token(self):
        return self.pkcs11_module is not None


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value <= MAX_SECONDS:
        raise argparse.ArgumentTypeError(f"{text!r} is no number of seconds above 0 and at "
                                         "most 3600")
    return value


def _timestamp_url(text):
    try:
        return timestamp_url.parse(text)
    except timestamp_url.UrlError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_signing_options(parser):
    group = parser.add_argument_group(
        "signing (the last step: Authenticode, with osslsigncode or a signing command)",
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
    group.add_argument("--timestamp-url", metavar="URL", action="append", type=_timestamp_url,
                       help="an RFC 3161 time-stamping server to countersign with; repeat "
                            "it for more, tried in order until one answers (credentials "
                            "as in http://user:token@host/ are sent as HTTP Basic "
                            "authentication)")
    group.add_argument("--timestamp-timeout", metavar="SECONDS", type=_seconds,
                       help="how long each time-stamping server may take for its whole "
                            "answer, from connecting to its last byte (tried twice; default "
                            f"{DEFAULT_TIMESTAMP_TIMEOUT:g})")

    group.add_argument("--sign-command", metavar="CMD",
                       help="a command that signs a digest with the key of --sign-cert (the "
                            "signer's certificate first, then its intermediates), given on "
                            "its stdin; it prints the signature (see docs/signing.md)")
    group.add_argument("--sign-command-timeout", metavar="SECONDS", type=_seconds,
                       help="how long the signing command may take (default "
                            f"{SIGN_COMMAND_TIMEOUT:g})")
    group.add_argument("--digest", choices=DIGESTS,
                       help=f"the signature's digest algorithm (default {DIGEST})")
    group.add_argument("--description", metavar="TEXT",
                       help="the program's name, which Windows shows when it asks to run it")
    group.add_argument("--url", metavar="URL",
                       help="the address Windows links from that name")


def check_signing_usage(parser, arguments):
    """Usage errors (exit 2) among the signing options, for after parsing."""
    if arguments.timestamp_timeout is not None and not arguments.timestamp_url:
        parser.error("--timestamp-timeout needs --timestamp-url")


def _readable(path, what):
    try:
        user_paths.check_input(path, what)
    except user_paths.PathError as error:
        raise SigningError(str(error)) from None


def _shared_access(mode):
    """Who besides the owner may read or change a file of this mode, in
    words ("its group can read it"), or None."""
    said = []
    for who, read, write in SHARED_ACCESS:
        verbs = [verb for bit, verb in ((read, "read"), (write, "change")) if mode & bit]
        if verbs:
            said.append((who, " and ".join(verbs)))
    if not said:
        return None
    if len(said) == 2 and said[0][1] == said[1][1]:
        return f"its group and others can {said[0][1]} it"
    return " and ".join(f"{who} can {verbs} it" for who, verbs in said)


def _shared_secrets(secrets):
    """A secret that others may read or change is used, with a warning (ssh
    would refuse such a key; a build's key is often a CI secret whose mode
    the user does not choose): one line for each of (what, path)."""
    for what, path in secrets:
        try:
            mode = os.stat(path).st_mode
        except (OSError, TypeError):
            continue
        access = _shared_access(mode)
        if access is not None:
            yield (f"{what} {path} is not yours alone: {access} (mode "
                   f"{stat.S_IMODE(mode):04o}); make it so with chmod go= {path}")


def _one_line(raw, where):
    """The passphrase a pass file or the environment holds: one line, its
    line end not part of it, as osslsigncode and the token check read it."""
    line = raw[:-2] if raw.endswith(b"\r\n") else raw[:-1] if raw.endswith(b"\n") else raw
    if b"\n" in line or b"\r" in line:
        raise SigningError(f"{where} holds more than one line: put the passphrase alone on "
                           "its one line")
    return line


def _checked_uri(uri, what, kind):
    try:
        return pkcs11_uri.parse_for(uri, kind)
    except pkcs11_uri.UriError as error:
        raise SigningError(f"{what} {pkcs11_uri.shown(uri)}: {error}") from None


def signing_key(arguments, tool="sign") -> Optional[SigningKey]:
    """The signing request the options make, checked; None when unsigned."""
    if arguments.sign_command is not None:
        return _command_key(arguments)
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
        _refuse_unsigned_options(arguments)
        return None
    if arguments.sign_command_timeout is not None:
        raise SigningUsageError("--sign-command-timeout needs --sign-command")
    key = SigningKey(arguments.sign_cert, arguments.sign_key, arguments.sign_pkcs12,
                     arguments.sign_pkcs11_module, timestamp_urls=arguments.timestamp_url or [],
                     timestamp_timeout=arguments.timestamp_timeout or DEFAULT_TIMESTAMP_TIMEOUT,
                     tool=tool)
    _signature_options(key, arguments)
    token_key = pkcs11_uri.is_uri(key.private_key)
    if token_key and not key.on_token:
        raise SigningError("a pkcs11: key needs --sign-pkcs11-module LIB (the token's "
                           "PKCS#11 module)")
    if key.on_token and not token_key:
        raise SigningError("--sign-pkcs11-module needs --sign-key pkcs11:... (the key's URI "
                           "on the token)")
    if key.on_token:
        _checked_uri(key.private_key, "the key", pkcs11_uri.PRIVATE_KEY)
        _readable(key.pkcs11_module, "the PKCS#11 module")
    elif key.private_key is not None:
        _readable(key.private_key, "the key")
    if pkcs11_uri.is_uri(key.certificate):
        if not key.on_token:
            raise SigningError("a pkcs11: certificate needs --sign-pkcs11-module LIB")
        _checked_uri(key.certificate, "the certificate", pkcs11_uri.CERTIFICATE)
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
    if arguments.sign_pass_file is not None:
        try:
            key.passphrase = user_paths.read_input(
                arguments.sign_pass_file, "the passphrase file", limit=MAX_PASSPHRASE_FILE,
                limit_reason="a passphrase file holds one line")
        except user_paths.PathError as error:
            raise SigningError(str(error)) from None
        key.passphrase = _one_line(key.passphrase,
                                   f"the passphrase file {arguments.sign_pass_file}")
        if not key.passphrase:
            raise SigningError(f"the passphrase file {arguments.sign_pass_file} is empty: "
                               "put the key's passphrase in it")
    elif PASSPHRASE_ENVIRONMENT in os.environ:
        key.passphrase = _one_line(os.environb[PASSPHRASE_ENVIRONMENT.encode()],
                                   PASSPHRASE_ENVIRONMENT)
        if not key.passphrase:
            raise SigningError(f"{PASSPHRASE_ENVIRONMENT} is set but empty: set it to the "
                               "key's passphrase, or unset it for a key in the clear")
    if key.on_token and key.passphrase is None:
        raise SigningError("the token's PIN was not given: "
                           + tool_messages.PASSPHRASE_HELP)
    if key.timestamp_urls:
        _timestamp_relay()
    _set_signing_time(key)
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


def _timestamp_relay():
    """The relay's module, imported only to time-stamp: its check of the
    servers' replies needs python3-asn1crypto and python3-cryptography,
    which signing without a time-stamp does not."""
    try:
        from . import timestamp_relay
    except ImportError as error:
        module = (error.name or "asn1crypto").split(".")[0]
        raise SigningError(f"time-stamping needs the Python module {module} (Debian: "
                           f"python3-{module})") from None
    return timestamp_relay


def _set_signing_time(key):
    if not key.timestamp_urls:
        try:
            key.signing_time = source_date.source_date_epoch()
        except source_date.SourceDateError as error:
            raise SigningError(str(error)) from None


def _refuse_unsigned_options(arguments):
    for option, value in (("--digest", arguments.digest),
                          ("--description", arguments.description), ("--url", arguments.url),
                          ("--sign-command-timeout", arguments.sign_command_timeout)):
        if value is not None:
            raise SigningUsageError(f"{option} is for a signature: give a key (--sign-cert "
                                    "with --sign-key or --sign-command, or --sign-pkcs12)")


def _signature_options(key, arguments):
    key.digest = arguments.digest or DIGEST
    key.description, key.url = arguments.description, arguments.url
    for option, value in (("--description", key.description), ("--url", key.url)):
        if value is not None and not value.isprintable():
            raise SigningUsageError(f"{option} is one line of printable text")
    if key.url is not None and not key.url.isascii():
        raise SigningUsageError(f"--url {key.url} is not ASCII: give it percent-encoded")


def command_signing_modules():
    """(command_signing, sign_command), imported when first needed, so
    that signing with osslsigncode needs no more than it did; SigningError
    naming the Debian package when a module they need is missing."""
    for module, package in COMMAND_SIGNING_MODULES:
        try:
            __import__(module)
        except ImportError:
            raise SigningError(f"this Python ({sys.executable}) has no module {module}: "
                               f"install {package}, or run the tools with Debian's python3") \
                from None
    from . import command_signing, sign_command
    return command_signing, sign_command


def _command_key(arguments):
    """The signing request of --sign-command: the certificate file, the
    command, and no key of any other form."""
    command_signing, sign_command = command_signing_modules()
    for option, value in (("--sign-key", arguments.sign_key),
                          ("--sign-pkcs12", arguments.sign_pkcs12),
                          ("--sign-pkcs11-module", arguments.sign_pkcs11_module),
                          ("--sign-pass-file", arguments.sign_pass_file)):
        if value is not None:
            raise SigningUsageError(f"--sign-command signs with a key only it reaches: give it "
                                    f"without {option}")
    if arguments.sign_cert is None or pkcs11_uri.is_uri(arguments.sign_cert):
        raise SigningUsageError("--sign-command needs --sign-cert FILE: the signer's "
                                "certificate, then its intermediates")
    try:
        words = sign_command.split(arguments.sign_command)
    except sign_command.SignCommandError as error:
        raise SigningUsageError(str(error)) from None
    try:
        data = user_paths.read_input(arguments.sign_cert, "the certificate",
                                     limit=command_signing.MAX_CERTIFICATE_FILE,
                                     limit_reason="a certificate file holds a chain")
        certificates = command_signing.load_certificates(data, arguments.sign_cert)
        sign_command.key_type(command_signing.public_key(certificates[0]))
    except sign_command.SignCommandError as error:
        raise SigningError(f"the certificate {arguments.sign_cert}: {error}") from None
    except (user_paths.PathError, command_signing.CommandSigningError) as error:
        raise SigningError(str(error)) from None
    key = SigningKey(arguments.sign_cert, timestamp_urls=arguments.timestamp_url or [],
                     timestamp_timeout=arguments.timestamp_timeout or DEFAULT_TIMESTAMP_TIMEOUT,
                     command=words,
                     certificates=certificates)
    if arguments.sign_command_timeout is not None:
        key.command_timeout = arguments.sign_command_timeout
    _signature_options(key, arguments)
    _set_signing_time(key)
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
        try:
            print(terminal_text.shown(warning), file=sys.stderr)
        except (OSError, ValueError, AttributeError):
            pass  # stderr is gone
    if key.command is not None or key.timestamp_only:
        command_signing, _ = command_signing_modules()
        try:
            if key.timestamp_only:
                command_signing.timestamp_image(source, destination, key)
            else:
                command_signing.sign_image(source, destination, key)
        except command_signing.CommandSigningError as error:
            raise SigningError(str(error)) from None
        return
    if key.on_token:
        reason = pkcs11_probe.check(key.pkcs11_module, key.private_key, key.certificate,
                                    key.passphrase)
        if reason is not None:
            raise SigningError(reason)
    command = [_signer().path, "sign"] + _key_options(key)
    if key.passphrase is not None:
        command += ["-readpass", READ_PASSPHRASE_FROM_STDIN]
    command += ["-h", key.digest]
    if key.description is not None:
        command += ["-n", key.description]
    if key.url is not None:
        command += ["-i", key.url]
    if key.nest:
        command += ["-nest"]
    if key.signing_time is not None:
        command += ["-time", str(key.signing_time)]
    files = ["-in", os.path.abspath(source), "-out", os.path.abspath(destination)]
    if key.timestamp_urls:
        with _timestamp_relay().TimestampRelay(key.timestamp_urls,
                                               key.timestamp_timeout) as relay:
            result = _run_signer(command + ["-ts", relay.url] + files, key, destination,
                                 SIGNING_SECONDS + relay.budget)
        if result.returncode != 0 and relay.asked and not relay.answered:
            raise SigningError(relay.failure_message())
        if result.returncode == 0 and relay.passed_over() is not None:
            print(f"{key.tool}: warning: {relay.passed_over()}", file=sys.stderr)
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
