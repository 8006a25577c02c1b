#!/usr/bin/env python3
"""Signing commands for sign_command_test.py that a shell line cannot be:

    sign_command_helper.py raw KEY        ECDSA with KEY (openssl), printed as r and s
    sign_command_helper.py stubborn FILE  writes its pid to FILE, ignores SIGTERM, never ends
    sign_command_helper.py record FILE KEY
                                          writes its input and environment to FILE, then
                                          signs with KEY (openssl pkeyutl)
"""
import json
import os
import signal
import subprocess
import sys
import time


def der_integers(der):
    """r and s of a DER ECDSA-Sig-Value."""
    values, at = [], 2 if der[1] < 0x80 else 3
    while at < len(der):
        length = der[at + 1]
        values.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
        at += 2 + length
    return values


def openssl_sign(key, digest):
    return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-pkeyopt",
                           "digest:" + os.environ["TARVEL_SIGN_DIGEST"]],
                          input=digest, stdout=subprocess.PIPE, check=True).stdout


def main():
    mode = sys.argv[1]
    if mode == "raw":
        r, s = der_integers(openssl_sign(sys.argv[2], sys.stdin.buffer.read()))
        sys.stdout.buffer.write(r.to_bytes(32, "big") + s.to_bytes(32, "big"))
    elif mode == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        with open(sys.argv[2], "w") as out:
            out.write(str(os.getpid()))
        while True:
            time.sleep(1)
    elif mode == "record":
        digest = sys.stdin.buffer.read()
        with open(sys.argv[2], "w") as out:
            json.dump({"digest": digest.hex(),
                       "environment": {name: value for name, value in os.environ.items()
                                       if name.startswith("TARVEL_SIGN_")}}, out)
        sys.stdout.buffer.write(openssl_sign(sys.argv[3], digest))


if __name__ == "__main__":
    main()
