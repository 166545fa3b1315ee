"""Wire tests of the PKCS#11 pass-through against a SoftHSM2 token: a page's whole signing session,
digests, random numbers, objects, keys and ciphers, one function per request."""

import base64
import hashlib
import os
import struct
import subprocess

import pytest

from conftest import CKU_USER, NO_MODULE, SOFTHSM_MODULE, Page


CKS_RW_USER_FUNCTIONS = 3
CKA_CLASS, CKA_LABEL, CKA_PRIVATE_EXPONENT, CKA_VALUE_LEN = 0x0, 0x3, 0x123, 0x161
CKO_DATA, CKO_PRIVATE_KEY = 0, 3
CKM_SHA_1, CKM_SHA256, CKM_SHA256_RSA_PKCS = 0x220, 0x250, 0x40
CKM_AES_KEY_GEN, CKM_AES_CBC_PAD = 0x1080, 0x1085
CKR_ATTRIBUTE_SENSITIVE, CKR_OBJECT_HANDLE_INVALID = 0x11, 0x82
CKR_OPERATION_NOT_INITIALIZED, CKR_SIGNATURE_INVALID = 0x91, 0xC0


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def ulong(value):
    return b64(struct.pack("<Q", value))


def find(page, session, attribute_type, value):
    page.ok("C_FindObjectsInit", hSession=session, pTemplate={"type": attribute_type, "pValue": value})
    found = page.ok("C_FindObjects", hSession=session)["phObject"]
    page.ok("C_FindObjectsFinal", hSession=session)
    return found


def test_a_whole_signing_session(page, softhsm, tmp_path):
    slots = page.ok("C_GetSlotList", tokenPresent=1)["pSlotList"]
    assert softhsm.slot_id in slots
    token = page.ok("C_GetTokenInfo", slotID=softhsm.slot_id)["pInfo"]
    assert token["label"] == softhsm.token_label.ljust(32)

    session = page.ok("C_OpenSession", slotID=softhsm.slot_id)["phSession"]
    page.ok("C_Login", hSession=session, userType=CKU_USER, pPin=softhsm.user_pin)
    info = page.ok("C_GetSessionInfo", hSession=session)["pInfo"]
    assert info["slotID"] == softhsm.slot_id and info["state"] == CKS_RW_USER_FUNCTIONS

    keys = find(page, session, CKA_CLASS, ulong(CKO_PRIVATE_KEY))
    assert len(keys) == 1
    data = b"a page's document to sign"
    page.ok("C_SignInit", hSession=session, mechanism=CKM_SHA256_RSA_PKCS, hKey=keys[0])
    signature = page.ok("C_Sign", hSession=session, pData=b64(data))["pSignature"]
    assert len(signature) == 344

    (tmp_path / "data").write_bytes(data)
    (tmp_path / "signature").write_bytes(unb64(signature))
    public_key = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", softhsm.cert_pem],
                                check=True, capture_output=True).stdout
    (tmp_path / "public.pem").write_bytes(public_key)
    verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", tmp_path / "public.pem",
                               "-signature", tmp_path / "signature", tmp_path / "data"],
                              capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr

    page.ok("C_Logout", hSession=session)
    page.ok("C_CloseSession", hSession=session)
    assert page.call("C_GetSessionInfo", hSession=session)["result"] != 0


def test_verification_against_the_token(page, session):
    public = find(page, session, CKA_CLASS, ulong(2))  # CKO_PUBLIC_KEY
    private = find(page, session, CKA_CLASS, ulong(CKO_PRIVATE_KEY))
    data = b64(b"signed twice")
    page.ok("C_SignInit", hSession=session, mechanism=CKM_SHA256_RSA_PKCS, hKey=private[0])
    signature = page.ok("C_Sign", hSession=session, pData=data)["pSignature"]

    page.ok("C_VerifyInit", hSession=session, mechanism=CKM_SHA256_RSA_PKCS, hKey=public[0])
    page.ok("C_Verify", hSession=session, pData=data, pSignature=signature)
    tampered = bytearray(unb64(signature))
    tampered[0] ^= 1
    page.ok("C_VerifyInit", hSession=session, mechanism=CKM_SHA256_RSA_PKCS, hKey=public[0])
    assert page.call("C_Verify", hSession=session, pData=data, pSignature=b64(tampered)) == \
        {"result": CKR_SIGNATURE_INVALID}

    page.ok("C_VerifyInit", hSession=session, mechanism=CKM_SHA256_RSA_PKCS, hKey=public[0])
    page.ok("C_VerifyUpdate", hSession=session, pPart=data)
    page.ok("C_VerifyFinal", hSession=session, pSignature=signature)


