"""Wire tests of the request envelope: failure replies, module loading, start-up and connections."""

import asyncio
import base64
import json
import struct
import subprocess

import pytest

import websockets

from conftest import SOFTHSM_MODULE, built_file, client_tls_context, free_port

NO_MODULE = "/nonexistent/tokenbridge/libnone.so"
NOT_JSON = '{"result": -1 , "error":"request is not a json!"}'
CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191


def error(text, result=-1):
    return {"result": result, "error": text}


def load(service, path=SOFTHSM_MODULE):
    return service.request({"method": "loadPKCS11", "params": {"path": path}})


def test_every_failure_reply_on_one_connection(start_tokenbridge, softhsm, fault_module_nolist, tmp_path):
    service = start_tokenbridge(module=NO_MODULE)
    not_a_module = tmp_path / "not-a-module.so"
    not_a_module.write_text("plain text")
    cases = [
        # (request text, expected reply: a raw text, or the parsed reply)
        ("hello", NOT_JSON),
        ("", NOT_JSON),
        ('"C_GetInfo"', NOT_JSON),
        ("42", NOT_JSON),
        ('{"method":"C_GetInfo"}x', NOT_JSON),
        ('{"method":"C_GetInfo"}{"method":"C_GetInfo"}', NOT_JSON),
        ('{"params":{}}', error("not found method!")),
        ('["method","C_GetInfo"]', error("not found method!")),
        ('{"method":"loadPKCS11"}', error("loadPKCS11 param error!")),
        # Missing, unsafe and non-module files get one answer, so that pages cannot probe the disk.
        ('{"method":"loadPKCS11","params":{}}', error("module path not allowed!")),
        ('{"method":"loadPKCS11","params":{"path":"/no/such/module.so"}}', error("module path not allowed!")),
        ('{"method":"loadPKCS11","params":{"path":"/no/such/a\\"b.so"}}', error("module path not allowed!")),
        ('{"method":"loadPKCS11","params":{"path":"/etc/hostname"}}', error("module path not allowed!")),
        (json.dumps({"method": "loadPKCS11", "params": {"path": str(not_a_module)}}),
         error("module path not allowed!")),
        (json.dumps({"method": "loadPKCS11", "params": {"path": str(fault_module_nolist)}}),
         error("module path not allowed!")),
        ('{"method":"C_GetSlotList","params":{"tokenPresent":1}}', error("please call loadPKCS11 first!")),
        ('{"method":"C_GetInfo","params":[1]}', error("params must be an object!")),
        (json.dumps({"method": "loadPKCS11", "params": {"path": SOFTHSM_MODULE}}), {"result": 0}),
        ('{"method":"C_NoSuchFunction"}', error("dlsym get method error!")),
        ('{"method":"c_getinfo"}', error("dlsym get method error!")),
        # The first member whose name begins with "method" is the method.
        ('{"methodX":"C_Nothing","method":"C_GetInfo"}', error("dlsym get method error!")),
        # Exported by the module, not carried out by the service.
        ('{"method":"C_WrapKey","params":{"hSession":1}}', {"result": 0}),
        # Parameters of the wrong kind are refused before the module is called (in a session of
        # this connection: SoftHSM2 numbers a process's sessions from 1).
        (json.dumps({"method": "C_OpenSession", "params": {"slotID": softhsm.slot_id}}),
         {"result": 0, "phSession": 1}),
        # Parameters given by value only where the service knows the structure.
        ('{"method":"C_DeriveKey","params":{"hSession":1,"mechanism":4224,"pParameter":{"kdf":1},"pTemplate":[]}}',
         error("bad parameter: pParameter is not taken as an object for this mechanism!")),
        # An ECDH parameter as bytes would carry addresses the module follows.
        (json.dumps({"method": "C_DeriveKey", "params": {
            "hSession": 1, "mechanism": 0x1050, "ulParameterLen": 40, "pTemplate": [],
            "pParameter": base64.b64encode(struct.pack("<QQQQQ", 1, 0, 0, 65, 0x7fff0000)).decode()}}),
         error("bad parameter: pParameter is not accepted for this mechanism!")),
        ('{"method":"C_FindObjectsInit","params":{"hSession":1,"pTemplate":[{"type":0},3]}}',
         error("bad parameter: pTemplate must hold objects!")),
        (json.dumps({"method": "C_FindObjectsInit", "params": {"hSession": 1, "pTemplate": [{"type": 3}] * 65}}),
         error("bad parameter: pTemplate holds more than 64 items!")),
        (json.dumps({"method": "C_GenerateKeyPair", "params": {"hSession": 1, "pPublicKeyTemplate": [{"type": "x"}]}}),
         error("bad parameter: type must be an unsigned integer!")),
        ('{"method":"C_OpenSession","params":{"slotID":true}}',
         error("bad parameter: slotID must be an unsigned integer!")),
        ('{"method":"C_OpenSession","params":{"slotID":"18446744073709551616"}}',
         error("bad parameter: slotID must be an unsigned integer!")),
        ('{"method":"C_OpenSession","params":{"slotID":1.5}}',
         error("bad parameter: slotID must be an unsigned integer!")),
        ('{"method":"C_Login","params":{"hSession":1,"pPin":1234}}', error("bad parameter: pPin must be a string!")),
        ('{"method":"C_Digest","params":{"hSession":1,"pData":"no base64!"}}',
         error("bad parameter: pData is not Base64!")),
        ('{"method":"C_Verify","params":{"hSession":1,"pData":"","pSignature":"QUJD="}}',
         error("bad parameter: pSignature is not Base64!")),
        ('{"method":"C_GenerateRandom","params":{"hSession":1,"ulRandomLen":1000000}}',
         error("bad parameter: ulRandomLen is larger than 30000!")),
        ('{"method":"C_EncryptInit","params":{"hSession":1,"mechanism":4229,"ulParameterLen":99999999}}',
         error("bad parameter: ulParameterLen is larger than 40960!")),
        ('{"method":"C_CreateObject","params":{"hSession":1,"pTemplate":"CKA_CLASS"}}',
         error("bad parameter: pTemplate must be an object!")),
        # Single quotes are read as double quotes; the connection is still usable after all of the above.
        ("{'method':'C_GetInfo','params':{}}", None),
    ]
    replies = service.exchange([text for text, _ in cases])
    for (text, expected), reply in zip(cases, replies):
        if isinstance(expected, str):
            assert reply == expected, text
        elif expected is not None:
            assert json.loads(reply) == expected, text
    info = json.loads(replies[-1])
    assert info["result"] == 0 and info["pInfo"]["cryptokiVersion"]["major"] == 2


