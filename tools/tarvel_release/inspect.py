"""Inspects a built installer on Linux without running it.

    tools/inspect INSTALLER.exe [--json] [--ca-file FILE] [--tsa-ca-file FILE]
                  [--crl-file FILE] [--require-trusted] [--require-signer SHA256]

Prints the payload form (full or differential), each payload resource with
its type, name, size and what it is, the previous version, the image's
properties and its signature, checked with its time-stamp as Windows
checks it (status none, valid, broken, expired, revoked or not checked),
each nested signature on its own; the first one's status is the image's.
Exits with 1, giving every reason, when the stub would refuse or mishandle
the payload at run time (or the signature is anything but valid or none,
or the file is not an x64 GUI program Windows maps and starts), with 2 when the file
cannot be read as a whole PE image (cut off, malformed in a way Windows'
loader refuses, or no PE image at all), with 3 when the report cannot be
written, else with 0.
With --json one JSON record is printed on stdout whatever the outcome; for
a file that could not be read it holds the file, the error and "ready":
false (for a wrong command line the file is null).
"""
import argparse
import json

from .cli import command_line, terminal_text, tool_main
from .cli.host_tools import ToolMissing
from .cli.user_paths import PathError, check_input
from .inspection.report import as_record, as_text, error_record, inspect_installer
from .pe.image import ImageError
from .authenticode.certificates import UnreadableFile
from .signing.signature_check import Trust

FINGERPRINT_DIGITS = 64
EXIT_READY = 0
EXIT_REFUSED = 1
EXIT_UNREADABLE = 2
EXIT_NO_REPORT = 3
EXIT_CODES = ((EXIT_READY, "the stub can use the payload"),
              (EXIT_REFUSED, "the stub would refuse or mishandle the payload, the signature "
                             "is broken, expired, revoked or could not be checked (not "
                             "checked), untrusted with --require-trusted or another "
                             "signer's with --require-signer, or the image is no x64 GUI "
                             "program Windows maps and starts (every reason is printed); an "
                             "unsigned or validly signed image is 0"),
              (EXIT_UNREADABLE, "the file is not a whole PE image (cut off, malformed, or no PE "
                                "image at all) or cannot be read, or the command line is "
                                "wrong"),
              (EXIT_NO_REPORT, "the report could not be written (stdout full, closed, or a "
                               "pipe nobody reads): no verdict was given"))


def _unreadable(path, error):
    """The reason the file could not be inspected, and the message for
    stderr."""
    if isinstance(error, PathError):
        return str(error), str(error)
    if isinstance(error, MemoryError):
        reason = "not enough memory to read it (is a memory limit set for this process?)"
    elif isinstance(error, OSError) and error.errno is not None:
        return (f"cannot read it: {error.strerror}", f"cannot read {path}: {error.strerror}")
    else:
        reason = str(error)
    return reason, f"{path}: {reason}"


def report(text, status):
    """Prints the report; its status, or EXIT_NO_REPORT when stdout takes
    none of it, so that a verdict nobody saw is never taken for one."""
    reason = tool_main.write_stdout(text + "\n")
    if reason is None:
        return status
    terminal_text.say("inspect", f"the report could not be written: {reason}")
    return EXIT_NO_REPORT


def failure_record(reason):
    """The JSON record of a run that failed before it knew what it
    inspects (a wrong command line, no memory left)."""
    return {"file": None, "error": reason, "problems": [reason], "ready": False}


def usage_record(message):
    return failure_record(f"the command line is wrong: {message}")


def parse_arguments(argv):
    parser = command_line.make_parser(__doc__.split("\n\n")[0], exit_codes=EXIT_CODES,
                                      usage_record=usage_record,
                                      usage="%(prog)s INSTALLER.exe [--json] [--ca-file FILE] "
                                            "[--tsa-ca-file FILE] [--crl-file FILE]\n"
                                            "               [--require-trusted] "
                                            "[--require-signer SHA256]")
    parser.add_argument("installer", metavar="INSTALLER.exe", help="the installer to read")
    parser.add_argument("--json", action="store_true", help="print a JSON record")
    parser.add_argument("--ca-file", metavar="FILE",
                        help="trust anchors (PEM or DER) the signer should chain to (default: "
                             "this machine's CA list)")
    parser.add_argument("--tsa-ca-file", metavar="FILE",
                        help="trust anchors (PEM or DER) for time-stamping authorities "
                             "(default: this machine's CA list)")
    parser.add_argument("--crl-file", metavar="FILE",
                        help="revocation lists (PEM or DER) to check the signer against, "
                             "offline")
    parser.add_argument("--require-trusted", action="store_true",
                        help="refuse (exit 1) unless the first signature chains to a trust "
                             "anchor")
    parser.add_argument("--require-signer", metavar="SHA256", type=_fingerprint,
                        help="refuse (exit 1) unless the first signature's certificate has "
                             "this SHA-256 fingerprint (hex, colons allowed)")
    return parser.parse_args(argv)


def _fingerprint(text):
    cleaned = text.replace(":", "").lower()
    if len(cleaned) != FINGERPRINT_DIGITS or cleaned.strip("0123456789abcdef"):
        raise argparse.ArgumentTypeError(f"{text!r} is no SHA-256 fingerprint "
                                         f"({FINGERPRINT_DIGITS} hex digits)")
    return cleaned


def check(arguments):
    """The trust files, checked as inputs; the trust they make."""
    for what, given in (("the CA file", arguments.ca_file),
                        ("the TSA CA file", arguments.tsa_ca_file),
                        ("the revocation list", arguments.crl_file)):
        if given is not None:
            check_input(given, what)
    try:
        return Trust(arguments.ca_file, arguments.tsa_ca_file, arguments.crl_file).context()
    except UnreadableFile as error:
        # A trust file that holds nothing to trust is a wrong command line.
        raise PathError(str(error)) from None


def summarise(arguments, inspection):
    """Prints the inspection as text or JSON; the exit status."""
    return report(json.dumps(as_record(inspection), indent=2) if arguments.json
                  else as_text(inspection), EXIT_REFUSED if inspection.problems else EXIT_READY)


def main(argv):
    arguments = parse_arguments(argv)
    try:
        context = check(arguments)
        inspection = inspect_installer(arguments.installer, context)
        inspection.require_trusted = arguments.require_trusted
        inspection.require_signer = arguments.require_signer
    except (PathError, OSError, ImageError, ToolMissing, MemoryError) as error:
        reason, line = _unreadable(arguments.installer, error)
        terminal_text.say("inspect", line)
        if arguments.json:
            return report(json.dumps(error_record(arguments.installer, reason), indent=2),
                          EXIT_UNREADABLE)
        return EXIT_UNREADABLE
    except Exception as error:
        # A fault of inspect's own still leaves the record a script reads;
        # the tool's wrapper then reports it on stderr.
        if arguments.json:
            report(json.dumps(error_record(arguments.installer,
                                           f"unexpected error: {type(error).__name__}"),
                              indent=2), EXIT_UNREADABLE)
        raise
    return summarise(arguments, inspection)


if __name__ == "__main__":
    tool_main.run("inspect", main)
