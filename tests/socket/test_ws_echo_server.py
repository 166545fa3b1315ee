"""Wire tests of the WebSocket server side against the framework's echo server.

Two independent clients: Debian's websockets library, and a raw client below that frames bytes
itself so it can split, merge and misbehave on purpose.
"""

import asyncio
import base64
import hashlib
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest
import websockets

BUILD_DIR = Path(os.environ["TB_BUILD_DIR"])
SOURCE_DIR = Path(os.environ["TB_SOURCE_DIR"])
SERVER = BUILD_DIR / "tests" / "socket" / "ws_echo_server" / "ws_echo_server"
HEADER_TIMEOUT_MS = 3000
CLOSE_TIMEOUT_MS = 1000
MAX_MESSAGE = 1 << 16  # the default limit
WAIT = 20  # seconds any single answer may take, even under the sanitizers

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def project_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(tokenbridge VERSION ([0-9.]+)", text).group(1)


class EchoServer:
    def __init__(self, tmp_dir, **settings):
        key, cert = tmp_dir / "localhost.key", tmp_dir / "localhost.crt"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
             "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert)],
            check=True, capture_output=True)
        self.log_path = tmp_dir / "server.out"
        env = dict(os.environ,
                   TOKENBRIDGE_HEADER_TIMEOUT_MS=str(HEADER_TIMEOUT_MS),
                   TOKENBRIDGE_CLOSE_TIMEOUT_MS=str(CLOSE_TIMEOUT_MS))
        env.update({name: str(value) for name, value in settings.items()})
        env.pop("TOKENBRIDGE_MAX_MESSAGE", None)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([str(SERVER), "0", str(cert), str(key)],
                                        stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            match = re.search(r"^listening on 127\.0\.0\.1:(\d+)$", self.output(), re.MULTILINE)
            if match:
                return int(match.group(1))
            assert self.process.poll() is None, self.output()
            time.sleep(0.05)
        raise AssertionError("echo server did not start")

    def output(self):
        return self.log_path.read_text(errors="replace")

    def closes_of(self, client_port):
        return len(re.findall(r"^on_close 127\.0\.0\.1:%d$" % client_port, self.output(), re.MULTILINE))

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=60)
        finally:
            self.log.close()
        return code


def serve(tmp_path_factory, **settings):
    echo = EchoServer(tmp_path_factory.mktemp("ws_echo"), **settings)
    yield echo
    code = echo.stop()
    # Under the sanitizers a leak or an error makes the exit status non-zero.
    assert code == 0, echo.output()[-4000:]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    yield from serve(tmp_path_factory)


WRITE_TIMEOUT_MS = 1000


