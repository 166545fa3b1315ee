"""Overflow streams behind the secure WebSocket echo server: thousands of concurrent connections
each answered, connections beyond the total capacity closed, every descriptor given back.

TB_OVERFLOW_CONNECTIONS sets how many connections the large test opens (default 2500; ./scripts/test
runs a short form). The streams' cap scales with it so that all three streams are used.
"""

import asyncio
import os
import resource
from pathlib import Path

import pytest
import websockets

from test_ws_echo_server import WAIT, client_context, eventually, serve

CONNECTIONS = int(os.environ.get("TB_OVERFLOW_CONNECTIONS", "2500"))
CAP = CONNECTIONS * 2 // 5  # 1000 for 2500: the main stream and each of two overflow streams fill up
HANDSHAKES_AT_ONCE = 64


@pytest.fixture(scope="module", autouse=True)
def enough_descriptors():
    # The clients here and the server (which inherits the limit) each hold one per connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, 2 * CONNECTIONS + 1000))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def open_all(port, count):
    gate = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
    context = client_context()  # one for all: making one loads the system's trust store

    async def one():
        async with gate:
            return await asyncio.wait_for(
                websockets.connect(f"wss://127.0.0.1:{port}/", ssl=context, max_queue=None), WAIT)

    return await asyncio.gather(*(one() for _ in range(count)), return_exceptions=True)


async def answered(ws, text):
    await ws.send(text)
    return await asyncio.wait_for(ws.recv(), WAIT) == text


async def close_all(connections):
    await asyncio.gather(*(ws.close() for ws in connections), return_exceptions=True)


def test_every_concurrent_connection_is_answered_by_the_streams_together(tmp_path_factory):
    for echo in serve(tmp_path_factory, TOKENBRIDGE_OVERFLOW_STREAMS=2, TOKENBRIDGE_MAX_CONNECTIONS=CAP):
        baseline = open_descriptors(echo.process.pid)

        async def scenario():
            connections = await open_all(echo.port, CONNECTIONS)
            failures = [c for c in connections if isinstance(c, Exception)]
            assert not failures, failures[:3]
            replies = await asyncio.gather(*(answered(ws, f"message {i}") for i, ws in enumerate(connections)))
            await close_all(connections)
            return replies

        replies = asyncio.run(scenario())
        assert all(replies), replies.count(False)
        output = echo.output()
        assert "all is full" not in output
        assert output.count("pub_socket_stream_null_t::add_socket : add socket") == CONNECTIONS - (CAP - 1)
        # Every connection's descriptor is closed, once: the count is back where it started.
        assert eventually(lambda: open_descriptors(echo.process.pid) == baseline), \
            (open_descriptors(echo.process.pid), baseline)


def test_connections_beyond_every_stream_are_closed_and_the_others_go_on(tmp_path_factory):
    # The main stream: its listening socket and 4 connections; each overflow stream 5 more.
    capacity = 4 + 2 * 5
    for echo in serve(tmp_path_factory, TOKENBRIDGE_OVERFLOW_STREAMS=2, TOKENBRIDGE_MAX_CONNECTIONS=5):
        baseline = open_descriptors(echo.process.pid)

        async def scenario():
            connections = await open_all(echo.port, capacity)
            assert not [c for c in connections if isinstance(c, Exception)]
            extra = await open_all(echo.port, 3)
            refused = []
            for ws in extra:
                if isinstance(ws, Exception):
                    refused.append(True)
                    continue
                try:  # the server may close only after the handshake it ran in on_connect
                    refused.append(not await answered(ws, "extra"))
                except (websockets.ConnectionClosed, asyncio.TimeoutError, OSError):
                    refused.append(True)
            replies = await asyncio.gather(*(answered(ws, "still here") for ws in connections))
            await close_all(connections)
            await close_all([ws for ws in extra if not isinstance(ws, Exception)])
            return refused, replies

        refused, replies = asyncio.run(scenario())
        assert refused == [True, True, True]
        assert all(replies)
        assert echo.output().count("all is full , close it , continue !") == 3
        assert eventually(lambda: open_descriptors(echo.process.pid) == baseline)
