"""What the stub makes of an image's payload resources, read without
running it: the payload form, what each resource is, and every reason the
stub would refuse the payload or mishandle it at run time.

The stub enumerates the "B7" names and, for a full payload, the "BL" names,
and stops at the first one it does not take: a numeric identifier, a
zero-length resource, a name that begins with neither "tarvel" nor "setup",
or a second archive or setup resource. Every stop fails the run, so each
such resource is a problem of its own, wherever it sits in the directory.
"""
from dataclasses import dataclass, field
from typing import List, Optional

from ..cabinet import check as cabinet_check
from ..archive import seven_zip
from ..cabinet.header import CABINET_SIGNATURE
from ..pe.image_file import file_sha256
from ..packing.payload import ARCHIVE, PREVIOUS_VERSION, SETUP_CABINET, SEVEN_ZIP_SIGNATURE
from ..packing.previous_version import version_problem
from ..packing.res_files import STUB_OWN_RESOURCES
from ..packing.setup_program import cabinet_program_problems

ARCHIVE_TYPE = ARCHIVE[0]
CABINET_TYPE = SETUP_CABINET[0]
ARCHIVE_PREFIX = "tarvel"
SETUP_PREFIX = "setup"

# The stub's exit codes for each kind of failure.
EXIT_ARCHIVE_EXTRACTION_FAILED = 112
EXIT_SETUP_EXPANSION_FAILED = 115
EXIT_SETUP_EXTRACTION_FAILED = 116
EXIT_SETUP_LAUNCH_FAILED = 124

UTF16_UNIT = 2
VERSION_READ_LIMIT = 1 << 16

FORM_FULL = "full"
FORM_DIFFERENTIAL = "differential"
FORM_NONE = "none"
NO_PAYLOAD = "no payload at all: this is a plain stub"


@dataclass
class PayloadEntry:
    type: object
    name: object
    size: int
    kind: str
    sha256: Optional[str]  # None when the check was asked for no hashes
    cabinet: Optional[dict] = None


@dataclass
class PayloadReport:
    form: str
    entries: List[PayloadEntry] = field(default_factory=list)
    previous_version: Optional[str] = None
    problems: List[str] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)


def starts_with_no_case(name, prefix):
    """The stub's comparison: only the letters A to Z are folded."""
    if not isinstance(name, str) or len(name) < len(prefix):
        return False
    fold = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
    return name[:len(prefix)].translate(fold) == prefix


def starts_with(data, prefix):
    """Whether a resource's data (bytes, or a view of a mapped image) begins
    with prefix; only its first bytes are read."""
    return bytes(data[:len(prefix)]) == prefix


def label(resource):
    return f"{resource.type} {resource.name}"


def _previous_version(data):
    """The version text, or the reason the stub reads no version from it."""
    if not data:
        return None, "it is empty"
    if len(data) % UTF16_UNIT:
        return None, "its size is odd"
    if bytes(data[len(data) - UTF16_UNIT:]) != b"\0\0":
        return None, "its last UTF-16 unit is not 0"
    # Only the start is read: the stub passes the version on a command line,
    # which holds far less than VERSION_READ_LIMIT.
    text = bytes(data[:min(len(data) - UTF16_UNIT, VERSION_READ_LIMIT)])
    return text.decode("utf-16-le", "replace"), None


def _cabinet_details(header):
    """The cabinet's folders and files for the report; past the few the
    header reader lists, only how many more there are."""
    details = {"folders": [{"method": folder.method, "window_bits": folder.window_bits}
                           for folder in header.folders],
               "files": [{"name": held.name, "size": held.size} for held in header.files]}
    if header.declared_folders > len(header.folders):
        details["more_folders"] = header.declared_folders - len(header.folders)
    if header.declared_files > len(header.files):
        details["more_files"] = header.declared_files - len(header.files)
    return details


