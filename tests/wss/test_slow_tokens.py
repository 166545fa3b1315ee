"""A slow token stalls nobody: module calls run off the serving thread, one token at a time, while
other pages, new handshakes and the service's page are served; each connection's replies leave in
the order of its requests. Slowness comes from the fault module's TB_FAULT_DELAY_<function>_MS, and
its trace says which calls overlapped."""

import asyncio
import json
import signal
import socket
import ssl
import subprocess
import time

import pytest
import websockets

from conftest import START_TIMEOUT, STOP_TIMEOUT, built_file, client_tls_context, free_port
from tls_flight import UPGRADE, FlightClient, frame

SLOW_MS = 3000
PROMPT = 0.5  # seconds: a generous bound on what must not wait for a slow call
REPLY_TIMEOUT = 30
CKR_FUNCTION_NOT_SUPPORTED = 0x54


def connect(port):
    return websockets.connect(f"wss://127.0.0.1:{port}/", ssl=client_tls_context(), open_timeout=REPLY_TIMEOUT,
                              close_timeout=5, compression=None)


async def request(ws, method, **params):
    await ws.send(json.dumps({"method": method, "params": params}))
    return json.loads(await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT))


async def open_session(ws, module, slot):
    assert await request(ws, "loadPKCS11", path=str(module)) == {"result": 0}
    reply = await request(ws, "C_OpenSession", slotID=slot)
    assert reply["result"] == 0, reply
    return reply["phSession"]


async def timed(awaitable):
    start = time.monotonic()
    result = await awaitable
    return result, time.monotonic() - start


def get_page(port):
    """The status line of the service's page, fetched over TLS as a browser would."""
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT) as raw:
        with client_tls_context().wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            return tls.recv(4096).split(b"\r\n", 1)[0]


def overlaps(trace):
    return [line for line in trace.read_text().splitlines() if line.startswith("overlap")]


@pytest.fixture
def slow_sign(start_tokenbridge, fault_module, tmp_path):
    """A service whose module has two tokens and takes SLOW_MS for every C_Sign."""
    trace = tmp_path / "module.trace"
    service = start_tokenbridge(module=fault_module, env={
        "TB_FAULT_SLOT_COUNT": "2", "TB_FAULT_TRACE": str(trace), "TB_FAULT_DELAY_C_Sign_MS": str(SLOW_MS),
        "TOKENBRIDGE_MAX_PENDING": "4"})
    return service, trace


def test_a_slow_call_holds_only_its_own_connection(slow_sign, fault_module):
    service, _ = slow_sign
    port = service.port

    async def scenario():
        async with connect(port) as slow, connect(port) as other:
            session = await open_session(slow, fault_module, 1)
            assert (await request(other, "C_GetInfo"))["result"] == 0
            # The slow connection's next request is sent before its slow one is answered.
            await slow.send(json.dumps({"method": "C_Sign", "params": {"hSession": session, "pData": "aGk="}}))
            await slow.send(json.dumps({"method": "C_GetInfo"}))
            await asyncio.sleep(0.2)

            info, took = await timed(request(other, "C_GetInfo"))
            assert info["result"] == 0 and took < PROMPT
            fresh, took = await timed(connect(port))
            assert took < PROMPT
            assert (await request(fresh, "getServiceInfo"))["result"] == 0
            await fresh.close()
            status, took = await timed(asyncio.to_thread(get_page, port))
            assert status.startswith(b"HTTP/1.1 200") and took < PROMPT

            first = json.loads(await asyncio.wait_for(slow.recv(), REPLY_TIMEOUT))
            second = json.loads(await asyncio.wait_for(slow.recv(), REPLY_TIMEOUT))
            assert first["result"] == CKR_FUNCTION_NOT_SUPPORTED and "pInfo" not in first
            assert second["result"] == 0 and "pInfo" in second

    asyncio.run(scenario())


# Two pages each sign on a token while a third asks about the first one's token: calls on
# different tokens run side by side, calls on one token one after the other.
@pytest.mark.parametrize("slots, side_by_side", [((1, 2), True), ((1, 1), False)])
def test_calls_overlap_only_on_different_tokens(slow_sign, fault_module, slots, side_by_side):
    service, trace = slow_sign
    port = service.port

    async def scenario():
        async with connect(port) as a, connect(port) as b:
            session = await open_session(a, fault_module, slots[0])
            await request(b, "loadPKCS11", path=str(fault_module))
            signing = asyncio.ensure_future(request(a, "C_Sign", hSession=session, pData="aGk="))
            await asyncio.sleep(0.2)
            if slots[1] == slots[0]:
                asking = request(b, "C_GetTokenInfo", slotID=slots[1])
            else:
                asking = request(b, "C_Sign", hSession=await open_session(b, fault_module, slots[1]), pData="aGk=")
            answer = await asking
            assert (await signing)["result"] == CKR_FUNCTION_NOT_SUPPORTED
            return answer

    answer = asyncio.run(scenario())
    assert answer["result"] in (0, CKR_FUNCTION_NOT_SUPPORTED)
    assert bool(overlaps(trace)) == side_by_side, trace.read_text()
    if not side_by_side:
        calls = trace.read_text().splitlines()
        assert calls.index("C_Sign 84") < calls.index("C_GetTokenInfo 0")


