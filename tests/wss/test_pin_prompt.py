"""PINs that never pass through the page: a log-in without a PIN asks the user in the desktop's
prompt (the scripted pinentry), and the PIN goes from there to the module, never into a frame, the
trace, the log or the service's environment."""

import asyncio
import json
import shutil
import tempfile
from pathlib import Path

import pytest
import websockets

from conftest import NO_MODULE, SOFTHSM_MODULE, Connection, client_tls_context, run

PIN = "80211358"  # found nowhere else in a run, so that a search for it finds only a leak
SITE = "https://sign.example:8443"
LABEL = "PIN prompt token"
SERIAL = "0FEDCBA987654321"
CKU_USER = 1
CKR_FUNCTION_CANCELED = 80
CKR_PIN_INCORRECT = 160
PROTECTED_PATH = 0x100  # CKF_PROTECTED_AUTHENTICATION_PATH


@pytest.fixture(scope="module")
def pin_token():
    """A SoftHSM2 token whose user PIN is PIN: (softhsm2.conf, slot id)."""
    directory = Path(tempfile.mkdtemp(prefix="tb-pin-prompt-"))
    script = Path(__file__).resolve().parents[2] / "scripts" / "softhsm-token"
    out = run([script, directory, "--label", LABEL, "--pin", PIN, "--serial", SERIAL])
    yield directory / "softhsm2.conf", int(out.split()[-1])
    shutil.rmtree(directory, ignore_errors=True)


class RecordingPage(Connection):
    """A page of SITE on one connection that keeps every frame it sent and received."""

    def __init__(self, service):
        super().__init__(service.port, origin=SITE)
        self.frames = []

    def exchange(self, text):
        self.frames.append(text)
        reply = super().exchange(text)
        self.frames.append(reply)
        return reply

    def call(self, method, **params):
        return self.request({"method": method, "params": params})


def prompting_service(start_tokenbridge, scripted_prompt, pin_token, answers, **env):
    scripted_prompt.answers(answers)
    settings = {"SOFTHSM2_CONF": str(pin_token[0]), "TOKENBRIDGE_PROMPT": scripted_prompt.program,
                "TOKENBRIDGE_ALLOWED_ORIGINS": SITE}
    settings.update(env)
    return start_tokenbridge(module=NO_MODULE, env=settings)


def pin_description(kind="user PIN", label=LABEL):
    return f'{SITE} asks for the {kind} of the token "{label}".'


def open_session(page, slot):
    return page.call("C_OpenSession", slotID=slot)["phSession"]


def test_a_login_without_a_pin_takes_it_from_the_prompt(start_tokenbridge, scripted_prompt, pin_token):
    cases = [
        # (what the page sends as pPin, what the user does, result)
        ("absent", f"pin {PIN}", 0),
        (None, f"pin {PIN}", 0),
        ("absent", "cancel", CKR_FUNCTION_CANCELED),
        ("absent", "pin 000000", CKR_PIN_INCORRECT),
    ]
    service = prompting_service(start_tokenbridge, scripted_prompt, pin_token, [answer for _, answer, _ in cases])
    with RecordingPage(service) as page:
        page.call("loadPKCS11", path=SOFTHSM_MODULE)
        for sent, answer, result in cases:
            session = open_session(page, pin_token[1])
            params = {"hSession": session, "userType": CKU_USER}
            if sent != "absent":
                params["pPin"] = sent
            assert page.call("C_Login", **params) == {"result": result}, (sent, answer)
            page.call("C_CloseSession", hSession=session)

    assert scripted_prompt.shown("SETDESC") == [pin_description()] * len(cases)
    assert scripted_prompt.shown("SETPROMPT") == ["PIN:"] * len(cases)
    assert len(scripted_prompt.shown("GETPIN")) == len(cases)


