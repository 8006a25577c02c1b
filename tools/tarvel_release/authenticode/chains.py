"""A certificate's path, built as Windows builds it: from the certificate
up, each one's issuer found by name among the certificates the signature
carries and the trust anchors, and checked to have signed it. Whether the
path is trusted (ends at an anchor) is a separate question of the finished
path; whether its certificates were valid is the verifier's, at a moment.
"""
from dataclasses import dataclass, field
from typing import List, Optional

from asn1crypto import x509

from .certificates import is_ca, name_text, signed_by

# No code-signing path is this long; a longer one is a loop or an attack.
MAX_PATH_LENGTH = 8


@dataclass
class CertificatePath:
    certificates: List[x509.Certificate] = field(default_factory=list)  # leaf first
    anchored: bool = False          # it ends at (or is issued by) a trust anchor
    problem: Optional[str] = None   # why it is broken, or None


def build_path(leaf, carried, anchors) -> CertificatePath:
    anchor_bytes = {anchor.dump() for anchor in anchors}
    pool = list(anchors) + list(carried)
    path = CertificatePath([leaf])
    current = leaf
    while True:
        if current.dump() in anchor_bytes:
            path.anchored = True
            return path
        if current.self_issued:
            problem = signed_by(current, current)
            if problem is not None:
                path.problem = f"the self-signed certificate {name_text(current.subject)}: " \
                               f"{problem}"
            return path
        candidates = [c for c in pool
                      if c.subject == current.issuer and c.dump() != current.dump()]
        if not candidates:
            # The path ends with what the signature carries.
            return path
        problems = []
        for candidate in candidates:
            problem = signed_by(current, candidate)
            if problem is None:
                break
            problems.append(problem)
        else:
            path.problem = (f"the certificate {name_text(current.subject)} is not signed by "
                            f"its issuer {name_text(current.issuer)}: {problems[0]}")
            return path
        if candidate.dump() not in anchor_bytes and not is_ca(candidate):
            path.problem = (f"the certificate {name_text(candidate.subject)} issued "
                            f"{name_text(current.subject)} but is not a CA")
            return path
        if len(path.certificates) >= MAX_PATH_LENGTH or \
                candidate.dump() in {held.dump() for held in path.certificates}:
            path.problem = f"the certificate path is longer than {MAX_PATH_LENGTH} or loops"
            return path
        path.certificates.append(candidate)
        current = candidate