def test_load_of_the_module_start_up_initialised(tokenbridge, softhsm):
    # Start-up initialised the same shared module instance: the load uses it as it is.
    assert load(tokenbridge) == {"result": 0}
    slots = tokenbridge.request({"method": "C_GetSlotList", "params": {"tokenPresent": 1}})
    assert slots["result"] == 0 and softhsm.slot_id in slots["pSlotList"]
    assert tokenbridge.request({"method": "C_Initialize"}) == {"result": CKR_CRYPTOKI_ALREADY_INITIALIZED}
    assert load(tokenbridge) == {"result": 0}


def test_start_up_without_the_module_still_serves(start_tokenbridge):
    service = start_tokenbridge(module=NO_MODULE)
    assert f"no module at {NO_MODULE}; set TOKENBRIDGE_MODULE" in service.output()
    assert service.request({"method": "C_GetInfo"}) == error("please call loadPKCS11 first!")
    assert load(service) == {"result": 0}
    assert service.request({"method": "C_GetInfo"})["result"] == 0


def test_replies_without_a_template(start_tokenbridge, softhsm):
    service = start_tokenbridge(module=NO_MODULE)
    assert load(service) == {"result": 0}
    page = service.connect()
    session = page.request({"method": "C_OpenSession", "params": {"slotID": softhsm.slot_id}})["phSession"]
    # Logged in, so that the functions that change the token reach the module.
    login = {"hSession": session, "userType": 1, "pPin": softhsm.user_pin}
    assert page.request({"method": "C_Login", "params": login}) == {"result": 0}
    cases = {
        "C_CreateObject": {"result": 5, "phObject": "0"},
        "C_CopyObject": {"result": 5, "phObject": "0"},
        "C_FindObjectsInit": {"result": 5, "msg": "no pTemplate!"},
        "C_SetAttributeValue": {"result": 5},
        "C_GenerateKey": {"result": 5},
        "C_DeriveKey": {"result": 5, "phKey": 0},
        "C_GenerateKeyPair": {"result": 5, "phPublicKey": 0, "phPrivateKey": 0},
    }
    for method, expected in cases.items():
        assert page.request({"method": method, "params": {"hSession": session, "hObject": 1}}) == expected, method
    page.close()


