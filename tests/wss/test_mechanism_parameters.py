"""Wire tests of mechanism parameters: only plain data from a page reaches the module."""

import base64
import os
import struct

from conftest import SOFTHSM_MODULE

CKM_EDDSA, CKM_AES_GCM, CKM_AES_CBC_PAD = 0x1057, 0x1087, 0x1085
CKM_AES_KEY_GEN, CKA_VALUE_LEN = 0x1080, 0x161
REFUSED = {"result": -1, "error": "bad parameter: pParameter is not accepted for this mechanism!"}


def words(*values):
    return base64.b64encode(struct.pack(f"<{len(values)}Q", *values)).decode()


def test_parameters_that_would_carry_an_address_are_refused(tokenbridge, softhsm):
    with tokenbridge.connect() as page:
        assert page.request({"method": "loadPKCS11", "params": {"path": SOFTHSM_MODULE}}) == {"result": 0}
        session = page.request({"method": "C_OpenSession", "params": {"slotID": softhsm.slot_id}})["phSession"]
        login = {"hSession": session, "userType": 1, "pPin": softhsm.user_pin}
        assert page.request({"method": "C_Login", "params": login}) == {"result": 0}
        # CK_EDDSA_PARAMS {phFlag, ulContextDataLen, pContextData}: the context's "address" is the page's.
        eddsa = {"mechanism": CKM_EDDSA, "ulParameterLen": 24, "pParameter": words(0, 8, 0x7FFF12345678)}
        gcm = {"mechanism": CKM_AES_GCM, "ulParameterLen": 48, "pParameter": words(0x7FFF12345678, 12, 96, 0, 0, 128)}
        for method, mechanism in (("C_SignInit", eddsa), ("C_VerifyInit", eddsa), ("C_EncryptInit", gcm)):
            reply = page.request({"method": method, "params": {"hSession": session, "hKey": 1, **mechanism}})
            assert reply == REFUSED, method
        # A plain-data parameter still goes through: an AES-CBC initialisation vector.
        key = page.request({"method": "C_GenerateKey", "params": {
            "hSession": session, "mechanism": CKM_AES_KEY_GEN,
            "pTemplate": {"type": CKA_VALUE_LEN, "pValue": words(16)}}})
        assert key["result"] == 0
        iv = {"mechanism": CKM_AES_CBC_PAD, "ulParameterLen": 16,
              "pParameter": base64.b64encode(os.urandom(16)).decode()}
        reply = page.request({"method": "C_EncryptInit", "params": {"hSession": session, "hKey": key["phKey"], **iv}})
        assert reply == {"result": 0}
