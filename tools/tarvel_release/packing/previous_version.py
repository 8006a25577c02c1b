"""The previous version a differential payload carries (RT_RCDATA 1): what
the stub can use, for pack to refuse and inspect to report alike.

The stub splices the text between double quotes into the setup program's
command line (--previous-version="TEXT") and looks for it in the installed
version's uninstall path, so it must be a dotted version of digits, such as
1.2.3.4 or 7: a quote or a space in it would open new arguments to the
setup program. And the whole command line must fit the stub's buffer, or
every run ends with exit code 105.

Room on that command line, in UTF-16 units. The stub composes

    "SETUP" --install-archive="ARCHIVE" --previous-version="TEXT" SWITCHES

in a buffer of 1,040 units, the terminator included: 1,039 for the text.
SETUP and ARCHIVE are files in the work directory, and the stub refuses
(exit code 108) a path that does not fit its 260-unit path buffer, so the
longer of the two names takes at most 259 units with the directory and the
shorter one as much less as its name is shorter: with the archive named
TARVEL.PACKED.7Z (16 units) and setup.exe (9), 259 and 252 units. The fixed
text takes 23 units around the two paths and 22 around the version. The
stub forwards its own arguments; those the updater gives, " --system-level
--tarvel-beta" at the longest, take 29. That leaves 1,039 - 259 - 252 - 45 -
29 = 454 units for the version (fewer with a longer archive name).

A differential payload's version must also fit the installed version's
uninstall path, which the stub reads into its 260-unit path buffer and
looks for the version in: a longer one is never found (exit code 111).
"""

COMMAND_LINE_UNITS = 1040 - 1
PATH_UNITS = 260 - 1
SETUP_NAME = "setup.exe"
INSTALL_FIXED_UNITS = len('"" --install-archive=""')
VERSION_FIXED_UNITS = len(' --previous-version=""')
STUB_SWITCHES = " --system-level --tarvel-beta"
DIGITS = frozenset("0123456789")
# As much of a rejected version as a message shows.
SHOWN = 40


def version_room(archive_name):
    """The longest version that fits the setup program's command line in the
    worst case, with the archive named archive_name."""
    directory = PATH_UNITS - max(len(archive_name), len(SETUP_NAME))
    paths = 2 * directory + len(archive_name) + len(SETUP_NAME)
    return (COMMAND_LINE_UNITS - paths - INSTALL_FIXED_UNITS - VERSION_FIXED_UNITS -
            len(STUB_SWITCHES))


def _shown(text):
    return repr(text if len(text) <= SHOWN else text[:SHOWN] + "...")


def version_problem(text, archive_name, differential):
    """None when the stub can hand `text` to the setup program as the
    previous version (and, in a differential payload, find it in the
    installed version's uninstall path), else why not (a predicate: "is
    empty", ...)."""
    if text == "":
        return "is empty"
    room = version_room(archive_name)
    units = len(text.encode("utf-16-le")) // 2
    if units > room:
        return (f"is {len(text):,} characters long: the setup program's command line has "
                f"room for {room} (the stub ends every run with exit code 105 otherwise)")
    if differential and units > PATH_UNITS:
        return (f"is {len(text):,} characters long: the installed version's uninstall path, "
                f"in which the stub looks for it, holds at most {PATH_UNITS} (the stub ends "
                "every run with exit code 111 otherwise)")
    if not all(part and DIGITS.issuperset(part) for part in text.split(".")):
        return (f"{_shown(text)} is not a dotted version of digits such as 1.2.3.4: the stub "
                "puts it between double quotes on the setup program's command line")
    return None
