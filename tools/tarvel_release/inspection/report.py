"""One inspection of a built installer: its payload, its image properties
and its signature, as readable lines or as a JSON record."""
import dataclasses
import hashlib
import os
from dataclasses import dataclass
from typing import List, Optional

from ..cli.terminal_text import LINE_BREAK, shown
from ..pe.properties import ImageProperties, read_image_properties
from .payload_check import NO_PAYLOAD, PayloadReport, check_payload
from ..pe.image import whole_image
from ..pe.runnable import installer_problems
from ..pe.resources import open_image, read_resources
from ..authenticode.context import make_context
from ..signing.signature_check import (GOOD_STATUSES, STATUS_NONE, STATUS_UNCHECKED,
                                       STATUS_VALID, Signature, judge_signatures,
                                       read_signatures)

HASH_PIECE = 4 << 20


@dataclass
class Inspection:
    path: str
    size: int
    sha256: str
    payload: PayloadReport
    image: ImageProperties
    signature: Signature
    # Why Windows would not start it as an installer (see pe.runnable).
    program: List[str] = dataclasses.field(default_factory=list)
    # What the caller requires of the primary signature beyond its being valid.
    require_trusted: bool = False
    require_signer: Optional[str] = None  # the SHA-256 of the signer's certificate

    @property
    def problems(self) -> List[str]:
        problems = list(self.payload.problems)
        if not self.image.is_x64_gui:
            # Not the stub at all, so not a plain stub either.
            problems = [p for p in problems if p != NO_PAYLOAD]
        problems = [f"the image {problem}" for problem in self.program] + problems
        if self.signature.status == STATUS_UNCHECKED:
            problems.append(f"the signature could not be checked: {self.signature.detail}")
        elif self.signature.status not in GOOD_STATUSES:
            problems.append(f"the signature is {self.signature.status}: "
                            f"{self.signature.detail}")
        return problems + self._unmet_requirements()

    def _unmet_requirements(self):
        unmet = []
        signature = self.signature
        if self.require_trusted and signature.trusted is not True:
            anchors = signature.anchors or "a root this machine trusts"
            unmet.append("the image is not signed, and --require-trusted asks for a trusted "
                         "signature" if signature.status == STATUS_NONE else
                         f"the signature is not trusted: it does not chain to {anchors} "
                         "(--require-trusted)")
        if self.require_signer is not None and signature.fingerprint != self.require_signer:
            unmet.append(f"the signer's certificate is not the one --require-signer names "
                         f"({self.require_signer}): it is "
                         f"{signature.fingerprint or 'absent'}")
        return unmet


def inspect_installer(path, context=None) -> Inspection:
    # Only what is read (headers, the resource directory, the start of each
    # resource, and the whole file a piece at a time for its hash) comes
    # into memory, whatever the size of the payload; every structure is
    # read within bounds, so a hostile image costs no more.
    with open_image(path, limit_reason="a PE file's offsets are 32-bit") as image:
        pe = whole_image(image)
        resources = read_resources(pe)
        signatures = read_signatures(image)
        file_digest, digests, signed_digests = _digests(image, resources, signatures)
        signature = judge_signatures(signatures, context or make_context(), signed_digests)
        return Inspection(path, len(image), file_digest,
                          check_payload(resources, hashes=digests),
                          read_image_properties(pe, resources), signature,
                          installer_problems(pe, len(image)))


def _digests(image, resources, signatures):
    """The SHA-256 of the file and of each resource's data, and the
    Authenticode digests its signatures need, in one pass over the file
    through one buffer: the resources never share bytes, so each piece read
    goes to the file's hash, to the few resources it holds and to the
    signatures' digests over their runs. Gives the file's digest,
    {(data_rva, size): digest} and {algorithm: Authenticode digest}."""
    spans = sorted((r.data.start, r.data.start + len(r.data), (r.data_rva, len(r.data)))
                   for r in resources)
    hashes = [hashlib.sha256() for _ in spans]
    whole = hashlib.sha256()
    signed = {name: hashlib.new(name) for name in signatures.algorithms}
    runs = signatures.layout.runs if signed else []
    buffer = memoryview(bytearray(HASH_PIECE))
    source, size, at, first = image.source.fileno(), len(image), 0, 0
    while at < size:
        got = os.preadv(source, [buffer[:min(HASH_PIECE, size - at)]], at)
        if got == 0:
            raise OSError(f"the file ends at byte {at:,}, before its {size:,} bytes were read")
        piece, end = buffer[:got], at + got
        whole.update(piece)
        for start, stop in runs:
            if max(start, at) < min(stop, end):
                for digest in signed.values():
                    digest.update(piece[max(start, at) - at:min(stop, end) - at])
        while first < len(spans) and spans[first][1] <= at:
            first += 1
        for (start, stop, _), digest in zip(spans[first:], hashes[first:]):
            if start >= end:
                break
            if max(start, at) < min(stop, end):
                digest.update(piece[max(start, at) - at:min(stop, end) - at])
        at = end
    for digest in signed.values():
        digest.update(bytes(signatures.layout.padding))
    return (whole.hexdigest(), {key: digest.hexdigest()
                                for (_, _, key), digest in zip(spans, hashes)},
            {name: digest.digest() for name, digest in signed.items()})


