"""Wire tests of what a page may do to a token without its PIN: change no token object without a
login, and guess no more than three PINs in a row."""

import base64
import struct

import pytest

from conftest import SOFTHSM_MODULE

NO_MODULE = "/nonexistent/tokenbridge/libnone.so"
FAULT_PIN = "1234"
CKU_SO, CKU_USER = 0, 1
CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_VALUE_LEN = 0x0, 0x1, 0x2, 0x3, 0x161
CKO_DATA, CKO_CERTIFICATE = 0, 1
CKM_AES_KEY_GEN = 0x1080
CKR_PIN_INCORRECT = 0xA0
TOO_MANY = ("PIN refused: 3 wrong user PINs in a row were sent for this token; pages may send no more until the "
            "service restarts!")


def b64(data):
    return base64.b64encode(data).decode()


def attribute(kind, value):
    return {"type": kind, "pValue": b64(value)}


def ulong(value):
    return struct.pack("<Q", value)


def call(page, method, **params):
    return page.request({"method": method, "params": params})


def find(page, session, *template):
    assert call(page, "C_FindObjectsInit", hSession=session, pTemplate=list(template))["result"] == 0
    found = call(page, "C_FindObjects", hSession=session)["phObject"]
    call(page, "C_FindObjectsFinal", hSession=session)
    return found


def login_first(method):
    return {"result": -1, "error": f"log in first: {method} changes the token, and this connection has not logged "
                                   "in to it!"}