# Handshake and header limits far beyond any wait below, so that only a server that never waits
# on one peer passes the tests that use it.
@pytest.fixture(scope="module")
def patient_server(tmp_path_factory):
    yield from serve(tmp_path_factory,
                     TOKENBRIDGE_HANDSHAKE_TIMEOUT_MS=600000,
                     TOKENBRIDGE_HEADER_TIMEOUT_MS=600000,
                     TOKENBRIDGE_WRITE_TIMEOUT_MS=WRITE_TIMEOUT_MS)


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def eventually(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


# --------------------------------------------------------------------------------------------
# The raw client: TLS over a plain socket, frames built by hand.

def client_frame(opcode, payload, fin=True, key=b"\x11\x22\x33\x44"):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n <= 125:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + key + masked


class RawClient:
    def __init__(self, port):
        raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = client_context().wrap_socket(raw, server_hostname="localhost")
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        # One sendall is one TLS record (or several of at most 16 KiB for large data).
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buffer += chunk

    def read_exact(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_until(self, marker):
        while marker not in self.buffer:
            self._fill()
        end = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:end], self.buffer[end:]
        return data

    def read_to_end(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError, ssl.SSLError):
            pass
        data, self.buffer = self.buffer, b""
        return data

    def still_open(self):
        self.sock.settimeout(0.0)
        try:
            chunk = self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return True
        except (ConnectionResetError, ssl.SSLError):
            return False
        finally:
            self.sock.settimeout(WAIT)
        self.buffer += chunk
        return bool(chunk)

    def ended(self):
        try:
            self._fill()
        except (EOFError, ConnectionResetError, ssl.SSLError):
            return True
        return False

    def upgrade(self, key="dGhlIHNhbXBsZSBub25jZQ=="):
        self.send(("GET /echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        return self.read_until(b"\r\n\r\n").decode()

    def read_frame(self):
        b0, b1 = self.read_exact(2)
        assert b1 & 0x80 == 0, "server frames are never masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.read_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.read_exact(8))[0]
        return b0 & 0x0F, bool(b0 & 0x80), self.read_exact(n)


@pytest.fixture
def raw(server):
    clients = []

    def open_client(upgrade=True):
        client = RawClient(server.port)
        clients.append(client)
        if upgrade:
            reply = client.upgrade()
            assert reply.startswith("HTTP/1.1 101 Switching Protocols\r\n")
        return client

    yield open_client
    for client in clients:
        client.close()


def text(n):
    return bytes(ord("a") + i % 26 for i in range(n))


# --------------------------------------------------------------------------------------------
# With the websockets library

def test_messages_of_every_length_form_are_echoed_over_one_connection(server):
    async def scenario():
        async with websockets.connect(f"wss://localhost:{server.port}/", ssl=client_context(),
                                      max_size=None) as ws:
            for n in (5, 125, 126, 300, 65535, MAX_MESSAGE):
                message = text(n).decode()
                await ws.send(message)
                assert await asyncio.wait_for(ws.recv(), WAIT) == message, n
    asyncio.run(scenario())


def test_a_fragmented_message_and_a_ping_are_answered(server):
    async def scenario():
        async with websockets.connect(f"wss://localhost:{server.port}/", ssl=client_context()) as ws:
            await ws.send(["{\"method\":", "\"C_GetSlotList\",", "\"params\":{}}"])
            assert await asyncio.wait_for(ws.recv(), WAIT) == "{\"method\":\"C_GetSlotList\",\"params\":{}}"
            pong = await ws.ping(b"still there?")
            await asyncio.wait_for(pong, WAIT)
            await ws.send("after the ping")
            assert await asyncio.wait_for(ws.recv(), WAIT) == "after the ping"
    asyncio.run(scenario())


def test_one_connection_outlives_the_body_budget(server):
    async def scenario():
        async with websockets.connect(f"wss://localhost:{server.port}/", ssl=client_context()) as ws:
            message = text(60000).decode()
            for _ in range(40):  # 2.4 MB each way
                await ws.send(message)
                assert await asyncio.wait_for(ws.recv(), WAIT) == message
    asyncio.run(scenario())


def test_a_message_over_the_limit_closes_with_1009(server):
    async def scenario():
        async with websockets.connect(f"wss://localhost:{server.port}/", ssl=client_context()) as ws:
            await ws.send("x" * (MAX_MESSAGE + 1))
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), WAIT)
            assert closed.value.rcvd.code == 1009
    asyncio.run(scenario())


def test_a_close_is_answered_and_on_close_runs_once(server):
    async def scenario():
        ws = await websockets.connect(f"wss://localhost:{server.port}/", ssl=client_context())
        await ws.send("hello")
        assert await asyncio.wait_for(ws.recv(), WAIT) == "hello"
        client_port = ws.local_address[1]
        await asyncio.wait_for(ws.close(code=1000, reason="done"), WAIT)
        assert ws.close_code == 1000
        return client_port
    client_port = asyncio.run(scenario())
    assert eventually(lambda: server.closes_of(client_port) == 1)
    time.sleep(0.2)
    assert server.closes_of(client_port) == 1


# --------------------------------------------------------------------------------------------
# With the raw client

def test_the_handshake_answers_the_sample_key(raw):
    client = raw(upgrade=False)
    reply = client.upgrade()
    assert reply == ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
    key = base64.b64encode(os.urandom(16)).decode()
    other = raw(upgrade=False)
    expected = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    assert ("Sec-WebSocket-Accept: %s\r\n" % expected.decode()) in other.upgrade(key)


@pytest.mark.parametrize("n", [5, 300, MAX_MESSAGE])
def test_a_frame_split_across_records_arrives_whole(raw, n):
    client = raw()
    frame = client_frame(OP_TEXT, text(n))
    # The header byte by byte, then the payload in uneven records with pauses between them.
    pieces = [frame[i:i + 1] for i in range(14)] + [frame[14:14 + n // 3], frame[14 + n // 3:]]
    for piece in pieces:
        if piece:
            client.send(piece)
            time.sleep(0.01)
    assert client.read_frame() == (OP_TEXT, True, text(n))


def test_several_frames_in_one_record_larger_than_a_piece_are_all_answered(raw):
    client = raw()
    messages = [text(3000), text(10), text(5000), text(1)]
    client.send(b"".join(client_frame(OP_TEXT, m) for m in messages))
    for m in messages:
        assert client.read_frame() == (OP_TEXT, True, m)


def test_continuation_frames_make_one_message(raw):
    client = raw()
    client.send(client_frame(OP_TEXT, b"con", fin=False))
    client.send(client_frame(OP_CONT, b"tin", fin=False) + client_frame(OP_PING, b"p"))
    client.send(client_frame(OP_CONT, b"uation", fin=True))
    assert client.read_frame() == (OP_PONG, True, b"p")
    assert client.read_frame() == (OP_TEXT, True, b"continuation")


def test_a_ping_gets_its_payload_back_and_a_pong_nothing(raw):
    client = raw()
    client.send(client_frame(OP_PONG, b"unsolicited") + client_frame(OP_PING, b"payload 123"))
    assert client.read_frame() == (OP_PONG, True, b"payload 123")
    client.send(client_frame(OP_TEXT, b"open"))
    assert client.read_frame() == (OP_TEXT, True, b"open")


def test_a_close_frame_is_echoed_and_the_connection_ends(raw, server):
    client = raw()
    client_port = client.sock.getsockname()[1]
    client.send(client_frame(OP_CLOSE, struct.pack("!H", 1001) + b"going away"))
    assert client.read_frame() == (OP_CLOSE, True, struct.pack("!H", 1001))
    assert client.ended()
    assert eventually(lambda: server.closes_of(client_port) == 1)


def test_an_oversized_frame_is_refused_before_its_payload_arrives(raw):
    client = raw()
    header = bytes([0x81, 0x80 | 127]) + struct.pack("!Q", 2 * MAX_MESSAGE) + b"\x01\x02\x03\x04"
    client.send(header + b"only a few bytes")
    assert client.read_frame() == (OP_CLOSE, True, struct.pack("!H", 1009))
    client.send(client_frame(OP_CLOSE, struct.pack("!H", 1009)))
    assert client.ended()


def frame_cases():
    """The case table shared with the frame reader's own test (see the file's head)."""
    def bytes_of(hex_text):
        out = b""
        for group in hex_text.split():
            if "*" in group:
                byte, count = group.split("*")
                out += bytes([int(byte, 16)]) * int(count)
            else:
                out += bytes.fromhex(group)
        return out

    def answer(item):
        kind, _, value = item.strip().partition(" ")
        if kind == "close":
            return (OP_CLOSE, struct.pack("!H", int(value)) if value else b"")
        return (OP_PONG if kind == "pong" else OP_TEXT, bytes_of(value))

    cases = []
    for line in (SOURCE_DIR / "tests" / "socket" / "ws_frame_cases.txt").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        name, client_bytes, answers = (part.strip() for part in line.split(";"))
        cases.append(pytest.param(bytes_of(client_bytes), [answer(a) for a in answers.split(",")], id=name))
    return cases


@pytest.mark.parametrize("client_bytes, answers", frame_cases())
def test_the_frame_case_table_over_the_wire(raw, client_bytes, answers):
    client = raw()
    client.send(client_bytes)
    for opcode, payload in answers:
        assert client.read_frame() == (opcode, True, payload)


def test_a_peer_that_ignores_our_close_is_ended_after_the_close_wait(raw):
    client = raw()
    client.send(bytes([0x81, 0x80 | 127]) + struct.pack("!Q", 2 * MAX_MESSAGE) + b"\x01\x02\x03\x04")
    assert client.read_frame() == (OP_CLOSE, True, struct.pack("!H", 1009))
    started = time.monotonic()
    assert client.ended()
    assert time.monotonic() - started < WAIT


def test_a_silent_partial_header_is_closed_and_blocks_nobody(raw):
    slow = raw(upgrade=False)
    started = time.monotonic()
    slow.send(b"GET / HTTP/1.1\r\nHost: loc")
    # Meanwhile another page is served at once.
    other = raw()
    other.send(client_frame(OP_TEXT, b"not waiting"))
    assert other.read_frame() == (OP_TEXT, True, b"not waiting")
    assert slow.still_open()
    assert slow.ended()
    assert time.monotonic() - started >= HEADER_TIMEOUT_MS / 1000 - 0.1


def test_an_endless_header_is_closed(raw):
    client = raw(upgrade=False)
    client.send(b"GET / HTTP/1.1\r\n")
    try:
        for _ in range(20):
            client.send(b"X-Filler: " + b"a" * 4000 + b"\r\n")
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        pass
    assert client.ended()


def test_a_plain_request_gets_the_status_page_and_is_closed(raw):
    client = raw(upgrade=False)
    client.send(b"GET / HTTP/1.1\r\nHost: localhost:11223\r\nAccept: text/html\r\n\r\n")
    reply = client.read_to_end().decode()
    head, body = reply.split("\r\n\r\n", 1)
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    assert "Content-Type: text/html" in head
    assert ("Content-Length: %d" % len(body)) in head
    assert ("tokenbridge %s is running" % project_version()) in body


def test_an_idle_server_uses_no_cpu_whatever_its_connections_are_doing(raw, server):
    half_header = raw(upgrade=False)
    half_header.send(b"GET / HTTP/1.1\r\nHo")
    open_socket = raw()
    half_frame = raw()
    half_frame.send(client_frame(OP_TEXT, text(100))[:50])
    answered = raw(upgrade=False)
    answered.send(b"GET / HTTP/1.1\r\n\r\n")
    answered.read_to_end()
    time.sleep(0.3)
    before = server.cpu_seconds()
    time.sleep(1.0)
    used = server.cpu_seconds() - before
    # A busy loop would use the whole second.
    assert used < 0.3
    open_socket.send(client_frame(OP_TEXT, b"alive"))
    assert open_socket.read_frame() == (OP_TEXT, True, b"alive")


# --------------------------------------------------------------------------------------------
# One peer never stalls the others

PROMPTLY = 5  # seconds; the handshake and header limits of patient_server are far longer


async def echo_once(port, message):
    async with websockets.connect(f"wss://localhost:{port}/", ssl=client_context(),
                                  open_timeout=PROMPTLY) as ws:
        await ws.send(message)
        return await asyncio.wait_for(ws.recv(), PROMPTLY)


def test_clients_silent_in_their_tls_handshake_hold_up_no_one(patient_server):
    # Three say nothing at all, two stop inside their ClientHello.
    silent = [socket.create_connection(("127.0.0.1", patient_server.port)) for _ in range(5)]
    try:
        for sock in silent[3:]:
            sock.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        time.sleep(0.5)  # the server has accepted them all
        for _ in range(3):
            started = time.monotonic()
            assert asyncio.run(echo_once(patient_server.port, "fresh page")) == "fresh page"
            # A handshake that waited on any of them would take the whole 600 s limit.
            assert time.monotonic() - started < PROMPTLY
        for sock in silent:
            sock.setblocking(False)
            with pytest.raises(BlockingIOError):
                sock.recv(1)  # still open, and nothing was sent to it
    finally:
        for sock in silent:
            sock.close()


@pytest.mark.parametrize("upgraded", [False, True], ids=["in the header", "in a websocket frame"])
def test_a_peer_silent_inside_a_tls_record_holds_up_no_one(patient_server, upgraded):
    silent = RawClient(patient_server.port)
    try:
        if upgraded:
            assert silent.upgrade().startswith("HTTP/1.1 101 ")
        # The first bytes of an application data record's header, under the TLS session.
        os.write(silent.sock.fileno(), b"\x17\x03\x03")
        time.sleep(0.5)  # the server has woken up for them
        started = time.monotonic()
        assert asyncio.run(echo_once(patient_server.port, "not held up")) == "not held up"
        assert time.monotonic() - started < PROMPTLY
        assert silent.still_open()
    finally:
        silent.close()


def test_a_client_that_stops_reading_is_ended_after_the_write_limit(patient_server):
    hog = RawClient(patient_server.port)
    hog_port = hog.sock.getsockname()[1]
    assert hog.upgrade().startswith("HTTP/1.1 101 ")
    # A small receive window: the echoes fill the buffers on the way long before the flood ends.
    hog.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    message = client_frame(OP_TEXT, text(60000))

    def flood():
        try:
            for _ in range(600):  # 36 MB
                hog.send(message)
        except (OSError, ssl.SSLError):
            pass

    flooding = threading.Thread(target=flood, daemon=True)
    flooding.start()
    try:
        assert eventually(lambda: patient_server.closes_of(hog_port) == 1)
        assert "write not completed within %d ms , close it !" % WRITE_TIMEOUT_MS in patient_server.output()
        assert asyncio.run(echo_once(patient_server.port, "still served")) == "still served"
        flooding.join(WAIT)
        assert not flooding.is_alive()
    finally:
        hog.close()


# A write limit far beyond the waits below, and a small allowance of untaken replies. With one
# connection per stream and an overflow stream, a client connected after an idle one is served
# by the overflow stream.
@pytest.fixture(scope="module", params=["main stream", "overflow stream"])
def roomy_server(request, tmp_path_factory):
    overflow = {"TOKENBRIDGE_MAX_CONNECTIONS": 2, "TOKENBRIDGE_OVERFLOW_STREAMS": 1} if request.param == "overflow stream" else {}
    for echo in serve(tmp_path_factory, TOKENBRIDGE_WRITE_TIMEOUT_MS=600000, TOKENBRIDGE_MAX_UNSENT=4096, **overflow):
        echo.overflow = bool(overflow)
        yield echo


def test_a_client_that_stops_reading_holds_up_no_one_and_loses_nothing(roomy_server):
    # 24 MB: far more than the socket buffers on the way and the allowance hold together.
    messages = ["%05d" % i + "x" * 59995 for i in range(400)]
    port = roomy_server.port

    async def scenario():
        idle = await websockets.connect(f"wss://localhost:{port}/", ssl=client_context()) if roomy_server.overflow else None
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.connect(("127.0.0.1", port))
        # One queued message at most: the client then stops reading its socket.
        async with websockets.connect(f"wss://localhost:{port}/", ssl=client_context(), sock=raw,
                                      server_hostname="localhost", max_queue=1, max_size=None,
                                      compression=None, open_timeout=WAIT) as slow:
            sent = 0

            async def send_all():
                nonlocal sent
                for message in messages:
                    await slow.send(message)
                    sent += 1

            sending = asyncio.create_task(send_all())
            last = -1
            while sent != last:
                last = sent
                await asyncio.sleep(1.0)
            assert sent < len(messages), "the server went on reading a client that takes no replies"

            if idle is not None:
                await idle.close()  # room in the main stream for the next page
            started = time.monotonic()
            assert await echo_once(port, "not held up") == "not held up"
            assert time.monotonic() - started < PROMPTLY

            for message in messages:
                assert await asyncio.wait_for(slow.recv(), WAIT) == message
            await asyncio.wait_for(sending, WAIT)

    asyncio.run(scenario())
    assert roomy_server.output().count("write not completed") == 0


# An allowance larger than all the echoes below: the server reads the close while they still wait.
@pytest.fixture(scope="module")
def generous_server(tmp_path_factory):
    yield from serve(tmp_path_factory, TOKENBRIDGE_WRITE_TIMEOUT_MS=600000, TOKENBRIDGE_MAX_UNSENT=1 << 26)


def test_replies_still_waiting_when_the_client_closes_are_delivered_before_the_close(generous_server):
    # 12 MB: more than the socket buffers on the way hold.
    messages = [("%05d" % i + "y" * 59995).encode() for i in range(200)]
    close_payload = struct.pack("!H", 1000)

    async def scenario():
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.connect(("127.0.0.1", generous_server.port))
        reader, writer = await asyncio.open_connection(sock=raw, ssl=client_context(), server_hostname="localhost")
        writer.write(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        assert (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)).startswith(b"HTTP/1.1 101 ")
        # Every message and the close at once, then nothing read for a while: the echoes pile up
        # in the server when the close arrives.
        writer.write(b"".join(client_frame(OP_TEXT, m) for m in messages) + client_frame(OP_CLOSE, close_payload))
        await asyncio.sleep(1.0)

        async def frame():
            b0, b1 = await reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", await reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await reader.readexactly(8))[0]
            return b0 & 0x0F, await reader.readexactly(n)

        for message in messages:
            assert await asyncio.wait_for(frame(), WAIT) == (OP_TEXT, message)
        assert await asyncio.wait_for(frame(), WAIT) == (OP_CLOSE, close_payload)
        assert await asyncio.wait_for(reader.read(), WAIT) == b""
        writer.close()

    asyncio.run(scenario())
