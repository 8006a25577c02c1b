"""Signs an installer built earlier with Authenticode (osslsigncode, or a signing command).

    tools/sign INSTALLER.exe [-o OUT.exe] --sign-cert CERT --sign-key KEY
    tools/sign INSTALLER.exe [-o OUT.exe] --sign-pkcs12 FILE
    tools/sign INSTALLER.exe [-o OUT.exe] --sign-pkcs11-module LIB \
        --sign-key 'pkcs11:token=...;object=...' --sign-cert CERT
    tools/sign INSTALLER.exe [-o OUT.exe] --sign-cert CHAIN --sign-command CMD
    tools/sign --timestamp-only INSTALLER.exe [-o OUT.exe] --timestamp-url URL

Without -o the installer is replaced by its signed form; a signature it
carries already is replaced (bytes after it are left out), or kept with
--nest, which adds the new one beside it. --timestamp-only signs nothing:
it adds a time-stamp to each signature of a signed installer that has none.
The key's passphrase (a token's PIN) comes from --sign-pass-file FILE or
the environment variable
TARVEL_SIGN_PASSPHRASE. Time-stamping servers are tried in order, each
within --timestamp-timeout; without one, SOURCE_DATE_EPOCH (when set) is
the signing time.
The signed image is verified before it is put in place; when signing fails
nothing is left at OUT, and the installer is unchanged.
"""
import os

from .cli import command_line, summary, temporaries, terminal_text, tool_main, user_paths
from .packing import finishing
from .pe import payload_copy
from .pe.image import DIRECTORY_SECURITY, ImageError, whole_image
from .pe.image_file import ImageFile
from .pe import certificate_table
from .signing.authenticode import SigningError, SigningKey, SigningUsageError, \
    add_signing_options, check_signing_usage, signing_key, DEFAULT_TIMESTAMP_TIMEOUT
from .pe.runnable import installer_problems


# The signature goes at the end of the file, at an offset and of a size
# that the certificate table gives in 32 bits: room is kept for one with
# its certificates and time-stamps.
SIGNATURE_ROOM = 1 << 20
SIGNABLE_SIZE = (1 << 32) - SIGNATURE_ROOM


EXIT_CODES = ((command_line.EXIT_SUCCESS, "the installer was signed; a summary that cannot be "
                                          "printed (stdout full or closed) is a warning on "
                                          "stderr, not a failure"),
              (command_line.EXIT_FAILED, "refused or failed, with the reason on stderr; OUT and "
                                         "the installer are untouched"),
              (command_line.EXIT_USAGE, "the command line is wrong"))


def parse_arguments(argv):
    parser = command_line.make_parser(
        __doc__.split("\n\n")[0], epilog=__doc__[__doc__.index("Without -o"):],
        usage="%(prog)s INSTALLER.exe [-o OUT.exe] [--quiet]\n"
              "            (--sign-cert CERT --sign-key KEY [--sign-pkcs11-module LIB]\n"
              "             | --sign-pkcs12 FILE | --sign-cert CHAIN --sign-command CMD)\n"
              "            [--sign-extra-certs FILE] [--sign-pass-file FILE]\n"
              "            [--timestamp-url URL]... [--timestamp-timeout SECONDS]\n"
              "            [--digest ALG] [--description TEXT] [--url URL] [--nest]\n"
              "       %(prog)s --timestamp-only INSTALLER.exe [-o OUT.exe]\n"
              "            --timestamp-url URL... [--timestamp-timeout SECONDS]",
        exit_codes=EXIT_CODES)
    parser.add_argument("installer", metavar="INSTALLER.exe", help="the installer to sign")
    parser.add_argument("-o", "--output", metavar="OUT.exe",
                        help="where the signed installer goes (default: in place)")
    command_line.add_quiet_option(parser)
    add_signing_options(parser)
    parser.add_argument("--nest", action="store_true",
                        help="add the signature to those the installer carries, keeping them")
    parser.add_argument("--timestamp-only", action="store_true",
                        help="sign nothing: add a time-stamp to each signature that has none")
    arguments = parser.parse_args(argv)
    check_signing_usage(parser, arguments)
    return arguments


