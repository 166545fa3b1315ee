"""The reference reader: asks a PKCS#11 module directly (ctypes, through the function list its
C_GetFunctionList returns), so that what is the module's own behaviour is taken from the module
and not written into the tests. Run as a program, under the same user and environment as the
service it is compared with:

    reference.py MODULE QUERY_JSON    prints the answers as JSON

QUERY_JSON is a list of queries, each a list: ["facts"] (library, slot, token and mechanism
information of every slot holding a token), ["login", slot, wrong_pin, right_pin] (the module's
answer to each PIN, in that order), ["count", slot, template] (objects a session without login finds with the
template, a list of [type, value_hex]; null when the token opens no session),
["oaep", slot, pin, key_id_hex, {hash_name: ciphertext_hex}, plaintext_hex] (the hash names
whose RSA-OAEP ciphertext the module decrypts to the plaintext)."""

import ctypes
import json
import sys
from ctypes import POINTER, byref, c_char, c_ubyte, c_ulong, c_void_p

CK_RV = c_ulong
CKF_SERIAL_SESSION = 4
CKU_USER = 1
CKR_USER_ALREADY_LOGGED_IN = 0x100
CKA_CLASS, CKA_ID = 0, 0x102
CKO_PRIVATE_KEY = 3
CKM_RSA_PKCS_OAEP = 9
CKZ_DATA_SPECIFIED = 1
OAEP_HASHES = {"sha1": (0x220, 1), "sha256": (0x250, 2)}  # mechanism, MGF1 generator

# The members of CK_FUNCTION_LIST in their order, up to the last one used here.
FUNCTIONS = ["C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
             "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
             "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
             "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
             "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
             "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal",
             "C_DecryptInit", "C_Decrypt"]


class Version(ctypes.Structure):
    _fields_ = [("major", c_ubyte), ("minor", c_ubyte)]


class FunctionList(ctypes.Structure):
    _fields_ = [("version", Version)] + [(name, c_void_p) for name in FUNCTIONS]


class Info(ctypes.Structure):
    _fields_ = [("cryptokiVersion", Version), ("manufacturerID", c_char * 32), ("flags", c_ulong),
                ("libraryDescription", c_char * 32), ("libraryVersion", Version)]


class TokenInfo(ctypes.Structure):
    _fields_ = [("label", c_char * 32), ("manufacturerID", c_char * 32), ("model", c_char * 16),
                ("serialNumber", c_char * 16), ("flags", c_ulong)] + \
               [(name, c_ulong) for name in ("ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount",
                                             "ulRwSessionCount", "ulMaxPinLen", "ulMinPinLen",
                                             "ulTotalPublicMemory", "ulFreePublicMemory",
                                             "ulTotalPrivateMemory", "ulFreePrivateMemory")] + \
               [("hardwareVersion", Version), ("firmwareVersion", Version), ("utcTime", c_char * 16)]


class MechanismInfo(ctypes.Structure):
    _fields_ = [("ulMinKeySize", c_ulong), ("ulMaxKeySize", c_ulong), ("flags", c_ulong)]