# TOKENBRIDGE_MAX_PENDING is 4: behind a slow call, four waiting requests stop the reading of the
# connection, so that a ping sent after them is answered only once the slow call has ended; three do not.
# Requests beyond the limit, read before it took hold or when reading resumes, are all answered.
@pytest.mark.parametrize("waiting, held", [(4, True), (3, False), (9, True)])
def test_a_connection_with_max_pending_requests_waiting_is_not_read(slow_sign, fault_module, waiting, held):
    service, _ = slow_sign

    async def scenario():
        async with connect(service.port) as ws:
            session = await open_session(ws, fault_module, 1)
            started = time.monotonic()
            await ws.send(json.dumps({"method": "C_Sign", "params": {"hSession": session, "pData": "aGk="}}))
            for i in range(waiting):
                await ws.send(json.dumps({"method": "C_GenerateRandom",
                                          "params": {"hSession": session, "ulRandomLen": i + 1}}))
            await asyncio.sleep(0.3)
            pong = await ws.ping()
            await asyncio.wait_for(pong, REPLY_TIMEOUT)
            ponged = time.monotonic() - started
            replies = [json.loads(await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT)) for _ in range(waiting + 1)]
            return ponged, replies

    ponged, replies = asyncio.run(scenario())
    assert replies[0]["result"] == CKR_FUNCTION_NOT_SUPPORTED
    # Every request is answered, in order: each asked for one byte more.
    assert [len(reply["RandomData"]) for reply in replies[1:]] == [4 * ((i + 1 + 2) // 3) for i in range(waiting)]
    if held:
        assert ponged >= SLOW_MS / 1000 - 0.2
    else:
        assert ponged < SLOW_MS / 1000 / 2


# The limit holds however the requests arrive: here the slow call, twice the limit of requests and
# a ping all come in one TLS record, which one read brings in whole. The requests beyond the limit
# and the ping wait unread until the slow call ends; then all are answered, in order.
def test_requests_pipelined_in_one_record_beyond_max_pending_wait_unread(slow_sign, fault_module):
    service, _ = slow_sign
    client = FlightClient(service.port, REPLY_TIMEOUT)
    try:
        client.handshake()
        client.seal(UPGRADE)
        client.flush()
        client.upgraded()
        client.seal(frame(json.dumps({"method": "loadPKCS11", "params": {"path": str(fault_module)}})) +
                    frame(json.dumps({"method": "C_OpenSession", "params": {"slotID": 1}})))
        client.flush()
        assert client.replies(1) == [{"result": 0}]
        session = client.replies(1)[0]["phSession"]
        waiting = 8  # twice TOKENBRIDGE_MAX_PENDING
        batch = frame(json.dumps({"method": "C_Sign", "params": {"hSession": session, "pData": "aGk="}}))
        for i in range(waiting):
            batch += frame(json.dumps({"method": "C_GenerateRandom", "params": {"hSession": session, "ulRandomLen": i + 1}}))
        started = time.monotonic()
        client.seal(batch + frame("still there?", opcode=0x9))
        client.flush()
        frames = client.frames(waiting + 2)
        took = time.monotonic() - started
    finally:
        client.close()
    pong = frames.index((0xA, b"still there?"))
    assert pong > 0, "the ping was read while the connection was full"
    texts = [json.loads(payload) for opcode, payload in frames if opcode == 0x1]
    assert texts[0]["result"] == CKR_FUNCTION_NOT_SUPPORTED
    assert [len(reply["RandomData"]) for reply in texts[1:]] == [4 * ((i + 1 + 2) // 3) for i in range(waiting)]
    assert took >= SLOW_MS / 1000 - 0.2


# A page's C_Finalize closes its own sessions and nobody else's: it does not wait for another page's
# slow call, nor make the requests of others wait behind it.
def test_a_finalize_waits_for_no_other_page(slow_sign, fault_module):
    service, _ = slow_sign
    port = service.port

    async def scenario():
        async with connect(port) as slow, connect(port) as finalizing, connect(port) as other:
            session = await open_session(slow, fault_module, 1)
            await open_session(finalizing, fault_module, 2)
            await request(other, "loadPKCS11", path=str(fault_module))
            signing = asyncio.ensure_future(request(slow, "C_Sign", hSession=session, pData="aGk="))
            await asyncio.sleep(0.2)
            finalized, took = await timed(request(finalizing, "C_Finalize"))
            assert finalized == {"result": 0} and took < PROMPT
            info, took = await timed(request(other, "C_GetInfo"))
            assert info["result"] == 0 and took < PROMPT
            assert not signing.done()
            assert (await signing)["result"] == CKR_FUNCTION_NOT_SUPPORTED
            # The slow page's session is still its own: the call reaches the module (which signs nothing).
            assert (await request(slow, "C_Sign", hSession=session, pData="aGk="))["result"] == CKR_FUNCTION_NOT_SUPPORTED

    asyncio.run(scenario())


# The stop signal closes every page at once; a call under way is awaited within the close limit
# and the modules are finalised, else the process leaves without finalising them. Either way: status 0.
@pytest.mark.parametrize("close_limit_ms, awaited", [(20000, True), (500, False)])
def test_a_stop_during_a_slow_call(start_tokenbridge, fault_module, tmp_path, close_limit_ms, awaited):
    trace = tmp_path / "module.trace"
    service = start_tokenbridge(module=fault_module, env={
        "TB_FAULT_TRACE": str(trace), "TB_FAULT_DELAY_C_Sign_MS": str(SLOW_MS),
        "TOKENBRIDGE_CLOSE_TIMEOUT_MS": str(close_limit_ms)})

    async def scenario():
        async with connect(service.port) as slow, connect(service.port) as idle:
            session = await open_session(slow, fault_module, 1)
            await slow.send(json.dumps({"method": "C_Sign", "params": {"hSession": session, "pData": "aGk="}}))
            await asyncio.sleep(0.3)
            service.send_stop(signal.SIGTERM)
            codes = []
            for ws in (slow, idle):
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), PROMPT)
                codes.append(closed.value.rcvd.code if closed.value.rcvd else None)
            return codes

    assert asyncio.run(scenario()) == [1001, 1001]
    assert service.stop() is None, service.output()
    calls = trace.read_text().splitlines()
    assert ("C_Sign 84" in calls) == awaited
    assert ("C_Finalize 0" in calls) == awaited, calls
    assert ("a module call is still running" in service.output()) != awaited


def start_activated(env, out):
    """The service under systemd-socket-activate: the socket listens before the service runs."""
    port = free_port()
    command = ["systemd-socket-activate", "-l", f"127.0.0.1:{port}"]
    for name, value in env.items():
        command += ["-E", f"{name}={value}"]
    command.append(str(built_file("tokenbridge")))
    with open(out, "wb") as stdout:
        process = subprocess.Popen(command, cwd=out.parent, env={"PATH": "/usr/bin:/bin"}, stdout=stdout,
                                   stderr=subprocess.STDOUT)
    return process, port


# The first page's handshake completes, and requests that need no module are answered, while the
# start-up module still initialises; a request that needs a module waits for it instead of failing.
def test_the_first_page_is_answered_while_the_start_up_module_loads(tls_files, fault_module, tmp_path):
    trace = tmp_path / "module.trace"
    cert, key = tls_files
    process, port = start_activated({
        "TOKENBRIDGE_CERT": cert, "TOKENBRIDGE_KEY": key, "TOKENBRIDGE_MODULE": fault_module,
        "TB_FAULT_TRACE": trace, "TB_FAULT_DELAY_C_Initialize_MS": SLOW_MS}, tmp_path / "activated.out")

    def initializations():
        lines = trace.read_text().splitlines() if trace.exists() else []
        return [line for line in lines if line.startswith("C_Initialize")]

    async def scenario():
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                ws = await connect(port)
                break
            except OSError:
                assert process.poll() is None and time.monotonic() < deadline
                await asyncio.sleep(0.1)
        try:
            assert initializations() == []  # the start-up module's C_Initialize has not returned
            info = await request(ws, "getServiceInfo")
            assert info["module"] == str(fault_module) and initializations() == []
            assert await request(ws, "loadPKCS11", path=str(fault_module)) == {"result": 0}
        finally:
            await ws.close()

    try:
        asyncio.run(scenario())
    finally:
        process.terminate()
        status = process.wait(timeout=STOP_TIMEOUT + SLOW_MS / 1000)
    assert status == 0, (tmp_path / "activated.out").read_text()
    # The start-up load first, then the page's, which finds the module initialised.
    assert initializations() == ["C_Initialize 0", f"C_Initialize {0x191}"]
    assert overlaps(trace) == []
