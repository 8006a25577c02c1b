"""Everything a verdict on a signature depends on, in one value: the trust
anchors for signers and for time-stamping authorities, the moment the
certificates are judged at, the usage a signer's certificate must allow,
and the revocation lists to check it against. Verifying is a function of a
signature and a context; judging at a time-stamp's time is the same check
with another moment (dataclasses.replace).
"""
import datetime
import functools
from dataclasses import dataclass
from typing import List, Optional

from asn1crypto import crl as asn1_crl
from asn1crypto import x509

from . import certificates
from .structures import CODE_SIGNING_USAGE

# Where Debian keeps the CA list this machine trusts.
MACHINE_ANCHORS = "/etc/ssl/certs/ca-certificates.crt"
MACHINE_ANCHORS_NAME = "a root this machine trusts"


@dataclass
class VerificationContext:
    # The anchors given; None for this machine's CA list, read only when a
    # signature needs it (an unsigned image never does).
    given_anchors: Optional[List[x509.Certificate]] = None
    anchors_name: str = MACHINE_ANCHORS_NAME       # how the report names them
    given_tsa_anchors: Optional[List[x509.Certificate]] = None
    tsa_anchors_name: str = MACHINE_ANCHORS_NAME
    tsa_anchors_given: bool = False                # --tsa-ca-file, not the machine's list
    crls: Optional[List[asn1_crl.CertificateList]] = None  # None: revocation not checked
    crl_name: Optional[str] = None
    moment: Optional[datetime.datetime] = None     # None: now
    usage: str = CODE_SIGNING_USAGE
    # Judge at the signature's own signing time when it has no time-stamp:
    # the check a signer makes of what it just signed, at its own clock.
    at_signing_time: bool = False

    def at(self) -> datetime.datetime:
        return self.moment or datetime.datetime.now(datetime.timezone.utc)

    @property
    def anchors(self) -> List[x509.Certificate]:
        return machine_anchors() if self.given_anchors is None else self.given_anchors

    @property
    def tsa_anchors(self) -> List[x509.Certificate]:
        return machine_anchors() if self.given_tsa_anchors is None else self.given_tsa_anchors


@functools.lru_cache(maxsize=1)
def machine_anchors() -> List[x509.Certificate]:
    """This machine's CA list, or none when it has none that can be read."""
    try:
        with open(MACHINE_ANCHORS, "rb") as source:
            return certificates.read_certificates(source.read())
    except (OSError, ValueError, TypeError):
        return []


def make_context(ca_file=None, tsa_ca_file=None, crl_file=None) -> VerificationContext:
    """The context the files name (each read in full, PEM or DER); the
    machine's CA list for what is not given. UnreadableFile names a file
    that holds no certificate (or no revocation list)."""
    context = VerificationContext()
    if ca_file is not None:
        context.given_anchors = certificates.read_file(ca_file, certificates.read_certificates,
                                                       "the CA file")
        context.anchors_name = f"a CA in {ca_file}"
    if tsa_ca_file is not None:
        context.given_tsa_anchors = certificates.read_file(
            tsa_ca_file, certificates.read_certificates, "the TSA CA file")
        context.tsa_anchors_name = f"a CA in {tsa_ca_file}"
        context.tsa_anchors_given = True
    if crl_file is not None:
        context.crls = certificates.read_file(crl_file, certificates.read_crls,
                                              "the revocation list file")
        context.crl_name = crl_file
    return context