def test_the_certificate_commands_without_a_password_ask_too(start_tokenbridge, scripted_prompt, pin_token):
    cases = [
        ("ZEL_GetCertList", f"pin {PIN}", 0),
        ("ZEL_GetCertList", "cancel", CKR_FUNCTION_CANCELED),
        ("ZEL_Sign", f"pin {PIN}", 0),
        ("ZEL_Sign", "cancel", CKR_FUNCTION_CANCELED),
    ]
    service = prompting_service(start_tokenbridge, scripted_prompt, pin_token, [answer for _, answer, _ in cases])
    with RecordingPage(service) as page:
        for method, answer, result in cases:
            reply = page.call(method, path=SOFTHSM_MODULE, sn=SERIAL, orgText="text")
            assert reply["result"] == result, (method, answer, reply)
            if method == "ZEL_GetCertList" and result == 0:
                assert [cert["CKA_LABEL"] for cert in reply["certList"]] == ["signer"]
    assert scripted_prompt.shown("SETDESC") == [pin_description()] * len(cases)


def test_without_a_prompt_a_missing_pin_is_a_clear_error(start_tokenbridge, pin_token):
    for prompt in ("none", "/nonexistent/pinentry"):
        service = start_tokenbridge(module=NO_MODULE, env={"SOFTHSM2_CONF": str(pin_token[0]),
                                                           "TOKENBRIDGE_PROMPT": prompt,
                                                           "TOKENBRIDGE_ALLOWED_ORIGINS": SITE})
        with RecordingPage(service) as page:
            page.call("loadPKCS11", path=SOFTHSM_MODULE)
            session = open_session(page, pin_token[1])
            login = page.call("C_Login", hSession=session, userType=CKU_USER)
            listing = page.call("ZEL_GetCertList", path=SOFTHSM_MODULE)
        assert login == {"result": -1, "error": "no PIN was sent and no prompt can ask the user for it: send pPin, "
                                                "or let tokenbridge prompt (TOKENBRIDGE_PROMPT)!"}, prompt
        assert listing == {"result": -1, "error": "no PIN was sent and no prompt can ask the user for it: send "
                                                  "password, or let tokenbridge prompt (TOKENBRIDGE_PROMPT)!"}, prompt


def test_the_prompts_pin_is_in_no_frame_trace_log_or_environment(start_tokenbridge, scripted_prompt, pin_token):
    service = prompting_service(start_tokenbridge, scripted_prompt, pin_token, [f"pin {PIN}"] * 3,
                                TOKENBRIDGE_LOG_LEVEL="DEBUG", TOKENBRIDGE_TRACE="1")
    with RecordingPage(service) as page:
        assert page.call("ZEL_GetCertList", path=SOFTHSM_MODULE)["result"] == 0
        assert page.call("ZEL_Sign", path=SOFTHSM_MODULE, sn=SERIAL, orgText="text")["result"] == 0
        page.call("loadPKCS11", path=SOFTHSM_MODULE)
        session = open_session(page, pin_token[1])
        assert page.call("C_Login", hSession=session, userType=CKU_USER) == {"result": 0}
        environment = Path(f"/proc/{service.process.pid}/environ").read_bytes()
        command_line = Path(f"/proc/{service.process.pid}/cmdline").read_bytes()

    assert len(scripted_prompt.shown("GETPIN")) == 3
    output = service.output()
    assert "input :" in output and "C_Login" in output  # the trace and the DEBUG log did run
    assert len(page.frames) == 10
    for frame in page.frames:
        assert PIN not in frame, frame
    for line in output.splitlines():
        assert PIN not in line, line
    assert PIN.encode() not in environment and PIN.encode() not in command_line
    # Nor was it given to the prompt program: it comes back from it, on its standard output only.
    started = [line for line in scripted_prompt.record() if line["command"] == "START"]
    assert len(started) == 3 and PIN not in json.dumps(started)


