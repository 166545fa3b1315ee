"""Soak and load tests of the service over loopback, bounded in time.

Short forms run with every test; ./scripts/soak runs the full forms (TB_SOAK=full): 5,000
connect-handshake-request-close cycles, 998 open connections beside an active one, 300 clients
trickling one byte per second. A client that stops reading while its requests keep coming runs in
both forms. Each test prints its figures (pytest -s shows them).
"""

import asyncio
import json
import os
import resource
import socket
import ssl
import threading
import time
from pathlib import Path

import pytest
import websockets

from conftest import client_tls_context

FULL = os.environ.get("TB_SOAK") == "full"
CYCLES = 5000 if FULL else 300
OPEN_CONNECTIONS = 998 if FULL else 100
TRICKLERS = 300 if FULL else 30
# The full form holds the figure the service is built for; the short one, run beside other tests
# and under the sanitizers, only catches a gross stall.
FRESH_PAGE_LIMIT = 0.1 if FULL else 5.0
# Longer than the short form's bound on a fresh page, so that a page held up by the client that
# stops reading fails either form.
WRITE_LIMIT_MS = 8000
TLS = client_tls_context()  # made once: making one costs the client tens of milliseconds
REQUEST = json.dumps({"method": "C_GetSlotList", "params": {"tokenPresent": 1}})


def descriptors(process):
    return len(os.listdir(f"/proc/{process.pid}/fd"))


def resident_kib(process):
    for line in Path(f"/proc/{process.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


async def one_cycle(port):
    async with websockets.connect(f"wss://127.0.0.1:{port}/", ssl=TLS, compression=None,
                                  open_timeout=30, close_timeout=5) as ws:
        await ws.send(REQUEST)
        reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
        assert "result" in reply, reply


def fresh_page_seconds(port):
    """A new connection's TLS handshake, upgrade, request and reply, with a raw client that adds
    little time of its own."""
    started = time.monotonic()
    sock = open_upgraded(port)
    try:
        assert "result" in request_on(sock)
    finally:
        sock.close()
    return time.monotonic() - started


@pytest.fixture
def service(start_tokenbridge, fault_module):
    # Room for every client socket here and every connection of the service (which inherits it).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    # The sanitizers' quarantine would read as growth.
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    yield start_tokenbridge(module=fault_module, env=env)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_connect_handshake_request_close_cycles_leave_descriptors_and_memory_flat(service):
    async def cycles(n):
        for _ in range(n):
            await one_cycle(service.port)

    warm_up = CYCLES // 10
    asyncio.run(cycles(warm_up))
    time.sleep(0.2)  # the last close has been seen
    fds, rss = descriptors(service.process), resident_kib(service.process)
    started = time.monotonic()
    asyncio.run(cycles(CYCLES - warm_up))
    took = time.monotonic() - started
    time.sleep(0.2)
    fds_after, rss_after = descriptors(service.process), resident_kib(service.process)
    print(f"\n{CYCLES} cycles: {took / (CYCLES - warm_up) * 1000:.1f} ms each; "
          f"descriptors {fds} -> {fds_after}; resident {rss} KiB -> {rss_after} KiB")
    assert fds_after == fds
    # A leak of even a few hundred bytes a cycle would pass this bound.
    assert rss_after - rss < 16 * 1024


def open_upgraded(port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock = TLS.wrap_socket(raw, server_hostname="localhost")
    sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        assert chunk, "closed during the upgrade"
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 101 ")
    return sock


def request_on(sock):
    payload = REQUEST.encode()
    key = b"\x01\x02\x03\x04"
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload)))
    head = sock.recv(2)
    n = head[1] & 0x7F
    body = b""
    while len(body) < n:
        body += sock.recv(n - len(body))
    return json.loads(body)


def test_open_connections_up_to_the_limit_and_an_active_one_is_served(service):
    started = time.monotonic()
    idle = [open_upgraded(service.port) for _ in range(OPEN_CONNECTIONS)]
    try:
        opened = time.monotonic() - started
        took = fresh_page_seconds(service.port)
        print(f"\n{OPEN_CONNECTIONS} open connections in {opened:.1f} s; a fresh page served in {took * 1000:.1f} ms")
        assert took < FRESH_PAGE_LIMIT
        # The first and the last of the idle ones are still served.
        assert "result" in request_on(idle[0])
        assert "result" in request_on(idle[-1])
    finally:
        for sock in idle:
            sock.close()


def test_clients_trickling_a_byte_a_second_do_not_delay_a_fresh_page(service):
    # The first bytes of a ClientHello, a byte at a time.
    hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(32))
    tricklers = [socket.create_connection(("127.0.0.1", service.port)) for _ in range(TRICKLERS)]
    stop = threading.Event()

    def trickle():
        for i in range(len(hello)):
            for sock in tricklers:
                try:
                    sock.send(hello[i:i + 1])
                except OSError:
                    pass
            if stop.wait(1.0):
                return

    sender = threading.Thread(target=trickle, daemon=True)
    sender.start()
    try:
        time.sleep(1.5)  # every trickler has sent at least a byte
        times = [fresh_page_seconds(service.port) for _ in range(5)]
        print(f"\n{TRICKLERS} tricklers: fresh pages served in "
              + ", ".join(f"{t * 1000:.1f}" for t in times) + " ms")
        assert max(times) < FRESH_PAGE_LIMIT
    finally:
        stop.set()
        sender.join(5)
        for sock in tricklers:
            sock.close()


def frame(payload):
    key = b"\x01\x02\x03\x04"
    return bytes([0x81, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def test_a_client_that_stops_reading_is_ended_after_the_write_limit_without_stalling_others(start_tokenbridge,
                                                                                               fault_module):
    service = start_tokenbridge(module=fault_module, env={"TOKENBRIDGE_WRITE_TIMEOUT_MS": str(WRITE_LIMIT_MS),
                                                          "TOKENBRIDGE_TRACE": "0"})
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the replies pile up at once
    raw.connect(("127.0.0.1", service.port))
    hog = TLS.wrap_socket(raw, server_hostname="localhost")
    hog.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    assert hog.recv(4096).startswith(b"HTTP/1.1 101 ")
    batch = frame(REQUEST.encode()) * 100
    ended = []

    def flood():
        started = time.monotonic()
        try:
            while True:
                hog.sendall(batch)
        except OSError:
            ended.append(time.monotonic() - started)

    flooding = threading.Thread(target=flood, daemon=True)
    flooding.start()
    try:
        time.sleep(1.0)  # the hog's replies have filled what the way holds
        times = []
        for _ in range(5):
            times.append(fresh_page_seconds(service.port))
            time.sleep(0.3)
        assert not ended, "the client was ended before the write limit"
        flooding.join(WRITE_LIMIT_MS / 1000 + 10)
        print(f"\na client that stops reading: ended after {ended[0]:.1f} s (limit {WRITE_LIMIT_MS} ms); "
              "fresh pages meanwhile served in " + ", ".join(f"{t * 1000:.1f}" for t in times) + " ms")
        assert ended and ended[0] >= WRITE_LIMIT_MS / 1000
        assert max(times) < FRESH_PAGE_LIMIT
        assert "write not completed within %d ms , close it !" % WRITE_LIMIT_MS in service.output()
        assert fresh_page_seconds(service.port) < FRESH_PAGE_LIMIT
    finally:
        hog.close()
