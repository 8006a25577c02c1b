"""Signs an installer built earlier (Authenticode, SHA-256, osslsigncode).

    tools/sign INSTALLER.exe [-o OUT.exe] --sign-cert CERT --sign-key KEY
    tools/sign INSTALLER.exe [-o OUT.exe] --sign-pkcs12 FILE
    tools/sign INSTALLER.exe [-o OUT.exe] --sign-pkcs11-module LIB \
        --sign-key 'pkcs11:token=...;object=...' --sign-cert CERT

Without -o the installer is replaced by its signed form; a signature it
carries already is replaced. The key's passphrase (a token's PIN) comes
from --sign-pass-file FILE or the environment variable
TARVEL_SIGN_PASSPHRASE. Time-stamping servers are tried in order, each
within --timestamp-timeout; without one, SOURCE_DATE_EPOCH (when set) is
the signing time.
The signed image is verified before it is put in place; when signing fails
nothing is left at OUT, and the installer is unchanged.
"""
import os
import sys

from .cli import command_line, summary, temporaries, tool_main, user_paths
from .packing import finishing
from .pe import payload_copy
from .pe.image import ImageError, whole_image
from .pe.image_file import ImageFile
from .signing.authenticode import (SigningError, SigningUsageError, add_signing_options,
                                   signing_key)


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
              "             | --sign-pkcs12 FILE) [--sign-extra-certs FILE]\n"
              "            [--sign-pass-file FILE]\n"
              "            [--timestamp-url URL]... [--timestamp-timeout SECONDS]",
        exit_codes=EXIT_CODES)
    parser.add_argument("installer", metavar="INSTALLER.exe", help="the installer to sign")
    parser.add_argument("-o", "--output", metavar="OUT.exe",
                        help="where the signed installer goes (default: in place)")
    command_line.add_quiet_option(parser)
    add_signing_options(parser)
    return parser.parse_args(argv)


def check(arguments):
    """The signing key and OUT, checked before the installer is read."""
    key = signing_key(arguments, "sign")
    if key is None:
        raise SigningError("give --sign-cert and --sign-key, or --sign-pkcs12")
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
    """The size of the open installer, refused unless it is a whole PE image."""
    size = user_paths.checked_size(source, given, limit_reason="a PE file's offsets are 32-bit")
    # What inspect would not read as a PE image is no installer to sign.
    try:
        whole_image(ImageFile(source, size))
    except ImageError as error:
        raise ImageError(f"{given} is not a whole PE image: {error}") from None
    return size


def sign(arguments, source, size, key, output):
    """Signs a copy of the open installer and puts it at OUT; the summary's
    lines (None with --quiet)."""
    # The copy is signed beside OUT and renamed into place only when it
    # verifies, so neither OUT nor the installer is ever half-written.
    try:
        scratch = temporaries.make_folder(".sign-", output.directory)
    except temporaries.TemporaryError as error:
        raise SigningError(f"cannot write {output.given}: {error.reason}") from None
    try:
        copy = os.path.join(scratch, "unsigned.exe")
        _copy_installer(source, size, copy, arguments.installer)
        # Signed in place, the installer keeps its mode; a new OUT gets
        # what a linker would give it.
        in_place = os.path.realpath(arguments.installer) == output.path
        os.chmod(copy, os.fstat(source.fileno()).st_mode & 0o7777 if in_place
                 else user_paths.new_file_mode(0o777))
        finishing.sign_in_place(copy, key)
        # Described before it becomes OUT (see summary.py).
        lines = None if arguments.quiet else summary.output_lines(output.given, copy)
        temporaries.commit(copy, output.path)
    except OSError as error:
        raise SigningError(user_paths.write_failure(error, output.given, scratch)) from None
    finally:
        temporaries.remove(scratch)
    return lines


def _copy_installer(source, size, copy, given):
    """Copies the size bytes of the open installer to the new file copy,
    refusing an installer that changed size meanwhile."""
    with open(copy, "xb") as out:
        try:
            payload_copy.copy_bytes(source.fileno(), out.fileno(), size)
        except payload_copy.PayloadChanged:
            raise SigningError(f"cannot read {given}: it became shorter while being copied") \
                from None
        copied = os.fstat(out.fileno()).st_size
    if copied != size:
        raise SigningError(f"cannot copy {given}: the copy has {copied:,} of its {size:,} bytes")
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
            size = check_installer(source, arguments.installer)
            lines = sign(arguments, source, size, key, output)
    except SigningUsageError as error:
        print(f"sign: {error}", file=sys.stderr)
        return command_line.EXIT_USAGE
    except (SigningError, ImageError, user_paths.PathError) as error:
        print(f"sign: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        given = arguments.output or arguments.installer
        print(f"sign: {user_paths.write_failure(error, given)}", file=sys.stderr)
        return 1
    summarise(lines)
    return 0


if __name__ == "__main__":
    tool_main.run("sign", main)