def test_a_page_without_login_cannot_change_the_token_but_may_make_session_objects(tokenbridge, softhsm):
    with tokenbridge.connect() as page:
        assert call(page, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
        session = call(page, "C_OpenSession", slotID=softhsm.slot_id)["phSession"]
        certificate_label = attribute(CKA_LABEL, softhsm.cert_label.encode())
        certificate_template = [attribute(CKA_CLASS, ulong(CKO_CERTIFICATE)), certificate_label]
        [certificate] = find(page, session, *certificate_template)
        on_token = attribute(CKA_TOKEN, b"\x01")
        data = [attribute(CKA_CLASS, ulong(CKO_DATA)), attribute(CKA_LABEL, b"page data"),
                attribute(CKA_PRIVATE, b"\x00")]
        aes = {"mechanism": CKM_AES_KEY_GEN, "pTemplate": [attribute(CKA_VALUE_LEN, ulong(16)), on_token]}
        attacks = [
            ("C_DestroyObject", {"hObject": certificate}),
            ("C_SetAttributeValue", {"hObject": certificate, "pTemplate": attribute(CKA_LABEL, b"owned")}),
            ("C_CopyObject", {"hObject": certificate, "pTemplate": []}),
            ("C_CreateObject", {"pTemplate": data + [on_token]}),
            ("C_GenerateKey", aes),
        ]
        for method, params in attacks:
            assert call(page, method, hSession=session, **params) == login_first(method), method
        assert find(page, session, *certificate_template) == [certificate]
        assert find(page, session, attribute(CKA_LABEL, b"page data")) == []

        # Objects that go with the session need no login.
        session_object = call(page, "C_CreateObject", hSession=session,
                              pTemplate=data + [attribute(CKA_TOKEN, b"\x00")])
        assert session_object["result"] == 0
        assert find(page, session, attribute(CKA_LABEL, b"page data")) == [int(session_object["phObject"])]
        assert call(page, "C_CloseSession", hSession=session) == {"result": 0}
        session = call(page, "C_OpenSession", slotID=softhsm.slot_id)["phSession"]
        assert find(page, session, attribute(CKA_LABEL, b"page data")) == []

        # Once logged in, the page is the token's user.
        assert call(page, "C_Login", hSession=session, userType=CKU_USER, pPin=softhsm.user_pin) == {"result": 0}
        created = call(page, "C_CreateObject", hSession=session, pTemplate=data + [on_token])
        assert created["result"] == 0
        assert call(page, "C_DestroyObject", hSession=session, hObject=int(created["phObject"])) == {"result": 0}


# What each way of sending a PIN answers when the module rejects it.
WRONG_RESULT = {"C_Login": CKR_PIN_INCORRECT, "ZEL_Sign": -2, "ZEL_GetCertList": 0}


def guess(page, source, pin, module, session=None):
    """One PIN sent by a page: through C_Login on its session, or as a certificate command's password."""
    if source == "C_Login":
        return call(page, "C_Login", hSession=session, userType=CKU_USER, pPin=pin)
    return call(page, source, path=str(module), password=pin, sn="00", orgText="x")


@pytest.mark.parametrize("wrong", [
    ["C_Login", "C_Login", "C_Login"],
    ["ZEL_Sign", "ZEL_Sign", "ZEL_Sign"],
    ["ZEL_GetCertList", "C_Login", "ZEL_Sign"],
])
def test_after_three_wrong_pins_the_right_one_never_reaches_the_module(start_tokenbridge, fault_module, tmp_path,
                                                                       wrong):
    trace = tmp_path / "calls"
    service = start_tokenbridge(module=NO_MODULE, env={"TB_FAULT_TRACE": str(trace)})
    with service.connect() as page:
        assert call(page, "loadPKCS11", path=str(fault_module)) == {"result": 0}
        session = call(page, "C_OpenSession", slotID=1)["phSession"]
        trace.write_text("")
        for source in wrong:
            assert guess(page, source, "0000", fault_module, session)["result"] == WRONG_RESULT[source], source
        assert trace.read_text().count("C_Login 160") == 3
        for source in ["C_Login", "ZEL_Sign", "ZEL_GetCertList", "C_Login"]:
            assert guess(page, source, FAULT_PIN, fault_module, session) == {"result": -1, "error": TOO_MANY}, source
        assert trace.read_text().count("C_Login") == 3
        assert call(page, "C_CloseSession", hSession=session) == {"result": 0}
    # A new count after a restart.
    service.stop()
    again = start_tokenbridge(module=NO_MODULE)
    with again.connect() as page:
        assert call(page, "loadPKCS11", path=str(fault_module)) == {"result": 0}
        session = call(page, "C_OpenSession", slotID=1)["phSession"]
        assert call(page, "C_Login", hSession=session, userType=CKU_USER, pPin=FAULT_PIN) == {"result": 0}


@pytest.mark.parametrize("flags, refused", [
    (0x20000, True),   # CKF_USER_PIN_FINAL_TRY
    (0x40000, True),   # CKF_USER_PIN_LOCKED
    (0x10000, False),  # CKF_USER_PIN_COUNT_LOW
    (0x400000, False),  # CKF_SO_PIN_LOCKED
])
def test_a_token_about_to_lock_refuses_page_pins_at_once(start_tokenbridge, fault_module, tmp_path, flags, refused):
    trace = tmp_path / "calls"
    service = start_tokenbridge(module=NO_MODULE, env={"TB_FAULT_TRACE": str(trace),
                                                       "TB_FAULT_TOKEN_FLAGS": str(flags)})
    with service.connect() as page:
        assert call(page, "loadPKCS11", path=str(fault_module)) == {"result": 0}
        session = call(page, "C_OpenSession", slotID=1)["phSession"]
        login = guess(page, "C_Login", FAULT_PIN, fault_module, session)
        listing = guess(page, "ZEL_GetCertList", FAULT_PIN, fault_module)
        if refused:
            assert login["result"] == -1 and login["error"].startswith("PIN refused: the token")
            assert listing == login
            assert "C_Login" not in trace.read_text()
        else:
            assert login == {"result": 0}
            assert listing["result"] == 0


def test_so_pins_are_counted_apart_from_the_users(start_tokenbridge, softhsm):
    service = start_tokenbridge(module=NO_MODULE)
    with service.connect() as page:
        assert call(page, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
        session = call(page, "C_OpenSession", slotID=softhsm.slot_id)["phSession"]
        for _ in range(3):
            assert call(page, "C_Login", hSession=session, userType=CKU_SO, pPin="00000000") == \
                {"result": CKR_PIN_INCORRECT}
        refused = call(page, "C_Login", hSession=session, userType=CKU_SO, pPin=softhsm.so_pin)
        assert refused == {"result": -1, "error": TOO_MANY.replace("user PINs", "SO PINs")}
        assert call(page, "C_Login", hSession=session, userType=CKU_USER, pPin=softhsm.user_pin) == {"result": 0}
    # The token keeps no trace of the wrong SO PINs for the tests after this one.
    with start_tokenbridge(module=NO_MODULE).connect() as page:
        assert call(page, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
        session = call(page, "C_OpenSession", slotID=softhsm.slot_id)["phSession"]
        assert call(page, "C_Login", hSession=session, userType=CKU_SO, pPin=softhsm.so_pin) == {"result": 0}