# What --timestamp-only leaves alone: it signs nothing.
SIGNING_OPTIONS = ("sign_cert", "sign_key", "sign_pkcs12", "sign_pkcs11_module",
                   "sign_pass_file", "sign_command", "sign_command_timeout", "digest",
                   "description", "url")


def timestamp_only_key(arguments):
    for name in SIGNING_OPTIONS + ("nest",):
        if getattr(arguments, name) not in (None, False):
            option = "--" + name.replace("_", "-")
            raise SigningUsageError(f"--timestamp-only adds time-stamps and signs nothing: "
                                    f"give it without {option}")
    if not arguments.timestamp_url:
        raise SigningUsageError("--timestamp-only needs --timestamp-url URL")
    key = SigningKey(timestamp_urls=arguments.timestamp_url,
                     timestamp_timeout=arguments.timestamp_timeout or DEFAULT_TIMESTAMP_TIMEOUT,
                     timestamp_only=True)
    return key


def check(arguments):
    """The signing key and OUT, checked before the installer is read."""
    if arguments.timestamp_only:
        key = timestamp_only_key(arguments)
    else:
        key = signing_key(arguments, "sign")
    if key is None:
        raise SigningError("give --sign-cert and --sign-key, or --sign-pkcs12")
    key.nest = arguments.nest
    # Signing in place is what sign does without -o, so OUT may be the
    # installer itself; it may be no other input.
    output = user_paths.output_path(
        arguments.installer if arguments.output is None else arguments.output,
        [("the certificate", arguments.sign_cert), ("the key", arguments.sign_key),
         ("the PKCS#12 file", arguments.sign_pkcs12),
             ("the extra certificates file", arguments.sign_extra_certs),
         ("the passphrase file", arguments.sign_pass_file),
         ("the PKCS#11 module", arguments.sign_pkcs11_module)])
    return key, output


def check_installer(source, given):
    """The size of the open installer and how many of its bytes are signed,
    refused unless it is a whole PE image that leaves room for its signature
    below 4 GiB. Whatever else keeps Windows from starting it as an x64 GUI
    installer is a warning: a DLL or a console program is signed all the
    same. A signature it carries already ends what is signed, as
    osslsigncode puts its replacement at the end."""
    size = user_paths.checked_size(source, given, limit=SIGNABLE_SIZE,
                                   limit_reason="Windows cannot map it, and the signature "
                                                "would lie past the 4 GiB that a PE file's "
                                                "32-bit offsets reach")
    # What inspect would not read as a PE image is no installer to sign.
    try:
        image = whole_image(ImageFile(source, size))
    except ImageError as error:
        raise ImageError(f"{given} is not a whole PE image: {error}") from None
    for problem in installer_problems(image, size):
        terminal_text.say("sign", f"warning: {given} {problem}")
    signature = image.directory(DIRECTORY_SECURITY)
    if signature.rva == 0 or signature.rva + signature.size == size:
        return size, size
    # With bytes after it, the old signature would stay inside what the new
    # one signs.
    signed = signature.rva + signature.size
    terminal_text.say("sign", f"warning: {given} has {size - signed:,} bytes after its "
                      "signature, which no signature covers: they are left out of the signed "
                      "installer")
    return size, signed


def check_signed(source, size, key, given):
    """Refuses --nest and --timestamp-only for an installer that is not
    signed: there is no signature to add to."""
    if not (key.nest or key.timestamp_only):
        return
    try:
        certificate_table.read_signature(source, whole_image(ImageFile(source, size)), size)
    except certificate_table.TableError as error:
        option = "--nest" if key.nest else "--timestamp-only"
        raise SigningUsageError(f"{option} adds to the signatures of a signed installer: "
                                f"{given}: {error}") from None


