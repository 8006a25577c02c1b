"""The command-line conventions the release tools share: the usage line
names the command as it was called (tools/pack, tarvel-pack, ...), long
options are never abbreviated (a prefix of one is refused, so a typo cannot
pick another option), an option that takes one value is refused when given
twice (so a script's second -o never silently wins), --version prints the
project's version, and --help ends with the exit codes.

A usage error is exit status 2 with the usage and the error on stderr,
escaped like every message; a tool that prints JSON prints its record of
the error too when --json was given. Help or a version that cannot be
written (stdout closed or full) is exit status 1 with the reason.
"""
import argparse
import json
import sys
import textwrap

from . import tool_main
from . import tool_version
from .terminal_text import escaped, say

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


class _Once(argparse.Action):
    """Stores an option's one value; the option given again is an error."""

    def __call__(self, parser, namespace, values, option_string=None):
        given = namespace.__dict__.setdefault(_GIVEN, set())
        if self.dest in given:
            parser.error(f"{option_string} given twice: {option_string} may be given once")
        given.add(self.dest)
        setattr(namespace, self.dest, values)


_GIVEN = "_options_given"  # on the namespace while it is parsed


class ToolParser(argparse.ArgumentParser):
    """The tools' parser: single-valued options once (every option added
    with the default action, in any group), usage errors and help written
    as the module says. `usage_record(message)` is the JSON record of a
    usage error, printed on stdout when --json was given."""

    def __init__(self, *arguments, usage_record=None, **options):
        super().__init__(*arguments, **options)
        self.register("action", None, _Once)
        self.register("action", "store", _Once)
        self.usage_record = usage_record
        self._argv = []

    def parse_known_args(self, args=None, namespace=None):
        self._argv = list(sys.argv[1:] if args is None else args)
        arguments, rest = super().parse_known_args(args, namespace)
        arguments.__dict__.pop(_GIVEN, None)
        return arguments, rest

    def error(self, message):
        if self.usage_record is not None and "--json" in self._argv:
            tool_main.write_stdout(json.dumps(self.usage_record(message), indent=2) + "\n")
        try:
            sys.stderr.write(self.format_usage())
        except (OSError, ValueError, AttributeError):
            pass  # stderr is gone; the status still tells
        say(self.prog, f"error: {message}")
        sys.exit(EXIT_USAGE)

    def write_out(self, text):
        """Writes help or a version on stdout; exit status 1, saying why,
        when it cannot be written."""
        reason = tool_main.write_stdout(text)
        if reason is not None:
            say(self.prog, f"cannot write to stdout: {reason}")
            sys.exit(EXIT_FAILED)

    def _print_message(self, message, file=None):
        if message and (file is None or file is sys.stdout):
            self.write_out(message)
        else:
            super()._print_message(message, file)


def make_parser(description, epilog="", usage=None, exit_codes=(), usage_record=None):
    parts = [part for part in (epilog.strip("\n"), exit_codes_text(exit_codes) if exit_codes
                               else "") if part]
    parser = ToolParser(
        prog=escaped(called_name()), description=description, usage=usage,
        epilog="\n\n".join(parts), formatter_class=argparse.RawDescriptionHelpFormatter,
        allow_abbrev=False, usage_record=usage_record)
    tool_version.add_version_option(parser)
    return parser


def add_quiet_option(parser):
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print no summary on success")
