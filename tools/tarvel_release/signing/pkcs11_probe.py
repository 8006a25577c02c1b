"""Before osslsigncode signs with a key on a token, asks the token's PKCS#11
module what osslsigncode's messages do not tell apart (its engine says "the
private key was not found" for a wrong PIN, a missing token and a missing
object alike): does the module load, is there a token the URI names, does
the PIN open it, is the key (and a certificate named by URI) on it.

The module is loaded in a child process (this module run by its name, the PIN
on its standard input), so a module that crashes or stops answering costs
the tool only the child, stopped after PROBE_SECONDS. One login is made, as
osslsigncode's own would be; a wrong PIN is found before a second try.
"""
import ctypes
import os
import subprocess
import sys

from ..cli import children, locations
from . import pkcs11_uri

PROBE_SECONDS = 60.0

CKR_OK = 0
CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191
CKR_USER_ALREADY_LOGGED_IN = 0x100
PIN_ERRORS = {0xA0: "the PIN does not open the token", 0xA1: "the PIN is not valid",
              0xA2: "the PIN has a length the token does not take",
              0xA4: "the token's PIN is locked (too many wrong tries)"}
CKF_SERIAL_SESSION = 0x4
CKU_USER = 1
CKA_CLASS, CKA_LABEL, CKA_ID = 0x0, 0x3, 0x102
OBJECT_CLASSES = {b"private": 3, b"cert": 1, b"public": 2, b"secret-key": 4, b"data": 0}
# CK_TOKEN_INFO begins with label[32], manufacturerID[32], model[16] and
# serialNumber[16], blank-padded; the rest is read into spare room.
TOKEN_FIELDS = (("token", 0, 32), ("manufacturer", 32, 32), ("model", 64, 16),
                ("serial", 80, 16))
TOKEN_INFO_ROOM = 512

ULONG = ctypes.c_ulong
FUNCTION_NAMES = (
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo",
    "C_InitToken", "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession",
    "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState",
    "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",
    "C_FindObjects", "C_FindObjectsFinal")


class FunctionList(ctypes.Structure):
    _fields_ = [("version", ctypes.c_ubyte * 2)] + [(name, ctypes.c_void_p)
                                                     for name in FUNCTION_NAMES]


class Attribute(ctypes.Structure):
    _fields_ = [("type", ULONG), ("value", ctypes.c_void_p), ("length", ULONG)]


class ProbeFailed(Exception):
    pass


def _function(functions, name, *argument_types):
    return ctypes.CFUNCTYPE(ULONG, *argument_types)(getattr(functions, name))


def _described(uri):
    return pkcs11_uri.shown(uri)


def _find(call, session, attributes, what, uri):
    """Raises ProbeFailed unless the token holds the object uri names."""
    kind = attributes.get("type", b"private" if what == "key" else b"cert")
    values = [(CKA_CLASS, ULONG(OBJECT_CLASSES.get(kind, OBJECT_CLASSES[b"private"])))]
    for name, attribute in (("object", CKA_LABEL), ("id", CKA_ID)):
        if name in attributes:
            values.append((attribute, ctypes.create_string_buffer(attributes[name],
                                                                   len(attributes[name]))))
    template = (Attribute * len(values))(*[
        Attribute(attribute, ctypes.cast(ctypes.byref(value), ctypes.c_void_p),
                  ctypes.sizeof(value)) for attribute, value in values])
    if call("C_FindObjectsInit", session, template, len(values)) != CKR_OK:
        raise ProbeFailed(f"the token could not be searched for the {what} {_described(uri)}")
    handles, count = (ULONG * 1)(), ULONG()
    call("C_FindObjects", session, handles, 1, ctypes.byref(count))
    call("C_FindObjectsFinal", session)
    if count.value == 0:
        raise ProbeFailed(f"the token holds no {what} that {_described(uri)} names")