def test_a_digest_in_parts_and_in_one(page, session):
    parts = [b"first part, ", b"", b"second part"]
    page.ok("C_DigestInit", hSession=session, mechanism=CKM_SHA_1)
    for part in parts:
        page.ok("C_DigestUpdate", hSession=session, pPart=b64(part))
    digest = page.ok("C_DigestFinal", hSession=session)["pDigest"]
    assert digest == b64(hashlib.sha1(b"".join(parts)).digest())
    assert len(digest) == 28

    data = os.urandom(300)
    page.ok("C_DigestInit", hSession=session, mechanism=CKM_SHA256)
    assert page.ok("C_Digest", hSession=session, pData=b64(data))["pDigest"] == b64(hashlib.sha256(data).digest())

    # A Final without its Init reports the module's refusal, and no output: the buffer holds none.
    refused = page.call("C_DigestFinal", hSession=session)
    assert refused == {"result": CKR_OPERATION_NOT_INITIALIZED, "pDigest": ""}


def test_random_bytes(page, session):
    first = unb64(page.ok("C_GenerateRandom", hSession=session, ulRandomLen=48)["RandomData"])
    second = unb64(page.ok("C_GenerateRandom", hSession=session, ulRandomLen="48")["RandomData"])
    assert len(first) == len(second) == 48 and first != second
    assert page.ok("C_GenerateRandom", hSession=session, ulRandomLen=0)["RandomData"] == ""
    assert page.call("C_SeedRandom", hSession=session, pSeed=b64(b"seed bytes"))["result"] == 0


def test_an_object_created_found_read_changed_and_destroyed(page, session):
    created = page.ok("C_CreateObject", hSession=session, pTemplate={"type": CKA_CLASS, "pValue": ulong(CKO_DATA)})
    handle = int(created["phObject"])
    assert created["phObject"] == str(handle)
    assert handle in find(page, session, CKA_CLASS, ulong(CKO_DATA))

    read = page.ok("C_GetAttributeValue", hSession=session, hObject=handle, type=CKA_CLASS)
    assert unb64(read["pTemplate"]["pValue"]) == struct.pack("<Q", CKO_DATA)

    label = b'a "quoted" label'
    page.ok("C_SetAttributeValue", hSession=session, hObject=handle, pTemplate={"type": CKA_LABEL, "pValue": b64(label)})
    assert unb64(page.ok("C_GetAttributeValue", hSession=session, hObject=handle, type=CKA_LABEL)["pTemplate"]["pValue"]) == label
    assert find(page, session, CKA_LABEL, b64(label)) == [handle]

    copied = page.ok("C_CopyObject", hSession=session, hObject=handle,
                     pTemplate={"type": CKA_LABEL, "pValue": b64(b"copy")})
    copy = int(copied["phNewObject"])
    assert find(page, session, CKA_LABEL, b64(b"copy")) == [copy]

    for doomed in (handle, copy):
        page.ok("C_DestroyObject", hSession=session, hObject=doomed)
    assert page.call("C_GetAttributeValue", hSession=session, hObject=handle, type=CKA_LABEL) == \
        {"result": CKR_OBJECT_HANDLE_INVALID, "pTemplate": {"pValue": ""}}
    assert find(page, session, CKA_CLASS, ulong(CKO_DATA)) == []


def test_a_sensitive_attribute_is_refused_without_a_value(page, session):
    private = find(page, session, CKA_CLASS, ulong(CKO_PRIVATE_KEY))
    assert page.call("C_GetAttributeValue", hSession=session, hObject=private[0], type=CKA_PRIVATE_EXPONENT) == \
        {"result": CKR_ATTRIBUTE_SENSITIVE, "pTemplate": {"pValue": ""}}