def sign(arguments, source, size, key, output, length):
    """Signs a copy of the open installer's first length bytes and puts it
    at OUT; the summary's lines (None with --quiet)."""
    # The copy is signed beside OUT and renamed into place only when it
    # verifies, so neither OUT nor the installer is ever half-written.
    try:
        scratch = temporaries.make_folder(".sign-", output.directory)
    except temporaries.TemporaryError as error:
        raise SigningError(f"cannot write {output.given}: {error.reason}") from None
    try:
        copy = os.path.join(scratch, "unsigned.exe")
        _copy_installer(source, size, copy, arguments.installer, length)
        finishing.sign_in_place(copy, key)
        # Described before it becomes OUT (see summary.py), and before it
        # gets OUT's mode, which a umask may leave unreadable.
        lines = None if arguments.quiet else summary.output_lines(output.given, copy)
        # Signed in place, the installer keeps its owner, group and mode; a
        # new OUT gets what a linker would give it.
        installer = os.fstat(source.fileno())
        if os.path.realpath(arguments.installer) == output.path:
            _keep_owner(copy, installer, arguments.installer)
            os.chmod(copy, installer.st_mode & 0o7777)
        else:
            os.chmod(copy, user_paths.new_file_mode(0o777))
        temporaries.commit(copy, output.path)
    except OSError as error:
        raise SigningError(user_paths.write_failure(error, output.given, scratch)) from None
    finally:
        temporaries.remove(scratch)
    return lines


def _keep_owner(copy, installer, given):
    """Gives the signed copy the installer's owner and group (root signing
    another user's installer in place), or refuses when they cannot be
    given."""
    made = os.stat(copy)
    if (made.st_uid, made.st_gid) == (installer.st_uid, installer.st_gid):
        return
    try:
        os.chown(copy, installer.st_uid, installer.st_gid)
    except PermissionError:
        raise SigningError(f"cannot sign {given} in place: its owner and group "
                           f"({installer.st_uid}:{installer.st_gid}) cannot be kept by this "
                           "user; sign a copy with -o") from None


def _copy_installer(source, size, copy, given, length):
    """Copies the first length bytes of the open installer of size bytes to
    the new file copy, refusing an installer that changed size meanwhile."""
    with open(copy, "xb") as out:
        try:
            payload_copy.copy_bytes(source.fileno(), out.fileno(), length)
        except payload_copy.PayloadChanged:
            raise SigningError(f"cannot read {given}: it became shorter while being copied") \
                from None
        copied = os.fstat(out.fileno()).st_size
    if copied != length:
        raise SigningError(f"cannot copy {given}: the copy has {copied:,} of its {length:,} "
                           "bytes")
    if os.fstat(source.fileno()).st_size != size:
        raise SigningError(f"cannot read {given}: it changed size while being copied")


def summarise(lines):
    if lines is not None:
        summary.print_summary(lines, "sign")


def main(argv):
    arguments = parse_arguments(argv)
    try:
        key, output = check(arguments)
        # The installer is read through a bounded window and copied by the
        # kernel, so an installer of any size costs this process little memory.
        with user_paths.open_input(arguments.installer) as source:
            size, length = check_installer(source, arguments.installer)
            check_signed(source, size, key, arguments.installer)
            lines = sign(arguments, source, size, key, output, length)
    except SigningUsageError as error:
        terminal_text.say("sign", error)
        return command_line.EXIT_USAGE
    except (SigningError, ImageError, user_paths.PathError) as error:
        terminal_text.say("sign", error)
        return 1
    except OSError as error:
        given = arguments.output or arguments.installer
        terminal_text.say("sign", user_paths.write_failure(error, given))
        return 1
    summarise(lines)
    return 0


if __name__ == "__main__":
    tool_main.run("sign", main)
