"""RFC 3161 time-stamps added to Authenticode signatures built or read
here, as osslsigncode adds them: the query is for the signature value,
hashed with the signer's digest algorithm, asking for the server's
certificate; the token the server grants becomes the signer's unsigned
attribute 1.3.6.1.4.1.311.3.3.1.

The servers are asked through the relay (timestamp_relay.py), which tries
each in turn within its deadline and says what each did when none answers.
A nested signature (unsigned attribute 1.3.6.1.4.1.311.2.4.1) is stamped
as its primary is: every signature of a file that has no time-stamp gets
one.
"""
import hashlib
import urllib.error
import urllib.request

from asn1crypto import cms, core, tsp

from ..authenticode import unsigned_attributes
from ..authenticode.structures import RFC3161_TIMESTAMP
from .timestamp_relay import QUERY_TYPE, TimestampRelay

# An Authenticode signature of old carries its time-stamp as a PKCS #9
# countersignature instead.
STAMPS = (RFC3161_TIMESTAMP, "counter_signature")
# How long the relay may take beyond its own servers' deadlines.
RELAY_SLACK_SECONDS = 5.0


class TimestampError(Exception):
    pass


def query(signer: cms.SignerInfo) -> bytes:
    algorithm = signer["digest_algorithm"]["algorithm"].native
    return tsp.TimeStampReq({
        "version": "v1",
        "message_imprint": {
            "hash_algorithm": {"algorithm": algorithm, "parameters": core.Null()},
            "hashed_message": hashlib.new(algorithm, signer["signature"].native).digest(),
        },
        "cert_req": True,
    }).dump()


def _stamped(signer):
    return any(attribute["type"].native in STAMPS
               for attribute in unsigned_attributes.attributes(signer))


def unstamped(signature: cms.ContentInfo):
    return [signer for signer in unsigned_attributes.signers(signature)
            if not _stamped(signer)]


def _token(reply, sent):
    """The time-stamp token of a granted reply, checked to be for `sent`."""
    try:
        token = tsp.TimeStampResp.load(reply)["time_stamp_token"]
        info = token["content"]["encap_content_info"]["content"].parsed
        imprint = info["message_imprint"]
        asked = tsp.TimeStampReq.load(sent)["message_imprint"]
        if imprint["hashed_message"].native != asked["hashed_message"].native:
            raise TimestampError("the time-stamping server gave a time-stamp of another "
                                 "signature")
        return cms.ContentInfo.load(token.dump())
    except (ValueError, TypeError, KeyError) as error:
        raise TimestampError(f"the time-stamping server's reply does not parse: {error}") \
            from None


def _ask(relay, sent):
    request = urllib.request.Request(relay.url, data=sent, headers={"Content-Type": QUERY_TYPE})
    # The relay is on 127.0.0.1 and reaches the servers itself, through
    # the proxies when they are set; it is never reached through one.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=relay.budget + RELAY_SLACK_SECONDS) as answer:
            return answer.read()
    except (urllib.error.URLError, OSError):
        if relay.asked and not relay.answered:
            raise TimestampError(relay.failure_message()) from None
        raise TimestampError("the time-stamping relay did not answer") from None


def add_timestamps(signature: cms.ContentInfo, urls, timeout) -> int:
    """Adds a time-stamp to each signer of signature that has none (in
    place); how many were added."""
    waiting = unstamped(signature)
    if not waiting:
        return 0
    with TimestampRelay(urls, timeout) as relay:
        # Nested signers first: a primary's new attributes are encoded from
        # its nested signatures as they are when the primary is changed.
        for signer in reversed(waiting):
            sent = query(signer)
            token = _token(_ask(relay, sent), sent)
            unsigned_attributes.add(signer, RFC3161_TIMESTAMP, token)
    return len(waiting)
