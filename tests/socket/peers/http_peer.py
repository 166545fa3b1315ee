"""An independent HTTP/1.1 server for the framework's HTTP client tests.

Usage: http_peer.py; listens on a free port of 127.0.0.1, prints "port <n>" and serves until
killed. The path picks the answer:
  /echo          200 with the request body (Content-Length), connection kept open
  /inspect       200 with the request line, the headers and the body as the client sent them
  /bad           200 with a body that is neither JSON nor XML
  /cut-json      200 with a JSON object cut after its first member
  /silent        reads the request and never answers
  /bytes/<n>     200 with n bytes 0, 1, 2, ... (mod 256)
  /chunked       200 with the request body in chunked transfer coding (three chunks), kept open
  /missing       404 with a body
  /until-close   200 with the request body, no length, then the connection closes
"""

import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def reply(self, status, payload, length=True):
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()

    def answer(self):
        data = self.body()
        path = self.path
        if path == "/echo":
            self.reply(200, data)
        elif path == "/inspect":
            lines = [self.requestline] + ["%s: %s" % item for item in self.headers.items()]
            text = ("\r\n".join(lines) + "\r\n\r\n").encode() + data
            self.reply(200, text)
        elif path == "/bad":
            self.reply(200, b"<<< neither { json nor xml")
        elif path == "/cut-json":
            self.reply(200, b'{"a":1,')
        elif path == "/silent":
            time.sleep(3600)
        elif path.startswith("/bytes/"):
            self.reply(200, bytes(i % 256 for i in range(int(path[7:]))))
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            third = max(1, len(data) // 3)
            for piece in (data[:third], data[third:2 * third], data[2 * third:]):
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                    time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        elif path == "/missing":
            self.reply(404, b"no such page")
        elif path == "/until-close":
            self.close_connection = True
            self.reply(200, data, length=False)

    do_GET = answer
    do_POST = answer


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # ends when the test closes our input or kills us


if __name__ == "__main__":
    main()
