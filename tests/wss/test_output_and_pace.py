"""Wire tests of what the service writes to standard output (log level, request trace) and of the
pace of replies on one connection."""

import asyncio
import json
import subprocess
import time

import pytest
import websockets

from conftest import SOFTHSM_MODULE, built_file, client_tls_context

GET_INFO = json.dumps({"method": "C_GetInfo"})
LOAD = json.dumps({"method": "loadPKCS11", "params": {"path": SOFTHSM_MODULE}})
# Framework lines written for every connection or message, at DEBUG; all of them are out before the
# reply leaves, as is the trace.
DEBUG_LINES = ["pub_ssl_handler_t::on_connect : ssl client(", "create network data:", "create http data:",
               "task_ws_handshake_t::run :"]


@pytest.mark.parametrize("env, debug_lines, trace", [
    ({}, False, True),
    ({"TOKENBRIDGE_LOG_LEVEL": "INFO"}, False, True),
    ({"TOKENBRIDGE_LOG_LEVEL": "DEBUG"}, True, True),
    ({"TOKENBRIDGE_LOG_LEVEL": "ERROR", "TOKENBRIDGE_TRACE": "0"}, False, False),
    ({"TOKENBRIDGE_TRACE": "0"}, False, False),
    ({"TOKENBRIDGE_LOG_LEVEL": "DEBUG", "TOKENBRIDGE_TRACE": "1"}, True, True),
])
def test_log_level_and_trace_settings(start_tokenbridge, env, debug_lines, trace):
    service = start_tokenbridge(env=env)
    assert json.loads(service.exchange([LOAD])[0]) == {"result": 0}
    output = service.output()
    for line in DEBUG_LINES:
        assert (line in output) == debug_lines, (line, output)
    assert ("input : 127.0.0.1:" in output) == trace, output
    assert ('output: {"result":0}\n\n' in output) == trace, output


def test_trace_of_a_request_keeps_its_lines_together(tokenbridge):
    replies = tokenbridge.exchange([LOAD, GET_INFO, "not json"])
    output = tokenbridge.output()
    assert f"{LOAD}\noutput: {replies[0]}\n\n" in output
    assert f"{GET_INFO}\noutput: {replies[1]}\n\n" in output
    # A text that is not JSON is traced without a reply line.
    assert "input : 127.0.0.1:" in output and " : not json\n" in output


@pytest.mark.parametrize("level", ["VERBOSE", "debug", "2", " INFO"])
def test_unknown_log_level_is_refused_at_start(tls_files, tmp_path, level):
    cert, key = tls_files
    env = {"TOKENBRIDGE_PORT": "1", "TOKENBRIDGE_CERT": str(cert), "TOKENBRIDGE_KEY": str(key),
           "TOKENBRIDGE_MODULE": SOFTHSM_MODULE, "TOKENBRIDGE_LOG_LEVEL": level, "PATH": "/usr/bin:/bin"}
    done = subprocess.run([str(built_file("tokenbridge"))], cwd=tmp_path, env=env, timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert f'TOKENBRIDGE_LOG_LEVEL="{level}" is not one of DEBUG, INFO, EVENT, WARN, ERROR' in done.stderr
    assert "listening" not in done.stdout and "load so success" not in done.stdout


# A reply that waits for the peer's delayed acknowledgement takes tens of milliseconds; 200 of them
# would take seconds. The bound is generous for the sanitizer build on a busy machine.
def test_two_hundred_sequential_requests_are_answered_without_stalls(tokenbridge):
    async def run():
        async with websockets.connect(f"wss://127.0.0.1:{tokenbridge.port}/", ssl=client_tls_context(),
                                      compression=None) as ws:
            await ws.send(LOAD)
            assert json.loads(await ws.recv()) == {"result": 0}
            start = time.monotonic()
            for _ in range(200):
                await ws.send(GET_INFO)
                assert json.loads(await asyncio.wait_for(ws.recv(), 30))["result"] == 0
            return time.monotonic() - start

    took = asyncio.run(run())
    assert took < 2.0, f"200 requests took {took:.2f} s"