@pytest.mark.parametrize("name, value, allowed", [
    ("TOKENBRIDGE_PORT", "0", "1 to 65535"),
    ("TOKENBRIDGE_MAX_MESSAGE", "1MB", "1 to 1099511627776"),
])
def test_a_bad_setting_stops_the_start_with_status_1(tmp_path, name, value, allowed):
    done = subprocess.run([str(built_file("tokenbridge"))], cwd=tmp_path, timeout=120,
                          env={name: value, "TOKENBRIDGE_MODULE": NO_MODULE, "PATH": "/usr/bin:/bin"},
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert done.stderr == f'tokenbridge: {name}="{value}" is not a whole number from {allowed}\n'
    assert "load so" not in done.stdout and "bind" not in done.stdout


def test_a_second_page_is_served_while_the_first_stays_open(start_tokenbridge):
    service = start_tokenbridge(module=NO_MODULE)
    request = json.dumps({"method": "C_GetInfo"})
    expected = error("please call loadPKCS11 first!")

    async def two_pages():
        url = f"wss://127.0.0.1:{service.port}/"
        async with websockets.connect(url, ssl=client_tls_context()) as first:
            await first.send(request)
            assert json.loads(await asyncio.wait_for(first.recv(), 30)) == expected
            async with websockets.connect(url, ssl=client_tls_context()) as second:
                await second.send(request)
                assert json.loads(await asyncio.wait_for(second.recv(), 30)) == expected
            await first.send(request)
            assert json.loads(await asyncio.wait_for(first.recv(), 30)) == expected

    asyncio.run(two_pages())


def test_ids_above_32_bits_round_trip(start_tokenbridge, fault_module):
    service = start_tokenbridge(module=NO_MODULE, env={"TB_FAULT_BIG_IDS": "1"})
    assert load(service, str(fault_module)) == {"result": 0}
    slot = 2**32 + 1
    with service.connect() as page:
        assert page.request({"method": "C_GetSlotList", "params": {"tokenPresent": 1}}) == \
            {"result": 0, "pSlotList": [slot]}
        opened = page.request({"method": "C_OpenSession", "params": {"slotID": slot}})
        assert opened["result"] == 0 and opened["phSession"] > 2**32
        session = opened["phSession"]
        assert page.request({"method": "C_GetTokenInfo", "params": {"slotID": str(slot)}})["result"] == 0
        # The module refuses a session handle cut to 32 bits.
        assert page.request({"method": "C_Login", "params": {"hSession": session, "userType": 1, "pPin": "1234"}}) \
            == {"result": 0}
        assert page.request({"method": "C_Logout", "params": {"hSession": session}}) == {"result": 0}
        assert page.request({"method": "C_CloseSession", "params": {"hSession": session}}) == {"result": 0}


def test_no_pin_reaches_standard_output(tokenbridge, softhsm):
    secrets = ["tb-wrong-pin-5531", "tb-old-pin-7713", "tb-new-pin-9020", "tb-password-3318", "tb-unclosed-4471"]
    assert load(tokenbridge)["result"] in (0, -1)
    page = tokenbridge.connect()
    session = page.request({"method": "C_OpenSession", "params": {"slotID": softhsm.slot_id}})["phSession"]
    compact = {"separators": (",", ":")}
    for text in [
        json.dumps({"method": "C_Login", "params": {"hSession": session, "userType": 1, "pPin": secrets[0]}}, **compact),
        json.dumps({"method": "C_SetPIN", "params": {"hSession": session, "pOldPin": secrets[1], "ulOldLen": 15,
                                                     "pNewPin": secrets[2], "ulNewLen": 15}}, **compact),
        json.dumps({"method": "ZEL_GetCertList", "params": {"path": "", "password": secrets[3]}}, **compact),
        "{'method':'C_Login','params':{'pPin':'" + secrets[4],
    ]:
        page.exchange(text)
    page.close()
    output = tokenbridge.output()
    assert '"pPin":"***"' in output and '"pNewPin":"***"' in output and '"password":"***"' in output
    for secret in secrets:
        assert secret not in output