def test_encryption_and_decryption_round_trip(page, session):
    generated = page.ok("C_GenerateKey", hSession=session, mechanism=CKM_AES_KEY_GEN,
                        pTemplate={"type": CKA_VALUE_LEN, "pValue": ulong(32)})
    key = generated["phKey"]
    assert isinstance(key, int) and key != 0
    iv = {"mechanism": CKM_AES_CBC_PAD, "ulParameterLen": 16, "pParameter": b64(os.urandom(16))}
    plain = os.urandom(100)

    page.ok("C_EncryptInit", hSession=session, hKey=key, **iv)
    cipher = unb64(page.ok("C_Encrypt", hSession=session, pData=b64(plain))["pEncryptedData"])
    assert len(cipher) == 112

    page.ok("C_EncryptInit", hSession=session, hKey=key, **iv)
    head = unb64(page.ok("C_EncryptUpdate", hSession=session, pPart=b64(plain[:64]))["pEncryptedPart"])
    middle = unb64(page.ok("C_EncryptUpdate", hSession=session, pPart=b64(plain[64:]))["pEncryptedPart"])
    tail = unb64(page.ok("C_EncryptFinal", hSession=session)["pLastEncryptedPart"])
    assert head + middle + tail == cipher

    page.ok("C_DecryptInit", hSession=session, hKey=key, **iv)
    assert unb64(page.ok("C_Decrypt", hSession=session, pData=b64(cipher))["pEncryptedData"]) == plain

    page.ok("C_DecryptInit", hSession=session, hKey=key, **iv)
    first = unb64(page.ok("C_DecryptUpdate", hSession=session, pPart=b64(cipher[:48]))["pEncryptedPart"])
    rest = unb64(page.ok("C_DecryptUpdate", hSession=session, pPart=b64(cipher[48:]))["pEncryptedPart"])
    last = unb64(page.ok("C_DecryptFinal", hSession=session)["pLastPart"])
    assert first + rest + last == plain


def test_slot_and_mechanism_information(page, softhsm):
    slot = page.ok("C_GetSlotInfo", slotID=softhsm.slot_id)["pInfo"]
    assert len(slot["slotDescription"]) == 64 and len(slot["manufacturerID"]) == 32
    mechanisms = page.ok("C_GetMechanismList", slotID=softhsm.slot_id)["pMechanismList"]
    assert CKM_SHA256_RSA_PKCS in mechanisms and CKM_AES_CBC_PAD in mechanisms
    info = page.ok("C_GetMechanismInfo", slotID=softhsm.slot_id, type=CKM_AES_KEY_GEN)["pInfo"]
    assert info["ulMinKeySize"] == 16 and info["ulMaxKeySize"] == 32
    assert page.ok("C_GetSlotList", tokenPresent=256)["pSlotList"]  # only the low 8 bits count


CKO_PUBLIC_KEY, CKO_SECRET_KEY = 2, 4
CKK_EC, CKK_AES = 3, 0x1F
CKA_TOKEN, CKA_PRIVATE, CKA_VALUE, CKA_KEY_TYPE = 0x1, 0x2, 0x11, 0x100
CKA_SENSITIVE, CKA_DERIVE, CKA_SIGN, CKA_VERIFY = 0x103, 0x10C, 0x108, 0x10A
CKA_EC_PARAMS, CKA_EC_POINT, CKA_EXTRACTABLE = 0x180, 0x181, 0x162
CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDH1_DERIVE, CKD_NULL = 0x1040, 0x1041, 0x1050, 1
P256_OID = bytes.fromhex("06082a8648ce3d030107")
P256_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
TRUE, FALSE = b64(b"\x01"), b64(b"\x00")


def attr(attribute_type, value):
    return {"type": attribute_type, "pValue": value}


def generate_ec_pair(page, session, label):
    public = [attr(CKA_CLASS, ulong(CKO_PUBLIC_KEY)), attr(CKA_KEY_TYPE, ulong(CKK_EC)),
              attr(CKA_TOKEN, FALSE), attr(CKA_LABEL, b64(label)), attr(CKA_EC_PARAMS, b64(P256_OID)),
              attr(CKA_VERIFY, TRUE)]
    private = [attr(CKA_CLASS, ulong(CKO_PRIVATE_KEY)), attr(CKA_KEY_TYPE, ulong(CKK_EC)),
               attr(CKA_TOKEN, FALSE), attr(CKA_LABEL, b64(label)), attr(CKA_PRIVATE, TRUE),
               attr(CKA_SENSITIVE, TRUE), attr(CKA_SIGN, TRUE), attr(CKA_DERIVE, TRUE)]
    reply = page.ok("C_GenerateKeyPair", hSession=session, mechanism=CKM_EC_KEY_PAIR_GEN,
                    pPublicKeyTemplate=public, pPrivateKeyTemplate=private)
    assert reply["phPublicKey"] != 0 and reply["phPrivateKey"] not in (0, reply["phPublicKey"])
    return reply["phPublicKey"], reply["phPrivateKey"]


def ec_point(page, session, public_key):
    """The uncompressed point of a public key, read with the array form (a DER OCTET STRING on the token)."""
    reply = page.ok("C_GetAttributeValue", hSession=session, hObject=public_key,
                    pTemplate=[{"type": CKA_EC_PARAMS}, {"type": CKA_EC_POINT}])
    params, point = reply["pTemplate"]
    assert params == {"type": CKA_EC_PARAMS, "pValue": b64(P256_OID), "ulValueLen": len(P256_OID)}
    der = unb64(point["pValue"])
    assert point["type"] == CKA_EC_POINT and point["ulValueLen"] == len(der) == 67
    assert der[:2] == b"\x04\x41"
    return der[2:]


