"""Wire tests of session ownership: what a second page can do with the sessions of the first."""

import base64
import struct
import time

import pytest

from conftest import SOFTHSM_MODULE

CKR_SESSION_HANDLE_INVALID = 0xB3
CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS = 2, 3
CKA_CLASS = 0x0
CKO_CERTIFICATE = 1
CKM_SHA256_RSA_PKCS = 0x40
IN_USE = {"result": -1, "error": "the token is in use by another connection!"}
INVALID = {"result": CKR_SESSION_HANDLE_INVALID}


def eventually(check, seconds=20):
    """The service notices a closed connection on its next turn: waits until check() holds."""
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def certificate_template():
    return {"type": CKA_CLASS, "pValue": base64.b64encode(struct.pack("<Q", CKO_CERTIFICATE)).decode()}


def call(page, method, **params):
    return page.request({"method": method, "params": params})


def find_certificates(page, session):
    assert call(page, "C_FindObjectsInit", hSession=session, pTemplate=certificate_template())["result"] == 0
    found = call(page, "C_FindObjects", hSession=session)["phObject"]
    call(page, "C_FindObjectsFinal", hSession=session)
    return found


@pytest.fixture
def victim(tokenbridge, softhsm):
    """A page whose session is logged in to the token."""
    page = tokenbridge.connect()
    assert call(page, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
    session = call(page, "C_OpenSession", slotID=softhsm.slot_id)["phSession"]
    assert call(page, "C_Login", hSession=session, userType=1, pPin=softhsm.user_pin) == {"result": 0}
    yield page, session
    page.close()


def test_another_page_can_neither_use_nor_end_a_logged_in_session(tokenbridge, softhsm, victim):
    page, session = victim
    certificates = find_certificates(page, session)
    assert certificates
    with tokenbridge.connect() as attacker:
        attempts = [
            ("C_SignInit", {"hSession": session, "mechanism": CKM_SHA256_RSA_PKCS, "hKey": 1}),
            ("C_Sign", {"hSession": session, "pData": "aGVsbG8="}),
            ("C_FindObjectsInit", {"hSession": session, "pTemplate": certificate_template()}),
            ("C_GetSessionInfo", {"hSession": session}),
            ("C_DestroyObject", {"hSession": session, "hObject": certificates[0]}),
            ("C_Logout", {"hSession": session}),
            ("C_CloseSession", {"hSession": session}),
        ]
        for method, params in attempts:
            assert call(attacker, method, **params) == INVALID, method
        # Its own session would share the victim's log-in.
        assert call(attacker, "C_OpenSession", slotID=softhsm.slot_id) == IN_USE
        assert call(attacker, "C_CloseAllSessions", slotID=softhsm.slot_id) == {"result": 0}
    info = call(page, "C_GetSessionInfo", hSession=session)
    assert info["result"] == 0 and info["pInfo"]["state"] == CKS_RW_USER_FUNCTIONS
    assert find_certificates(page, session) == certificates


def test_a_pages_sessions_end_with_its_connection(tokenbridge, softhsm, victim):
    page, session = victim
    page.close()
    with tokenbridge.connect() as next_page:
        opened = []
        eventually(lambda: opened.append(call(next_page, "C_OpenSession", slotID=softhsm.slot_id)) or
                   opened[-1] != IN_USE)
        fresh = opened[-1]
        assert fresh["result"] == 0 and fresh["phSession"] != session
        # The token was logged out when the last session of the first page closed.
        info = call(next_page, "C_GetSessionInfo", hSession=fresh["phSession"])
        assert info["result"] == 0 and info["pInfo"]["state"] == CKS_RW_PUBLIC_SESSION
        assert call(next_page, "C_GetSessionInfo", hSession=session) == INVALID


def test_closing_all_sessions_closes_only_ones_own(start_tokenbridge, fault_module, tmp_path):
    trace = tmp_path / "calls"
    service = start_tokenbridge(module="/nonexistent/libnone.so", env={"TB_FAULT_TRACE": str(trace),
                                                                        "TB_FAULT_SLOT_COUNT": "2"})
    with service.connect() as first, service.connect() as second:
        assert call(first, "loadPKCS11", path=str(fault_module)) == {"result": 0}
        mine = [call(first, "C_OpenSession", slotID=1)["phSession"] for _ in range(2)]
        other_slot = call(first, "C_OpenSession", slotID=2)["phSession"]
        theirs = call(second, "C_OpenSession", slotID=2)
        assert theirs == IN_USE
        trace.write_text("")
        assert call(second, "C_CloseAllSessions", slotID=1) == {"result": 0}
        assert trace.read_text() == ""
        assert call(first, "C_CloseAllSessions", slotID=1) == {"result": 0}
        assert sorted(trace.read_text().split("\n")) == ["", "C_CloseSession 0", "C_CloseSession 0"]
        for session in mine:
            assert call(first, "C_Logout", hSession=session) == INVALID
        assert call(first, "C_Login", hSession=other_slot, userType=1, pPin="1234") == {"result": 0}
        trace.write_text("")
    # The first page's remaining session is closed when it goes.
    eventually(lambda: "C_CloseSession 0" in trace.read_text())


CKO_PRIVATE_KEY = 3
CKR_SESSION_COUNT = 0xB1


def signs(page, session):
    """Whether the page's logged-in session signs with the token's private key."""
    template = {"type": CKA_CLASS, "pValue": base64.b64encode(struct.pack("<Q", CKO_PRIVATE_KEY)).decode()}
    assert call(page, "C_FindObjectsInit", hSession=session, pTemplate=template)["result"] == 0
    keys = call(page, "C_FindObjects", hSession=session)["phObject"]
    call(page, "C_FindObjectsFinal", hSession=session)
    if not keys or call(page, "C_SignInit", hSession=session, mechanism=CKM_SHA256_RSA_PKCS, hKey=keys[0])["result"]:
        return False
    return call(page, "C_Sign", hSession=session, pData="aGVsbG8=")["result"] == 0


def test_another_pages_finalize_leaves_the_first_page_signing(tokenbridge, softhsm, victim):
    page, session = victim
    assert signs(page, session)
    with tokenbridge.connect() as attacker:
        assert call(attacker, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
        assert call(attacker, "C_Finalize") == {"result": 0}
        assert call(attacker, "C_Initialize") == {"result": 0x191}  # CKR_CRYPTOKI_ALREADY_INITIALIZED
    assert signs(page, session)
    # A page's own C_Finalize ends its own sessions.
    assert call(page, "C_Finalize") == {"result": 0}
    assert call(page, "C_GetSessionInfo", hSession=session) == INVALID


def test_an_idle_holder_loses_the_token_to_a_newcomer(start_tokenbridge, softhsm):
    service = start_tokenbridge(env={"TOKENBRIDGE_TOKEN_IDLE_MS": "1500"})
    with service.connect() as holder, service.connect() as newcomer:
        assert call(holder, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
        held = call(holder, "C_OpenSession", slotID=softhsm.slot_id)["phSession"]
        assert call(holder, "C_Login", hSession=held, userType=1, pPin=softhsm.user_pin) == {"result": 0}
        assert call(newcomer, "C_OpenSession", slotID=softhsm.slot_id) == IN_USE
        time.sleep(2)
        taken = call(newcomer, "C_OpenSession", slotID=softhsm.slot_id)
        assert taken["result"] == 0
        # The holder's sessions were closed, and its log-in with them.
        info = call(newcomer, "C_GetSessionInfo", hSession=taken["phSession"])
        assert info["result"] == 0 and info["pInfo"]["state"] == CKS_RW_PUBLIC_SESSION
        assert call(holder, "C_GetSessionInfo", hSession=held) == INVALID
        assert call(holder, "C_OpenSession", slotID=softhsm.slot_id) == IN_USE


def test_a_page_holds_at_most_64_sessions(tokenbridge, softhsm):
    with tokenbridge.connect() as page:
        assert call(page, "loadPKCS11", path=SOFTHSM_MODULE) == {"result": 0}
        opened = [call(page, "C_OpenSession", slotID=softhsm.slot_id) for _ in range(64)]
        assert all(reply["result"] == 0 for reply in opened)
        assert call(page, "C_OpenSession", slotID=softhsm.slot_id) == {"result": CKR_SESSION_COUNT, "phSession": 0}
        assert call(page, "C_CloseSession", hSession=opened[0]["phSession"]) == {"result": 0}
        assert call(page, "C_OpenSession", slotID=softhsm.slot_id)["result"] == 0