class Attribute(ctypes.Structure):
    _fields_ = [("type", c_ulong), ("pValue", c_void_p), ("ulValueLen", c_ulong)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", c_ulong), ("pParameter", c_void_p), ("ulParameterLen", c_ulong)]


class OaepParams(ctypes.Structure):
    _fields_ = [("hashAlg", c_ulong), ("mgf", c_ulong), ("source", c_ulong), ("pSourceData", c_void_p),
                ("ulSourceDataLen", c_ulong)]


def plain(structure):
    """A structure as the plain values the service's replies carry (texts without padding)."""
    out = {}
    for name, _ in structure._fields_:
        value = getattr(structure, name)
        if isinstance(value, Version):
            value = {"major": value.major, "minor": value.minor}
        elif isinstance(value, bytes):
            value = value.decode(errors="replace").rstrip(" \0")
        out[name] = value
    return out


class Module:
    def __init__(self, path):
        self._dll = ctypes.CDLL(path)
        table = POINTER(FunctionList)()
        get_list = ctypes.CFUNCTYPE(CK_RV, POINTER(POINTER(FunctionList)))(("C_GetFunctionList", self._dll))
        self._check(get_list(byref(table)), "C_GetFunctionList")
        self._table = table.contents
        self._check(self.call("C_Initialize", None), "C_Initialize")

    @staticmethod
    def _check(rv, name):
        if rv != 0:
            raise RuntimeError(f"{name} answered {rv}")

    def call(self, name, *args):
        function = ctypes.CFUNCTYPE(CK_RV, *[c_void_p] * len(args))(getattr(self._table, name))
        return function(*[arg if arg is None or isinstance(arg, int) else ctypes.cast(arg, c_void_p)
                          for arg in args])

    def slots(self):
        count = c_ulong()
        self._check(self.call("C_GetSlotList", 1, None, byref(count)), "C_GetSlotList")
        slots = (c_ulong * count.value)()
        self._check(self.call("C_GetSlotList", 1, slots, byref(count)), "C_GetSlotList")
        return list(slots[:count.value])

    def facts(self):
        info = Info()
        self._check(self.call("C_GetInfo", byref(info)), "C_GetInfo")
        tokens, mechanisms = {}, {}
        for slot in self.slots():
            token = TokenInfo()
            self._check(self.call("C_GetTokenInfo", slot, byref(token)), "C_GetTokenInfo")
            tokens[slot] = plain(token)
            mechanisms[slot] = self.mechanisms(slot)
        return {"info": plain(info), "slots": self.slots(), "tokens": tokens, "mechanisms": mechanisms}

    def mechanisms(self, slot):
        count = c_ulong()
        self._check(self.call("C_GetMechanismList", slot, None, byref(count)), "C_GetMechanismList")
        types = (c_ulong * count.value)()
        self._check(self.call("C_GetMechanismList", slot, types, byref(count)), "C_GetMechanismList")
        infos = {}
        for mechanism in types[:count.value]:
            info = MechanismInfo()
            self._check(self.call("C_GetMechanismInfo", slot, mechanism, byref(info)), "C_GetMechanismInfo")
            infos[mechanism] = plain(info)
        return infos

    def session(self, slot):
        handle = c_ulong()
        self._check(self.call("C_OpenSession", slot, CKF_SERIAL_SESSION, None, None, byref(handle)), "C_OpenSession")
        return handle.value

    def login(self, session, pin):
        data = pin.encode()
        return self.call("C_Login", session, CKU_USER, ctypes.c_char_p(data), len(data))

    def find(self, session, template):
        attributes = (Attribute * len(template))()
        held = []
        for i, (kind, value) in enumerate(template):
            held.append(ctypes.create_string_buffer(value, len(value)))
            attributes[i] = Attribute(kind, ctypes.cast(held[-1], c_void_p), len(value))
        self._check(self.call("C_FindObjectsInit", session, attributes, len(template)), "C_FindObjectsInit")
        found, batch, count = [], (c_ulong * 256)(), c_ulong()
        while True:
            self._check(self.call("C_FindObjects", session, batch, 256, byref(count)), "C_FindObjects")
            if count.value == 0:
                break
            found += batch[:count.value]
        self.call("C_FindObjectsFinal", session)
        return found

    def decrypt_oaep(self, session, key, hash_name, cipher):
        hash_mechanism, mgf = OAEP_HASHES[hash_name]
        params = OaepParams(hash_mechanism, mgf, CKZ_DATA_SPECIFIED, None, 0)
        mechanism = Mechanism(CKM_RSA_PKCS_OAEP, ctypes.cast(byref(params), c_void_p), ctypes.sizeof(params))
        if self.call("C_DecryptInit", session, byref(mechanism), key) != 0:
            return None
        out, length = ctypes.create_string_buffer(len(cipher)), c_ulong(len(cipher))
        rv = self.call("C_Decrypt", session, ctypes.c_char_p(cipher), len(cipher), out, byref(length))
        return out.raw[:length.value] if rv == 0 else None


def ulong_bytes(value):
    return value.to_bytes(ctypes.sizeof(c_ulong), sys.byteorder)


def answer(module, query):
    kind, args = query[0], query[1:]
    if kind == "facts":
        return module.facts()
    if kind == "login":
        slot, wrong, right = args
        session = module.session(slot)
        return {"wrong": module.login(session, wrong), "right": module.login(session, right)}
    if kind == "count":
        slot, pairs = args
        session = c_ulong()
        if module.call("C_OpenSession", slot, CKF_SERIAL_SESSION, None, None, byref(session)) != 0:
            return None  # a token that opens no session (SoftHSM2's token still to be initialised)
        return len(module.find(session.value, [(kind, bytes.fromhex(value)) for kind, value in pairs]))
    if kind == "oaep":
        slot, pin, key_id, ciphers, plaintext = args
        session = module.session(slot)
        if module.login(session, pin) not in (0, CKR_USER_ALREADY_LOGGED_IN):
            raise RuntimeError("C_Login refused the PIN")
        key = module.find(session, [(CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)), (CKA_ID, bytes.fromhex(key_id))])[0]
        return sorted(name for name, cipher in ciphers.items()
                      if module.decrypt_oaep(session, key, name, bytes.fromhex(cipher)) == bytes.fromhex(plaintext))
    raise ValueError(f"unknown query {kind}")


def main(path, queries):
    module = Module(path)
    answers = [answer(module, query) for query in json.loads(queries)]
    module.call("C_Finalize", None)
    # Slot and mechanism numbers become JSON object keys, hence text, in the module's order.
    print(json.dumps(answers))


if __name__ == "__main__":
    main(*sys.argv[1:])