def der_integer(value):
    body = value.lstrip(b"\x00") or b"\x00"
    if body[0] & 0x80:
        body = b"\x00" + body
    return b"\x02" + bytes([len(body)]) + body


def ecdsa_der(raw):
    body = der_integer(raw[:32]) + der_integer(raw[32:])
    return b"\x30" + bytes([len(body)]) + body


def test_an_ec_key_pair_with_full_templates_found_by_class_and_label_signs(page, session, tmp_path):
    label = b"page-ec-key"
    public_key, private_key = generate_ec_pair(page, session, label)
    generate_ec_pair(page, session, b"another-ec-key")

    page.ok("C_FindObjectsInit", hSession=session,
            pTemplate=[attr(CKA_CLASS, ulong(CKO_PRIVATE_KEY)), attr(CKA_LABEL, b64(label))])
    assert page.ok("C_FindObjects", hSession=session)["phObject"] == [private_key]
    page.ok("C_FindObjectsFinal", hSession=session)

    data = b"a document signed with a page's key"
    page.ok("C_SignInit", hSession=session, mechanism=CKM_ECDSA, hKey=private_key)
    signature = unb64(page.ok("C_Sign", hSession=session, pData=b64(hashlib.sha256(data).digest()))["pSignature"])
    assert len(signature) == 64

    (tmp_path / "public.der").write_bytes(P256_SPKI_PREFIX + ec_point(page, session, public_key))
    (tmp_path / "data").write_bytes(data)
    (tmp_path / "signature").write_bytes(ecdsa_der(signature))
    verified = subprocess.run(["openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", tmp_path / "public.der",
                               "-signature", tmp_path / "signature", tmp_path / "data"], capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr


def test_an_attribute_list_reports_each_unavailable_attribute(page, session):
    _, private_key = generate_ec_pair(page, session, b"listed")
    reply = page.call("C_GetAttributeValue", hSession=session, hObject=private_key,
                      pTemplate=[{"type": CKA_LABEL}, {"type": CKA_VALUE}, {"type": 0x3FFF0001}, {"type": CKA_SIGN}])
    assert reply["result"] in (CKR_ATTRIBUTE_SENSITIVE, 0x12)  # sensitive or type invalid, both unavailable
    assert reply["pTemplate"] == [
        {"type": CKA_LABEL, "pValue": b64(b"listed"), "ulValueLen": 6},
        {"type": CKA_VALUE, "pValue": "", "ulValueLen": -1},
        {"type": 0x3FFF0001, "pValue": "", "ulValueLen": -1},
        {"type": CKA_SIGN, "pValue": TRUE, "ulValueLen": 1},
    ]
    # The single form answers as it always has.
    assert page.ok("C_GetAttributeValue", hSession=session, hObject=private_key, type=CKA_LABEL) == \
        {"result": 0, "pTemplate": {"pValue": b64(b"listed")}}


def test_aes_keys_derived_by_ecdh_match_on_both_sides(page, session):
    alice_public, alice_private = generate_ec_pair(page, session, b"alice")
    bob_public, bob_private = generate_ec_pair(page, session, b"bob")
    secret = [attr(CKA_CLASS, ulong(CKO_SECRET_KEY)), attr(CKA_KEY_TYPE, ulong(CKK_AES)),
              attr(CKA_VALUE_LEN, ulong(32)), attr(CKA_TOKEN, FALSE), attr(CKA_SENSITIVE, FALSE),
              attr(CKA_EXTRACTABLE, TRUE)]

    def derive(private_key, peer_public):
        parameter = {"kdf": CKD_NULL, "publicData": b64(ec_point(page, session, peer_public))}
        key = page.ok("C_DeriveKey", hSession=session, mechanism=CKM_ECDH1_DERIVE, pParameter=parameter,
                      hBaseKey=private_key, pTemplate=secret)["phKey"]
        value = page.ok("C_GetAttributeValue", hSession=session, hObject=key, type=CKA_VALUE)["pTemplate"]["pValue"]
        return key, unb64(value)

    alice_key, alice_value = derive(alice_private, bob_public)
    _, bob_value = derive(bob_private, alice_public)
    assert len(alice_value) == 32 and alice_value == bob_value

    page.ok("C_DigestInit", hSession=session, mechanism=CKM_SHA256)
    page.ok("C_DigestKey", hSession=session, hKey=alice_key)
    assert unb64(page.ok("C_DigestFinal", hSession=session)["pDigest"]) == hashlib.sha256(alice_value).digest()

    # A derivation the module refuses reports it and no key.
    refused = page.call("C_DeriveKey", hSession=session, mechanism=CKM_ECDH1_DERIVE, hBaseKey=alice_private,
                        pParameter={"kdf": CKD_NULL, "publicData": ""}, pTemplate=secret)
    assert refused["result"] != 0 and refused["phKey"] == 0


CKM_GENERIC_SECRET_KEY_GEN = 0x350
CKF_RW_SESSION, CKF_SERIAL_SESSION = 0x2, 0x4
CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION = 0, 2
CKR_TOKEN_WRITE_PROTECTED = 0xE2


def test_record_numbers_keep_their_unsigned_value(page, softhsm):
    # SoftHSM2 allows generic secrets of up to 2^31 bytes: one past the largest signed 32-bit number.
    info = page.ok("C_GetMechanismInfo", slotID=softhsm.slot_id, type=CKM_GENERIC_SECRET_KEY_GEN)["pInfo"]
    assert info["ulMaxKeySize"] == 2147483648
    # It does not say how much memory the token has: the all-ones value stays -1.
    token = page.ok("C_GetTokenInfo", slotID=softhsm.slot_id)["pInfo"]
    assert token["ulTotalPublicMemory"] == -1 and token["ulFreePrivateMemory"] == -1


@pytest.mark.parametrize("flags, expected_flags, state", [
    (None, CKF_SERIAL_SESSION | CKF_RW_SESSION, CKS_RW_PUBLIC_SESSION),  # as pages always had it
    (CKF_SERIAL_SESSION, CKF_SERIAL_SESSION, CKS_RO_PUBLIC_SESSION),
    (0, CKF_SERIAL_SESSION, CKS_RO_PUBLIC_SESSION),  # the serial flag is always added
    (CKF_RW_SESSION, CKF_SERIAL_SESSION | CKF_RW_SESSION, CKS_RW_PUBLIC_SESSION),
])
def test_a_session_is_of_the_kind_asked_for(page, softhsm, flags, expected_flags, state):
    params = {"slotID": softhsm.slot_id} if flags is None else {"slotID": softhsm.slot_id, "flags": flags}
    session = page.ok("C_OpenSession", **params)["phSession"]
    info = page.ok("C_GetSessionInfo", hSession=session)["pInfo"]
    assert (info["flags"], info["state"]) == (expected_flags, state)
    page.ok("C_CloseSession", hSession=session)


def test_failed_list_calls_answer_no_list_and_the_function_list_no_address(start_tokenbridge, fault_module):
    service = start_tokenbridge(module=NO_MODULE, env={"TB_FAULT_RV_C_GetSlotList": "0x5"})
    page = Page(service)
    page.ok("loadPKCS11", path=str(fault_module))
    assert page.call("C_GetFunctionList") == {"result": 0}
    assert page.call("C_GetSlotList", tokenPresent=1) == {"result": 5}
    assert page.call("C_GetMechanismList", slotID=1) == {"result": 0x54}  # not supported by this module
    session = page.ok("C_OpenSession", slotID=1)["phSession"]
    assert page.call("C_FindObjects", hSession=session) == {"result": 0x91}  # no search started
    page.connection.close()


def test_a_write_protected_token_is_read_in_a_read_only_session(start_tokenbridge, fault_module, tmp_path):
    trace = tmp_path / "calls"
    service = start_tokenbridge(module=fault_module, env={"TB_FAULT_WRITE_PROTECTED": "1",
                                                          "TB_FAULT_TRACE": str(trace)})
    page = Page(service)
    page.ok("loadPKCS11", path=str(fault_module))
    # Asked for read-write outright, the module's refusal stands.
    assert page.call("C_OpenSession", slotID=1, flags=CKF_RW_SESSION)["result"] == CKR_TOKEN_WRITE_PROTECTED
    session = page.ok("C_OpenSession", slotID=1)["phSession"]
    token = page.ok("C_GetTokenInfo", slotID=1)["pInfo"]
    assert (token["ulSessionCount"], token["ulRwSessionCount"]) == (1, 0)
    page.ok("C_CloseSession", hSession=session)

    # The certificate commands ask for read-only sessions from the start.
    trace.write_text("")
    assert page.call("ZEL_GetCertList", password="1234") == {"result": 0, "certList": [{}]}
    opened = [line for line in trace.read_text().splitlines() if line.startswith("C_OpenSession")]
    assert opened == ["C_OpenSession 0"]
    page.connection.close()
