"""Wire tests of template attributes whose value is itself a template (CKA_WRAP_TEMPLATE and its
kin): a page names them as JSON arrays and never as bytes, which would be addresses in the service."""

import base64
import struct

import pytest

from conftest import CKU_USER, NO_MODULE, SOFTHSM_MODULE, Page


CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_KEY_TYPE = 0x0, 0x1, 0x3, 0x100
CKA_VALUE, CKA_EXTRACTABLE, CKA_VALUE_LEN = 0x11, 0x162, 0x161
CKA_ENCRYPT, CKA_WRAP, CKA_UNWRAP = 0x104, 0x106, 0x107
CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE = 0x40000211, 0x40000212, 0x40000213
CKA_ALLOWED_MECHANISMS = 0x40000600
CKO_SECRET_KEY, CKK_AES = 4, 0x1F
CKM_AES_KEY_GEN, CKM_EC_KEY_PAIR_GEN, CKM_ECDH1_DERIVE = 0x1080, 0x1040, 0x1050
CKM_AES_KEY_WRAP, CKM_AES_CBC, CKM_AES_ECB = 0x2109, 0x1082, 0x1081
CKR_MECHANISM_INVALID, CKR_ATTRIBUTE_TYPE_INVALID = 0x70, 0x12
TRUE, FALSE = "AQ==", "AA=="
CK_ATTRIBUTE_SIZE = 24  # on x86-64


def b64(data):
    return base64.b64encode(data).decode()


def ulong(value):
    return b64(struct.pack("<Q", value))


def attr(attribute_type, value):
    return {"type": attribute_type, "pValue": value}


# One CK_ATTRIBUTE naming a made-up address: the module would copy 64 bytes from it.
FORGED = b64(struct.pack("<QQQ", 0x11, 0x4141414141414141, 64))


def refusal(attribute_type):
    return {"result": -1, "error": f"bad parameter: pValue of attribute type {attribute_type} must be an array of "
                                   "{type, pValue} objects!"}


def aes_key_template(*extra):
    return [attr(CKA_CLASS, ulong(CKO_SECRET_KEY)), attr(CKA_KEY_TYPE, ulong(CKK_AES)), attr(CKA_TOKEN, FALSE),
            *extra]


# Every request that reads a template, each with the forged bytes as the value of one template type.
FORGING_REQUESTS = [
    ("C_CreateObject", "pTemplate", CKA_WRAP_TEMPLATE, {}),
    ("C_CopyObject", "pTemplate", CKA_UNWRAP_TEMPLATE, {"hObject": 1}),
    ("C_SetAttributeValue", "pTemplate", CKA_DERIVE_TEMPLATE, {"hObject": 1}),
    ("C_FindObjectsInit", "pTemplate", CKA_WRAP_TEMPLATE, {}),
    ("C_GenerateKey", "pTemplate", CKA_UNWRAP_TEMPLATE, {"mechanism": CKM_AES_KEY_GEN}),
    ("C_GenerateKeyPair", "pPublicKeyTemplate", CKA_WRAP_TEMPLATE, {"mechanism": CKM_EC_KEY_PAIR_GEN}),
    ("C_GenerateKeyPair", "pPrivateKeyTemplate", CKA_UNWRAP_TEMPLATE, {"mechanism": CKM_EC_KEY_PAIR_GEN}),
    ("C_DeriveKey", "pTemplate", CKA_DERIVE_TEMPLATE,
     {"mechanism": CKM_ECDH1_DERIVE, "hBaseKey": 1, "pParameter": {"kdf": 1, "publicData": "BA=="}}),
    ("C_CreateObject", "pTemplate", 0xC0000001, {}),  # a vendor's array type
]


@pytest.mark.parametrize("method, key, attribute_type, params", FORGING_REQUESTS)
def test_template_bytes_naming_an_address_are_refused_and_the_service_answers(page, session, method, key,
                                                                              attribute_type, params):
    templates = {key: aes_key_template(attr(attribute_type, FORGED))}
    if method == "C_GenerateKeyPair":
        templates = {"pPublicKeyTemplate": [], "pPrivateKeyTemplate": [], **templates}
    reply = page.call(method, hSession=session, **params, **templates)
    assert reply == refusal(attribute_type)
    assert page.ok("C_GetSessionInfo", hSession=session)["pInfo"]["state"] == 3  # still there, still logged in


def wrapping_key(page, session, template_type, inner):
    return page.ok("C_CreateObject", hSession=session, pTemplate=aes_key_template(
        attr(CKA_VALUE, b64(bytes(range(32)))), attr(CKA_WRAP, TRUE), attr(CKA_UNWRAP, TRUE),
        attr(template_type, inner)))["phObject"]