def _stop_reason(resource, enumerated_type):
    """Why the stub's enumeration stops at this resource before routing it,
    or None."""
    if isinstance(resource.name, int):
        return "has a numeric identifier"
    if not resource.data:
        return "is empty (zero length)"
    if _routed_prefix(resource, enumerated_type) is None:
        wanted = "TARVEL or SETUP" if enumerated_type == ARCHIVE_TYPE else "SETUP"
        return f"has a name that does not begin with {wanted}"
    return None


def _routed_prefix(resource, enumerated_type):
    # In the "BL" enumeration the archive path is filled already, so only a
    # "setup" name is taken.
    if enumerated_type == ARCHIVE_TYPE and starts_with_no_case(resource.name, ARCHIVE_PREFIX):
        return ARCHIVE_PREFIX
    if starts_with_no_case(resource.name, SETUP_PREFIX):
        return SETUP_PREFIX
    return None


def _kind(resource):
    if not resource.data:
        return "empty"
    if resource.type == ARCHIVE_TYPE and starts_with_no_case(resource.name, ARCHIVE_PREFIX):
        if not starts_with(resource.data, SEVEN_ZIP_SIGNATURE):
            return "not a 7z archive"
        return "7z archive" if seven_zip.archive_problem(resource.data) is None else \
            "7z archive, cut off or damaged"
    if resource.type == ARCHIVE_TYPE and starts_with_no_case(resource.name, SETUP_PREFIX):
        return "setup patch"
    if resource.type == CABINET_TYPE:
        return "cabinet" if starts_with(resource.data, CABINET_SIGNATURE) else \
            "not a cabinet"
    if (resource.type, resource.name) == PREVIOUS_VERSION:
        return "previous version"
    return "not read by the stub"


def _taken(resources, enumerated_type, report, exit_code):
    """The resources of one type that the stub routes, by prefix; a problem
    for each one it stops at."""
    taken = {ARCHIVE_PREFIX: [], SETUP_PREFIX: []}
    for resource in resources:
        if resource.type != enumerated_type:
            continue
        reason = _stop_reason(resource, enumerated_type)
        if reason is None:
            prefix = _routed_prefix(resource, enumerated_type)
            taken[prefix].append(resource)
            if len(taken[prefix]) > 1:
                what = {ARCHIVE_PREFIX: "archive", SETUP_PREFIX: "setup resource"}[prefix]
                reason = (f"is a second {what} beside {label(taken[prefix][0])}; "
                          "the stub takes one")
        if reason is not None:
            report.problems.append(f"{label(resource)} {reason}: the stub stops there "
                                   f"(exit code {exit_code})")
    return taken


def _check_archive(archives, report):
    if not archives:
        report.problems.append(f"no archive: no non-empty {ARCHIVE_TYPE} resource whose name "
                               f"begins with TARVEL (exit code {EXIT_ARCHIVE_EXTRACTION_FAILED})")
    for archive in archives[:1]:
        problem = seven_zip.archive_problem(archive.data)
        if problem:
            report.problems.append(f"{label(archive)} {problem}: the setup program "
                                   "could not unpack it")


def _cabinet_problems(cabinet, tested):
    """What the stub cannot use in the setup cabinet, from its header and,
    unless it was tested already, from its expansion tested from memory
    within the test's budget; each reason with the exit code the stub would
    end with, unless it was not checked."""
    expansion = f"(exit code {EXIT_SETUP_EXPANSION_FAILED})"
    header, problems = cabinet_check.header_problems(cabinet.data)
    if problems or tested:
        return [f"{problem} {expansion}" for problem in problems]
    problem = cabinet_check.budget_problem(header, len(cabinet.data))
    if problem:
        return [problem]
    with cabinet_check.in_memory(cabinet.data) as path:
        problem, program_problem = cabinet_program_problems(path, header,
                                                            cabinet_check.TEST_SECONDS)
    if problem and problem.startswith(cabinet_check.NOT_CHECKED):
        return [problem]
    if problem:
        return [f"{problem.replace(path, '(the cabinet)')} {expansion}"]
    if program_problem:
        return [f"holds a file that {program_problem}: the stub cannot start it as the setup "
                f"program (exit code {EXIT_SETUP_LAUNCH_FAILED})"]
    return []


