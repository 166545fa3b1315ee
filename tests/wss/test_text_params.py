"""Wire tests of text parameters: whatever JSON escapes a page writes, the module receives the bytes
the page meant (a PIN the user typed logs in, a label is stored and found as given)."""

import base64
import json
import struct
from pathlib import Path

import pytest

from conftest import SOFTHSM_MODULE, run

NO_MODULE = "/nonexistent/tokenbridge/libnone.so"
PIN = "a\"b\\c'd/é😀"
CKU_USER = 1
CKA_CLASS, CKA_LABEL = 0x0, 0x3
CKO_DATA = 0
CKR_PIN_INCORRECT = 0xA0


def escaped_slashes(text):
    """JSON as some servers write it (PHP's json_encode): every "/" as "\\/"."""
    return text.replace("/", "\\/")


def request(method, ensure_ascii=True, **params):
    return json.dumps({"method": method, "params": params}, ensure_ascii=ensure_ascii)


@pytest.fixture(scope="module")
def token(tmp_path_factory):
    """A SoftHSM2 token whose user PIN holds a quote, a backslash, an apostrophe, a slash, a letter
    outside ASCII and one outside the Basic Multilingual Plane. Returns (SOFTHSM2_CONF, slot id)."""
    directory = tmp_path_factory.mktemp("escapes")
    script = Path(__file__).resolve().parents[2] / "scripts" / "softhsm-token"
    slot = int(run([script, directory, "--label", "escapes", "--pin", PIN]).split()[-1])
    return directory / "softhsm2.conf", slot


@pytest.fixture
def page(start_tokenbridge, token):
    conf, slot = token
    service = start_tokenbridge(module=NO_MODULE, env={"SOFTHSM2_CONF": str(conf)})
    connection = service.connect()
    # The module's path, its slashes escaped, loads the module it names.
    assert json.loads(connection.exchange(escaped_slashes(request("loadPKCS11", path=SOFTHSM_MODULE)))) == {"result": 0}
    info = connection.request({"method": "getServiceInfo"})
    assert info["loadedModule"] == SOFTHSM_MODULE
    session = connection.request({"method": "C_OpenSession", "params": {"slotID": slot}})["phSession"]
    yield connection, session, service
    connection.close()


@pytest.mark.parametrize("written", [
    request("C_Login", hSession="SESSION", userType=CKU_USER, pPin=PIN),  # \uXXXX escapes, a surrogate pair
    request("C_Login", ensure_ascii=False, hSession="SESSION", userType=CKU_USER, pPin=PIN),  # raw UTF-8
    escaped_slashes(request("C_Login", hSession="SESSION", userType=CKU_USER, pPin=PIN)),
], ids=["ascii_escapes", "raw_utf8", "escaped_slashes"])
def test_a_pin_with_escapes_logs_in_as_typed(page, written):
    connection, session, service = page
    assert json.loads(connection.exchange(written.replace('"SESSION"', str(session)))) == {"result": 0}
    assert connection.request({"method": "C_Logout", "params": {"hSession": session}}) == {"result": 0}
    # The PIN as the raw escapes the page wrote is another PIN.
    raw = json.dumps(PIN)[1:-1]
    wrong = connection.request({"method": "C_Login", "params": {"hSession": session, "userType": CKU_USER, "pPin": raw}})
    assert wrong == {"result": CKR_PIN_INCORRECT}
    output = service.output()
    assert 'pPin": "***"' in output
    assert raw not in output and "\\ud83d" not in output and json.dumps(PIN, ensure_ascii=False)[1:-1] not in output


def test_texts_that_cannot_reach_the_module_are_refused_before_it_is_called(start_tokenbridge, fault_module,
                                                                            tmp_path):
    trace = tmp_path / "calls"
    service = start_tokenbridge(module=NO_MODULE, env={"TB_FAULT_TRACE": str(trace), "TB_FAULT_PIN": "12'34"})
    with service.connect() as connection:
        assert connection.request({"method": "loadPKCS11", "params": {"path": str(fault_module)}}) == {"result": 0}
        session = connection.request({"method": "C_OpenSession", "params": {"slotID": 1}})["phSession"]
        trace.write_text("")
        for pin, error in [("\ud83d", "pPin holds a lone surrogate"), ("12\x0034", "pPin holds a NUL character"),
                           ("\ude00'", "pPin holds a lone surrogate")]:
            login = {"method": "C_Login", "params": {"hSession": session, "userType": CKU_USER, "pPin": pin}}
            assert connection.request(login) == {"result": -1, "error": f"bad parameter: {error}!"}
        old = {"method": "C_SetPIN", "params": {"hSession": session, "pOldPin": "12'34", "ulOldLen": 5,
                                                "pNewPin": "56\x0078", "ulNewLen": 5}}
        assert connection.request(old) == {"result": -1, "error": "bad parameter: pNewPin holds a NUL character!"}
        assert trace.read_text() == ""
        # The apostrophe of a standard request is the PIN's own.
        login = {"method": "C_Login", "params": {"hSession": session, "userType": CKU_USER, "pPin": "12'34"}}
        assert connection.request(login) == {"result": 0}


def test_a_label_with_a_quote_is_stored_and_found_as_given(page):
    connection, session, _ = page
    connection.request({"method": "C_Login", "params": {"hSession": session, "userType": CKU_USER, "pPin": PIN}})
    label = 'a "quote" & ü?'.encode()
    value = base64.b64encode(label).decode()
    assert "/" in value
    template = [{"type": CKA_CLASS, "pValue": base64.b64encode(struct.pack("<Q", CKO_DATA)).decode()},
                {"type": CKA_LABEL, "pValue": value}]
    created = json.loads(connection.exchange(escaped_slashes(request("C_CreateObject", hSession=session,
                                                                     pTemplate=template))))
    assert created["result"] == 0
    handle = int(created["phObject"])

    # Found again with its label in Base64, written with escaped slashes and \u escapes.
    find = escaped_slashes(request("C_FindObjectsInit", hSession=session,
                                   pTemplate={"type": CKA_LABEL, "pValue": value}))
    find = find.replace("YSAi", "\\u0059\\u0053\\u0041\\u0069")
    assert json.loads(connection.exchange(find)) == {"result": 0}
    assert connection.request({"method": "C_FindObjects", "params": {"hSession": session}})["phObject"] == [handle]
    connection.request({"method": "C_FindObjectsFinal", "params": {"hSession": session}})

    read = connection.request({"method": "C_GetAttributeValue",
                               "params": {"hSession": session, "hObject": handle, "pTemplate": [{"type": CKA_LABEL}]}})
    assert base64.b64decode(read["pTemplate"][0]["pValue"]) == label


def test_certificate_commands_decode_the_password(start_tokenbridge, token):
    conf, _ = token
    service = start_tokenbridge(module=NO_MODULE, env={"SOFTHSM2_CONF": str(conf)})
    listed = json.loads(service.exchange([escaped_slashes(request("ZEL_GetCertList", path=SOFTHSM_MODULE,
                                                                  password=PIN))])[0])
    assert listed["result"] == 0 and len(listed["certList"]) == 1
    assert 'password": "***"' in service.output() and "\\ud83d" not in service.output()