@pytest.mark.parametrize("method", ["C_Login", "ZEL_GetCertList"])
def test_a_token_with_a_pin_pad_gets_a_null_pin(method, start_tokenbridge, scripted_prompt, fault_module, tmp_path):
    trace = tmp_path / "calls"
    # The fault module accepts a null PIN only from its PIN pad: the user answers the message, then "types" there.
    service = start_tokenbridge(module=NO_MODULE, env={
        "TOKENBRIDGE_PROMPT": scripted_prompt.program, "TOKENBRIDGE_ALLOWED_ORIGINS": SITE,
        "TB_FAULT_TOKEN_FLAGS": str(PROTECTED_PATH), "TB_FAULT_TRACE": str(trace)})
    results = []
    for answer in ("allow", "cancel"):
        scripted_prompt.answers([answer])
        with RecordingPage(service) as page:
            if method == "C_Login":
                page.call("loadPKCS11", path=str(fault_module))
                session = page.call("C_OpenSession", slotID=1)["phSession"]
                results.append(page.call("C_Login", hSession=session, userType=CKU_USER)["result"])
            else:
                results.append(page.call("ZEL_GetCertList", path=str(fault_module))["result"])

    assert results == [0, CKR_FUNCTION_CANCELED]
    # One log-in, the one after OK; after Cancel the module was not asked.
    assert trace.read_text().splitlines().count("C_Login 0") == 1
    assert "C_Login 160" not in trace.read_text()
    assert scripted_prompt.shown("GETPIN") == []
    assert scripted_prompt.shown("SETDESC") == [
        f'{SITE} asks for the user PIN of the token "fault token".\nPress OK, then enter it on the reader\'s PIN pad.'
    ] * 2
    assert len(scripted_prompt.shown("MESSAGE")) == 2


def test_a_right_pin_through_the_prompt_lifts_the_pin_guess_limit(start_tokenbridge, scripted_prompt, pin_token):
    service = prompting_service(start_tokenbridge, scripted_prompt, pin_token, [f"pin {PIN}"])
    with RecordingPage(service) as page:
        page.call("loadPKCS11", path=SOFTHSM_MODULE)
        session = open_session(page, pin_token[1])
        for _ in range(3):
            assert page.call("C_Login", hSession=session, userType=CKU_USER, pPin="000000") == {"result": 160}
        refused = page.call("C_Login", hSession=session, userType=CKU_USER, pPin=PIN)
        assert refused["result"] == -1 and "3 wrong user PINs in a row" in refused["error"]
        # The user is not a page guessing: the prompt's PIN reaches the token, and being right ends the count.
        assert page.call("C_Login", hSession=session, userType=CKU_USER) == {"result": 0}
        assert page.call("C_Logout", hSession=session) == {"result": 0}
        assert page.call("C_Login", hSession=session, userType=CKU_USER, pPin=PIN) == {"result": 0}


def test_a_pin_prompt_holds_its_token_call_only_never_the_serving_thread(start_tokenbridge, scripted_prompt,
                                                                        pin_token):
    service = prompting_service(start_tokenbridge, scripted_prompt, pin_token, ["hang"],
                                TOKENBRIDGE_PROMPT_TIMEOUT_MS="3000")

    async def both():
        async def connect(origin):
            return await websockets.connect(f"wss://127.0.0.1:{service.port}/", ssl=client_tls_context(),
                                            origin=origin, open_timeout=30)

        async def call(ws, method, **params):
            await ws.send(json.dumps({"method": method, "params": params}))
            return json.loads(await asyncio.wait_for(ws.recv(), 30))

        waiting, other = await connect(SITE), await connect(None)
        await call(waiting, "loadPKCS11", path=SOFTHSM_MODULE)
        session = (await call(waiting, "C_OpenSession", slotID=pin_token[1]))["phSession"]
        login = asyncio.ensure_future(call(waiting, "C_Login", hSession=session, userType=CKU_USER))
        for _ in range(1500):
            if scripted_prompt.shown("GETPIN"):
                break
            await asyncio.sleep(0.02)
        # While the user is asked, another page is served, by the serving thread and another worker.
        served = await call(other, "C_GetSlotList", tokenPresent=1)
        still_asking = not login.done()
        result = await login
        await waiting.close()
        await other.close()
        return served, still_asking, result

    served, still_asking, login = asyncio.run(both())
    assert served["result"] == 0 and pin_token[1] in served["pSlotList"]
    assert still_asking
    assert login == {"result": CKR_FUNCTION_CANCELED}
