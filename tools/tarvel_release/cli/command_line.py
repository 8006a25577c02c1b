"""The command-line conventions the release tools share: the usage line
names the command as it was called (tools/pack, tarvel-pack, ...), long
options are never abbreviated (a prefix of one is refused, so a typo cannot
pick another option), --version prints the project's version, and --help
ends with the exit codes.
"""
import argparse
import sys
import textwrap

from . import tool_version

EXIT_SUCCESS = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
HELP_WIDTH = 78
STOPPED_TEXT = ("Stopped by SIGINT, SIGTERM or SIGHUP, it stops the programs it started, "
                "removes its temporary files and ends by that signal (a shell shows 130, 143 "
                "or 129).")


def called_name():
    return sys.argv[0] if sys.argv and sys.argv[0] else "tool"


def exit_codes_text(codes):
    """The exit-code table for --help, from (code, meaning) pairs."""
    width = max(len(str(code)) for code, _ in codes)
    lines = ["exit codes:"]
    for code, meaning in codes:
        lines.append(textwrap.fill(meaning, HELP_WIDTH, initial_indent=f"  {str(code):<{width}}  ",
                                   subsequent_indent=" " * (width + 4)))
    return "\n".join(lines + [textwrap.fill(STOPPED_TEXT, HELP_WIDTH)])


def make_parser(description, epilog="", usage=None, exit_codes=()):
    parts = [part for part in (epilog.strip("\n"), exit_codes_text(exit_codes) if exit_codes
                               else "") if part]
    parser = argparse.ArgumentParser(
        prog=called_name(), description=description, usage=usage,
        epilog="\n\n".join(parts), formatter_class=argparse.RawDescriptionHelpFormatter,
        allow_abbrev=False)
    tool_version.add_version_option(parser)
    return parser


def add_quiet_option(parser):
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no summary on success")