def as_record(inspection):
    record = {"file": os.path.abspath(inspection.path), "size": inspection.size,
              "sha256": inspection.sha256,
              "payload": dataclasses.asdict(inspection.payload),
              "image": dataclasses.asdict(inspection.image),
              "signature": dataclasses.asdict(inspection.signature),
              "problems": inspection.problems, "ready": not inspection.problems}
    return record


def error_record(path, reason):
    """The JSON record of a file that could not be inspected."""
    return {"file": os.path.abspath(path), "error": reason, "problems": [reason],
            "ready": False}


def _cabinet_text(cabinet):
    folders = ", ".join(folder["method"] + (f", window 2^{folder['window_bits']}"
                                            if folder["window_bits"] else "")
                        for folder in cabinet["folders"]) or "no folder"
    files = ", ".join(f"{held['name']} ({held['size']:,} bytes)" for held in cabinet["files"])
    return f"{folders}; holds {files or 'no file'}"


def _image_text(image):
    mitigations = [name for name, on in (("ASLR", image.aslr),
                                         ("high-entropy VA", image.high_entropy_va),
                                         ("NX", image.nx), ("CFG", image.cfg)) if on]
    runtime = ("imports a run-time library: " + ", ".join(image.runtime_libraries)
               if image.runtime_libraries else "no run-time library")
    return [f"image: {image.machine}, {image.subsystem}, {', '.join(mitigations) or 'no mitigations'}",
            f"  binds at load: {', '.join(image.imports) or 'nothing'}",
            f"  delay-loaded: {', '.join(image.delay_imports) or 'nothing'}",
            f"  {runtime}; manifest level {image.manifest_level or 'none'}"
            + ("" if image.manifest_ui_access is None else
               f" (uiAccess {str(image.manifest_ui_access).lower()})")]


def _trust_text(signature, anchors):
    if signature.trusted is None:
        return ""
    return f"; chains to {anchors}" if signature.trusted else f"; not chained to {anchors}"


def _program_text(signature):
    named = [f'"{signature.description}"' if signature.description else None, signature.url]
    named = [part for part in named if part]
    return f"{LINE_BREAK}  program {', '.join(named)}" if named else ""


def _timestamp_text(stamp):
    text = f"time-stamped {stamp['time'] or 'at an unreadable time'} by " \
           f"{stamp['signer'] or 'an unnamed authority'}"
    if not stamp["verified"]:
        return text + f" (not verified: {stamp['problem']})"
    return text + ("" if stamp["trusted"] else " (its authority is not trusted)")


def _nested_text(nested, anchors):
    text = f"{LINE_BREAK}  nested signature {nested.index}: {nested.status}"
    if nested.subject:
        text += f", subject {nested.subject}"
    text += _trust_text(nested, anchors)
    if nested.status != STATUS_VALID and nested.detail:
        text += f" ({nested.detail})"
    if nested.timestamp is not None:
        text += f"; {_timestamp_text(nested.timestamp)}"
    text += _program_text(nested)
    for warning in nested.warnings:
        text += f"{LINE_BREAK}    warning: {warning}"
    return text


def _signature_text(signature):
    """The signature's lines, joined with LINE_BREAK."""
    text = f"signature: {signature.status}"
    anchors = signature.anchors or "a root this machine trusts"
    if signature.subject:
        text += f", subject {signature.subject}"
        if signature.issuer and signature.issuer != signature.subject:
            text += f", issuer {signature.issuer}"
    text += _trust_text(signature, anchors)
    if signature.status == STATUS_UNCHECKED:
        text += f" ({signature.detail})"
    text += _program_text(signature)
    if signature.digest:
        text += f"{LINE_BREAK}  digest {signature.digest}; signed {signature.signing_time or 'at no stated time'}"
    if signature.not_before or signature.not_after:
        text += (f"{LINE_BREAK}  certificate valid from {signature.not_before or '?'} to "
                 f"{signature.not_after or '?'}")
    if len(signature.chain) > 1:
        text += LINE_BREAK + "  path " + " <- ".join(reversed(signature.chain))
    if signature.timestamp is not None:
        text += LINE_BREAK + "  " + _timestamp_text(signature.timestamp)
    elif signature.status not in (STATUS_NONE, STATUS_UNCHECKED):
        text += LINE_BREAK + "  no time-stamp"
    for nested in signature.signatures[1:]:
        text += _nested_text(nested, anchors)
    for warning in signature.warnings:
        text += f"{LINE_BREAK}warning: {warning}"
    return text


def as_text(inspection):
    payload = inspection.payload
    lines = [f"{inspection.path}: {inspection.size:,} bytes, SHA-256 {inspection.sha256}",
             f"payload: {payload.form}"]
    for entry in payload.entries:
        kind = entry.kind
        if entry.cabinet:
            kind += ": " + _cabinet_text(entry.cabinet)
        lines.append(f"  {entry.type} {entry.name}: {entry.size:,} bytes, {kind}")
        lines.append(f"    SHA-256 {entry.sha256}")
    lines.append(f"previous version: {payload.previous_version or 'none'}")
    lines += _image_text(inspection.image)
    lines.append(_signature_text(inspection.signature))
    lines += [f"note: {note}" for note in payload.notes]
    if inspection.problems:
        lines += [f"refused: {problem}" for problem in inspection.problems]
    else:
        lines.append("ready: the stub takes this payload")
    # Names, versions and subjects come from the file: each line is shown
    # escaped, so none can start a line, move the cursor or hide the next.
    return "\n".join(shown(line) for line in lines)
