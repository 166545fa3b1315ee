"""Wire tests of what replies and the trace carry: valid UTF-8 whatever the token holds, outputs
sized by the module and given only on success, one trace line per request."""

import base64
import hashlib
import struct

from conftest import SOFTHSM_MODULE

CKA_CLASS, CKA_LABEL = 0x0, 0x3
CKO_CERTIFICATE = 1
CKM_SHA256 = 0x250
CKR_OPERATION_NOT_INITIALIZED = 0x91


def b64(data):
    return base64.b64encode(data).decode()


def call(page, method, **params):
    return page.request({"method": method, "params": params})


def open_logged_in(page, softhsm):
    assert call(page, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
    session = call(page, "C_OpenSession", slotID=softhsm.slot_id)["phSession"]
    assert call(page, "C_Login", hSession=session, userType=1, pPin=softhsm.user_pin) == {"result": 0}
    return session


def relabel_certificate(page, session, label):
    template = {"type": CKA_CLASS, "pValue": b64(struct.pack("<Q", CKO_CERTIFICATE))}
    assert call(page, "C_FindObjectsInit", hSession=session, pTemplate=template)["result"] == 0
    certificate = call(page, "C_FindObjects", hSession=session)["phObject"][0]
    call(page, "C_FindObjectsFinal", hSession=session)
    reply = call(page, "C_SetAttributeValue", hSession=session, hObject=certificate,
                 pTemplate={"type": CKA_LABEL, "pValue": b64(label)})
    assert reply == {"result": 0}


def test_a_label_that_is_not_utf8_keeps_replies_valid(tokenbridge, softhsm):
    # The client decodes every text message strictly, as a browser does (which closes with 1007).
    with tokenbridge.connect() as page:
        session = open_logged_in(page, softhsm)
        relabel_certificate(page, session, b"sign\xe9r")
        try:
            # The certificate commands log in on their own, so this page steps aside.
            assert call(page, "C_CloseSession", hSession=session) == {"result": 0}
            listed = call(page, "ZEL_GetCertList", path=SOFTHSM_MODULE, password=softhsm.user_pin)
            assert listed["result"] == 0
            assert [cert["CKA_LABEL"] for cert in listed["certList"]] == ["sign\u00e9r"]
        finally:
            session = open_logged_in(page, softhsm)
            relabel_certificate(page, session, softhsm.cert_label.encode())


def test_a_digest_is_the_digest(tokenbridge, softhsm):
    with tokenbridge.connect() as page:
        session = open_logged_in(page, softhsm)
        assert call(page, "C_DigestInit", hSession=session, mechanism=CKM_SHA256) == {"result": 0}
        reply = call(page, "C_Digest", hSession=session, pData=b64(b"hello"))
        assert reply == {"result": 0, "pDigest": b64(hashlib.sha256(b"hello").digest())}
        # Without an operation there is no output to show.
        assert call(page, "C_Digest", hSession=session, pData=b64(b"hello")) == \
            {"result": CKR_OPERATION_NOT_INITIALIZED, "pDigest": ""}
        assert call(page, "C_DigestFinal", hSession=session) == \
            {"result": CKR_OPERATION_NOT_INITIALIZED, "pDigest": ""}


def test_a_forged_line_break_stays_in_one_trace_line(tokenbridge):
    forged = "2026-01-01 00:00:00 : L_ERROR : forged by a page"
    for text in ('{"method":"C_GetInfo","x":"a\n' + forged + '"}', '{"method":"C_GetInfo","x":"a\\r\x1b[2K'):
        tokenbridge.exchange([text + "\r\n" + forged])
    lines = tokenbridge.output().splitlines()
    assert not any(line.startswith(forged) for line in lines)
    traced = [line for line in lines if line.startswith("input : ") and forged in line]
    assert len(traced) == 2 and all("\\u000a" in line and "\\u000d" in line for line in traced)