def test_a_nested_template_sent_as_json_reads_back_as_sent(page, session):
    inner = [attr(CKA_CLASS, ulong(CKO_SECRET_KEY)), attr(CKA_KEY_TYPE, ulong(CKK_AES)),
             attr(CKA_EXTRACTABLE, TRUE)]
    key = wrapping_key(page, session, CKA_WRAP_TEMPLATE, inner)
    expected = [{**entry, "ulValueLen": len(base64.b64decode(entry["pValue"]))} for entry in inner]

    unknown = 0x7FFF0001  # flagged as an array, unknown to the token
    listed = page.call("C_GetAttributeValue", hSession=session, hObject=key, pTemplate=[
        {"type": CKA_LABEL}, {"type": CKA_WRAP_TEMPLATE}, {"type": unknown}, {"type": CKA_VALUE_LEN}])
    assert listed["result"] == CKR_ATTRIBUTE_TYPE_INVALID
    label, wrap, missing, length = listed["pTemplate"]
    assert label == {"type": CKA_LABEL, "pValue": "", "ulValueLen": 0}
    assert wrap == {"type": CKA_WRAP_TEMPLATE, "pValue": expected, "ulValueLen": 3 * CK_ATTRIBUTE_SIZE}
    assert missing == {"type": unknown, "pValue": [], "ulValueLen": -1}
    assert length == {"type": CKA_VALUE_LEN, "pValue": ulong(32), "ulValueLen": 8}

    single = page.ok("C_GetAttributeValue", hSession=session, hObject=key, type=CKA_WRAP_TEMPLATE)
    assert single == {"result": 0, "pTemplate": {"pValue": expected}}


# The fault module keeps a template attribute as it was given and aborts on one that is not a whole
# CK_ATTRIBUTE array of bytes; SoftHSM2 finds no object by such an attribute.
def test_a_nested_template_finds_and_changes_an_object(start_tokenbridge, fault_module):
    page = Page(start_tokenbridge(module=fault_module))
    page.ok("loadPKCS11", path=str(fault_module))
    session = page.ok("C_OpenSession", slotID=1)["phSession"]
    page.ok("C_Login", hSession=session, userType=CKU_USER, pPin="1234")
    inner = [attr(CKA_EXTRACTABLE, TRUE), attr(CKA_LABEL, b64(b"inner"))]
    key = page.ok("C_CreateObject", hSession=session, pTemplate=aes_key_template(attr(CKA_UNWRAP_TEMPLATE, inner)))

    def found(templ):
        page.ok("C_FindObjectsInit", hSession=session, pTemplate=templ)
        handles = page.ok("C_FindObjects", hSession=session)["phObject"]
        page.ok("C_FindObjectsFinal", hSession=session)
        return handles

    assert found([attr(CKA_UNWRAP_TEMPLATE, inner)]) == [int(key["phObject"])]
    assert found([attr(CKA_UNWRAP_TEMPLATE, inner[:1])]) == []

    page.ok("C_SetAttributeValue", hSession=session, hObject=key["phObject"], pTemplate=[attr(CKA_UNWRAP_TEMPLATE, [])])
    reply = page.ok("C_GetAttributeValue", hSession=session, hObject=key["phObject"],
                    pTemplate=[{"type": CKA_UNWRAP_TEMPLATE}, {"type": CKA_CLASS}])
    assert reply["pTemplate"] == [{"type": CKA_UNWRAP_TEMPLATE, "pValue": [], "ulValueLen": 0},
                                  {"type": CKA_CLASS, "pValue": ulong(CKO_SECRET_KEY), "ulValueLen": 8}]
    assert found([attr(CKA_UNWRAP_TEMPLATE, [])]) == [int(key["phObject"])]
    page.connection.close()


# Plain mechanism numbers: the module takes them, reads them back (as a set) and keeps to them.
def test_allowed_mechanisms_still_pass_as_bytes(page, session):
    mechanisms = struct.pack("<QQ", CKM_AES_KEY_WRAP, CKM_AES_CBC)
    key = page.ok("C_GenerateKey", hSession=session, mechanism=CKM_AES_KEY_GEN, pTemplate=[
        attr(CKA_TOKEN, FALSE), attr(CKA_VALUE_LEN, ulong(32)), attr(CKA_ENCRYPT, TRUE),
        attr(CKA_ALLOWED_MECHANISMS, b64(mechanisms))])["phKey"]
    reply = page.ok("C_GetAttributeValue", hSession=session, hObject=key, type=CKA_ALLOWED_MECHANISMS)
    read = base64.b64decode(reply["pTemplate"]["pValue"])
    assert sorted(struct.unpack("<QQ", read)) == sorted([CKM_AES_KEY_WRAP, CKM_AES_CBC])
    assert page.call("C_EncryptInit", hSession=session, mechanism=CKM_AES_ECB, hKey=key) == \
        {"result": CKR_MECHANISM_INVALID}


def test_deeper_nesting_is_refused(page, session):
    nested = [attr(CKA_DERIVE_TEMPLATE, [attr(CKA_EXTRACTABLE, TRUE)])]
    reply = page.call("C_CreateObject", hSession=session, pTemplate=aes_key_template(attr(CKA_WRAP_TEMPLATE, nested)))
    assert reply == {"result": -1, "error": f"bad parameter: pValue of attribute type {CKA_DERIVE_TEMPLATE} is a "
                                            "template inside a template!"}
