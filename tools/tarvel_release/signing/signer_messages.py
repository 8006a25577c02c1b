"""The messages of the programs the release tools run (osslsigncode),
turned into our own one-line reasons where we know what they mean. A message we do not know is shown in full after our reason, never as
the only text.
"""
import re

from ..cli import terminal_text

PASSPHRASE_HELP = ("give it with --sign-pass-file FILE or in the environment variable "
                   "TARVEL_SIGN_PASSPHRASE")
# osslsigncode when OpenSSL could not open the key with the passphrase given.
WRONG_PASSPHRASE = re.compile(r"^Failed to (decode private key|parse PKCS#12) file: (.*) "
                              r"\(Wrong password\?\)$", re.MULTILINE)
# OpenSSL's error stack adds nothing the summary lines do not say.
OPENSSL_ERROR_STACK_LINE = re.compile(r"^[0-9A-F]{8,}:error:")
# Its prompt, printed once per try when no passphrase came.
PASSPHRASE_PROMPT = "Enter PEM pass phrase:"


def signing_failure(output, passphrase_given):
    """The reason for a failed osslsigncode sign; output has no passphrase in it."""
    wrong = WRONG_PASSPHRASE.search(output)
    if wrong:
        what = "key" if wrong.group(1) == "decode private key" else "PKCS#12 file"
        if passphrase_given:
            return (f"the passphrase does not open the {what} {wrong.group(2)}: check the one "
                    "in --sign-pass-file or TARVEL_SIGN_PASSPHRASE")
        return (f"the {what} {wrong.group(2)} is encrypted and no passphrase was given: "
                + PASSPHRASE_HELP)
    lines = [line for line in output.splitlines()
             if line.strip() and not OPENSSL_ERROR_STACK_LINE.match(line)
             and line.strip() != PASSPHRASE_PROMPT]
    return terminal_text.with_lines("osslsigncode could not sign the installer:", lines)