def _check_cabinets(resources, report, tested):
    taken = _taken(resources, CABINET_TYPE, report, EXIT_SETUP_EXTRACTION_FAILED)
    cabinets = taken[SETUP_PREFIX]
    if not cabinets:
        report.problems.append(f"no setup cabinet: a full payload needs a non-empty "
                               f"{CABINET_TYPE} resource whose name begins with SETUP "
                               f"(exit code {EXIT_SETUP_EXTRACTION_FAILED})")
        return
    report.problems += [f"{label(cabinets[0])} {problem}"
                        for problem in _cabinet_problems(cabinets[0], tested)]


def _check_previous_version(resources, archive, report):
    for resource in resources:
        if (resource.type, resource.name) == PREVIOUS_VERSION:
            version, reason = _previous_version(resource.data)
            if reason is not None:
                report.notes.append(f"RT_RCDATA 1 {reason}: the stub reads no previous "
                                    "version from it")
            report.previous_version = version
            problem = None if version is None else \
                version_problem(version, archive.name if archive else ARCHIVE[1],
                                report.form == FORM_DIFFERENTIAL)
            if problem:
                report.problems.append(f"the previous version (RT_RCDATA 1) {problem}")
    if report.form == FORM_DIFFERENTIAL and report.previous_version is None:
        report.problems.append("a differential payload without a previous version "
                               "(RT_RCDATA 1, UTF-16LE text with its terminator): the "
                               "installed setup program cannot be checked against it")
    if report.form == FORM_FULL and report.previous_version is not None:
        report.notes.append("a full payload carries a previous version; the stub hands it "
                            "to the setup program")


def check_payload(resources, hashes=True, cabinet_tested=False) -> PayloadReport:
    """The payload report for an image's resources (pe_resources records),
    with each resource's SHA-256 unless hashes is false (a pass over the
    whole payload that pack's own check does without); hashes may also map
    each resource's (data_rva, size) to its SHA-256, computed already.
    cabinet_tested says the setup cabinet's expansion was tested already
    (pack tests the cabinet it packs from its file)."""
    payload = [resource for resource in resources
               if (resource.type, resource.name) not in STUB_OWN_RESOURCES]
    report = PayloadReport(FORM_NONE)
    for resource in payload:
        if isinstance(hashes, dict):
            digest = hashes[(resource.data_rva, len(resource.data))]
        else:
            digest = file_sha256(resource.data) if hashes else None
        entry = PayloadEntry(resource.type, resource.name, len(resource.data), _kind(resource),
                             digest)
        if entry.kind == "cabinet":
            header, _ = cabinet_check.header_problems(resource.data)
            if header is not None:
                entry.cabinet = _cabinet_details(header)
        report.entries.append(entry)
    taken = _taken(payload, ARCHIVE_TYPE, report, EXIT_ARCHIVE_EXTRACTION_FAILED)
    # A "setup" name among the "B7" resources makes the payload differential,
    # even one the stub stops at: that it is empty is the problem to report,
    # not a missing cabinet.
    if any(resource.type == ARCHIVE_TYPE and starts_with_no_case(resource.name, SETUP_PREFIX)
           for resource in payload):
        report.form = FORM_DIFFERENTIAL
    elif taken[ARCHIVE_PREFIX] or any(r.type == CABINET_TYPE for r in payload):
        report.form = FORM_FULL
    if not payload:
        report.problems.append(NO_PAYLOAD)
        return report
    _check_archive(taken[ARCHIVE_PREFIX], report)
    if report.form == FORM_DIFFERENTIAL:
        for resource in payload:
            if resource.type == CABINET_TYPE:
                report.notes.append(f"{label(resource)} is not looked at in a differential "
                                    "payload")
    elif report.form == FORM_FULL:
        _check_cabinets(payload, report, cabinet_tested)
    archives = taken[ARCHIVE_PREFIX]
    _check_previous_version(payload, archives[0] if archives else None, report)
    return report
