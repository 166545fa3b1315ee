"""A client of the buffer server that builds frames by hand: 4-byte big-endian N, the marker
0x0A 0x00, N - 2 bytes of payload. The server under test answers each message "echo:" + payload.

Usage: buffer_peer.py PORT SCENARIO. Prints what went wrong and exits 1, or exits 0.
Scenarios:
  pieces     one frame sent a byte at a time, while a second connection is served meanwhile
  pipelined  two frames in one send: both answered
  marker     a frame with another marker than 0x0A 0x00: answered
  absurd     N = 0xFFFFFFF0: the connection is closed without an answer
  short      N = 1: the connection is closed without an answer
  limit      N of exactly the server's limit (argument 3) answered, one more closed
"""

import socket
import struct
import sys
import time

WAIT = 20


def frame(payload, marker=b"\x0a\x00"):
    return struct.pack(">I", len(payload) + 2) + marker + payload


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        piece = s.recv(n - len(data))
        if not piece:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += piece
    return data


def read_reply(s):
    n = struct.unpack(">I", read_exact(s, 4))[0]
    body = read_exact(s, n)
    assert body[:2] == b"\x0a\x00", body[:2]
    return body[2:]


def closed_without_answer(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def pieces(port):
    slow = connect(port)
    data = frame(b"slowly")
    for i, b in enumerate(data):
        slow.sendall(bytes([b]))
        if i == 3:
            # Half a frame is waiting on the server: another connection is served meanwhile.
            fast = connect(port)
            fast.sendall(frame(b"quick"))
            assert read_reply(fast) == b"echo:quick"
            fast.close()
        time.sleep(0.01)
    assert read_reply(slow) == b"echo:slowly"


def pipelined(port):
    s = connect(port)
    s.sendall(frame(b"one") + frame(b"two"))
    replies = {read_reply(s), read_reply(s)}
    assert replies == {b"echo:one", b"echo:two"}, replies


def marker(port):
    s = connect(port)
    s.sendall(frame(b"odd", marker=b"\x01\x02"))
    assert read_reply(s) == b"echo:odd"


def absurd(port):
    s = connect(port)
    s.sendall(struct.pack(">I", 0xFFFFFFF0) + b"\x0a\x00abc")
    assert closed_without_answer(s)


def short(port):
    s = connect(port)
    s.sendall(struct.pack(">I", 1) + b"\x0a")
    assert closed_without_answer(s)


def limit(port, max_frame):
    s = connect(port)
    payload = b"x" * (max_frame - 2)
    s.sendall(frame(payload))
    assert read_reply(s) == b"echo:" + payload
    s.sendall(frame(payload + b"y"))
    assert closed_without_answer(s)


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    try:
        if scenario == "limit":
            limit(port, int(sys.argv[3]))
        else:
            globals()[scenario](port)
    except Exception as e:  # the test prints our output on failure
        print("%s failed: %r" % (scenario, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
