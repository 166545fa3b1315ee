"""A raw TLS WebSocket client on memory buffers, for tests that decide which bytes leave together:
the end of the handshake with the first request, several frames in one TLS record, several records
in one write."""

import json
import socket
import ssl

from conftest import client_tls_context

UPGRADE = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def frame(text, opcode=0x1):
    payload = text.encode()
    key = b"\x01\x02\x03\x04"
    assert len(payload) < 1 << 16
    length = bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")
    return bytes([0x80 | opcode]) + length + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class FlightClient:
    """A TLS client on memory buffers: it decides which bytes leave in one write."""

    def __init__(self, port, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        context = client_tls_context()
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self.plain = b""

    def handshake(self):
        """Completes the client's side; its last bytes (its Finished) stay unsent."""
        while True:
            try:
                self.tls.do_handshake()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.receive()

    def seal(self, data):
        self.tls.write(data)  # one record (TLS 1.3 records hold 16 KiB)

    def flush(self):
        pending = self.outgoing.read()
        if pending:
            self.sock.sendall(pending)

    def receive(self):
        data = self.sock.recv(65536)
        assert data, "the service closed the connection"
        self.incoming.write(data)

    def read_until(self, done):
        while not done(self.plain):
            try:
                self.plain += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.receive()

    def upgraded(self):
        self.read_until(lambda plain: b"\r\n\r\n" in plain)
        head, self.plain = self.plain.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        return self

    def frames(self, count):
        """The next `count` frames as (opcode, payload); the service's frames are unmasked."""
        found = []
        for _ in range(count):
            self.read_until(lambda plain: len(plain) >= 2 and len(plain) >= message_end(plain))
            end = message_end(self.plain)
            found.append((self.plain[0] & 0x0F, self.plain[end - payload_length(self.plain):end]))
            self.plain = self.plain[end:]
        return found

    def replies(self, count):
        """The next `count` messages, as JSON."""
        return [json.loads(payload) for _, payload in self.frames(count)]

    def close(self):
        self.sock.close()


def payload_length(plain):
    n = plain[1] & 0x7F
    if n == 126:
        return int.from_bytes(plain[2:4], "big") if len(plain) >= 4 else 1 << 20
    return n


def message_end(plain):
    n = plain[1] & 0x7F
    header = 4 if n == 126 else 2
    return header + payload_length(plain)