def probe(module, key_uri, cert_uri, pin):
    try:
        library = ctypes.CDLL(module)
    except OSError as error:
        raise ProbeFailed(f"cannot load the PKCS#11 module {module}: {error}") from None
    functions_pointer = ctypes.POINTER(FunctionList)()
    try:
        get_list = library.C_GetFunctionList
    except AttributeError:
        raise ProbeFailed(f"{module} is no PKCS#11 module (it has no C_GetFunctionList)") \
            from None
    get_list.restype = ULONG
    if get_list(ctypes.byref(functions_pointer)) != CKR_OK or not functions_pointer:
        raise ProbeFailed(f"the PKCS#11 module {module} gave no function list")
    functions = functions_pointer.contents
    types = {"C_Initialize": (ctypes.c_void_p,), "C_Finalize": (ctypes.c_void_p,),
             "C_GetSlotList": (ctypes.c_ubyte, ctypes.POINTER(ULONG), ctypes.POINTER(ULONG)),
             "C_GetTokenInfo": (ULONG, ctypes.c_void_p),
             "C_OpenSession": (ULONG, ULONG, ctypes.c_void_p, ctypes.c_void_p,
                               ctypes.POINTER(ULONG)),
             "C_CloseSession": (ULONG,), "C_Login": (ULONG, ULONG, ctypes.c_char_p, ULONG),
             "C_Logout": (ULONG,),
             "C_FindObjectsInit": (ULONG, ctypes.c_void_p, ULONG),
             "C_FindObjects": (ULONG, ctypes.POINTER(ULONG), ULONG, ctypes.POINTER(ULONG)),
             "C_FindObjectsFinal": (ULONG,)}

    def call(name, *arguments):
        return _function(functions, name, *types[name])(*arguments)
    status = call("C_Initialize", None)
    if status not in (CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED):
        raise ProbeFailed(f"the PKCS#11 module {module} did not start (error 0x{status:X})")
    try:
        key = pkcs11_uri.parse(key_uri)
        count = ULONG()
        call("C_GetSlotList", 1, None, ctypes.byref(count))
        slots = (ULONG * max(count.value, 1))()
        call("C_GetSlotList", 1, slots, ctypes.byref(count))
        wanted = {name: key[name] for name, _, _ in TOKEN_FIELDS if name in key}
        chosen = None
        for slot in slots[:count.value]:
            if "slot-id" in key and str(slot).encode() != key["slot-id"]:
                continue
            info = ctypes.create_string_buffer(TOKEN_INFO_ROOM)
            if call("C_GetTokenInfo", slot, info) != CKR_OK:
                continue
            fields = {name: info.raw[at:at + size].rstrip(b" \0")
                      for name, at, size in TOKEN_FIELDS}
            if all(fields[name] == value for name, value in wanted.items()):
                chosen = slot
                break
        if chosen is None:
            raise ProbeFailed(f"no token that {_described(key_uri)} names is present "
                              f"in {module} ({count.value} token(s) seen)")
        session = ULONG()
        if call("C_OpenSession", chosen, CKF_SERIAL_SESSION, None, None,
                ctypes.byref(session)) != CKR_OK:
            raise ProbeFailed(f"cannot open a session on the token {_described(key_uri)}")
        try:
            status = call("C_Login", session, CKU_USER, pin, len(pin))
            if status not in (CKR_OK, CKR_USER_ALREADY_LOGGED_IN):
                reason = PIN_ERRORS.get(status, f"the login failed (error 0x{status:X})")
                raise ProbeFailed(f"{reason}: {_described(key_uri)}; check the PIN in "
                                  "--sign-pass-file or TARVEL_SIGN_PASSPHRASE")
            _find(call, session, key, "key", key_uri)
            if cert_uri is not None:
                _find(call, session, pkcs11_uri.parse(cert_uri), "certificate", cert_uri)
            call("C_Logout", session)
        finally:
            call("C_CloseSession", session)
    finally:
        call("C_Finalize", None)


def check(module, key_uri, cert_uri, passphrase):
    """None when the token is ready to sign with, else the one-line reason."""
    # This module run by its name, from the tools' folder alone: -P keeps the
    # current folder off the child's module search path.
    command = [sys.executable, "-P", "-m", __name__, module, key_uri] + \
        ([cert_uri] if pkcs11_uri.is_uri(cert_uri) else [])
    try:
        result = children.run(command, input=passphrase.splitlines()[0] if passphrase else b"",
                              timeout=PROBE_SECONDS,
                              env=dict(os.environ, PYTHONPATH=locations.TOOLS_DIR))
    except subprocess.TimeoutExpired:
        return (f"the PKCS#11 module {module} did not answer within {PROBE_SECONDS:g} s; "
                "it was stopped")
    text = result.stdout.decode("utf-8", "replace").strip()
    if result.returncode == 0:
        return None
    return text.splitlines()[-1] if text else \
        f"the PKCS#11 module {module} failed (exit status {result.returncode})"


if __name__ == "__main__":
    # Run as the child that check() starts.
    try:
        given = sys.stdin.buffer.read().splitlines()
        probe(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None,
              given[0] if given else b"")
    except ProbeFailed as error:
        print(error)
        sys.exit(1)
