"""The service's own page and the client library, served by the binary itself."""

import re
import socket
import ssl
from pathlib import Path

import pytest

from conftest import client_tls_context

SOURCE = Path(__file__).resolve().parents[2]


def project_version():
    return re.search(r"project\(tokenbridge VERSION (\S+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)


def http(port, request):
    """Sends one raw request over TLS; returns (status line, headers dict, body bytes) once the
    service has closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with client_tls_context().wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(request.encode())
            data = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except ssl.SSLEOFError:
                    break
                if not chunk:
                    break
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return lines[0], headers, body


@pytest.mark.parametrize("path, status, media_type, text", [
    ("/", "200 OK", "text/html", "tokenbridge {version} is running."),
    ("/tokenbridge.js", "200 OK", "text/javascript", "const VERSION = '{version}'"),
    ("/tokenbridge.classic.js", "200 OK", "text/javascript", "globalThis.TokenBridge = TokenBridge"),
    ("/tokenbridge.d.ts", "200 OK", "text/plain", "export class TokenBridgeError"),
    # Asked for by every browser: an icon rather than a 404 in its console.
    ("/favicon.ico", "200 OK", "image/svg+xml", "<svg"),
    ("/missing", "404 Not Found", "text/plain", "not found"),
])
def test_files_are_served_from_the_binary_with_their_type(tokenbridge, path, status, media_type, text):
    line, headers, body = http(tokenbridge.port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert line == f"HTTP/1.1 {status}"
    assert headers["Content-Type"] == f"{media_type}; charset=utf-8"
    assert int(headers["Content-Length"]) == len(body)
    assert text.format(version=project_version()) in body.decode()


def test_head_gets_the_header_alone_and_post_is_refused(tokenbridge):
    line, headers, body = http(tokenbridge.port, "HEAD /tokenbridge.js HTTP/1.1\r\n\r\n")
    assert line == "HTTP/1.1 200 OK" and body == b""
    assert int(headers["Content-Length"]) > 1000
    line, headers, _ = http(tokenbridge.port, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
    assert line == "HTTP/1.1 405 Method Not Allowed"
    assert headers["Allow"] == "GET, HEAD"


def test_the_upgrade_on_the_root_still_works_and_reports_the_service(tokenbridge, softhsm):
    info = tokenbridge.request({"method": "getServiceInfo"})
    assert info == {"result": 0, "version": project_version(), "module": softhsm.module, "loadedModule": ""}
    assert tokenbridge.request({"method": "loadPKCS11", "params": {"path": softhsm.module}})["result"] == 0
    assert tokenbridge.request({"method": "getServiceInfo"})["loadedModule"] == softhsm.module


@pytest.mark.parametrize("params", [{}, {"path": None}, {"path": ""}])
def test_a_load_without_a_path_loads_nothing_but_the_certificate_commands_take_the_start_up_module(
        tokenbridge, softhsm, params):
    with tokenbridge.connect() as page:
        assert page.request({"method": "loadPKCS11", "params": params}) == \
            {"result": -1, "error": "module path not allowed!"}
        assert page.request({"method": "getServiceInfo"})["loadedModule"] == ""
        assert page.request({"method": "C_GetInfo"}) == {"result": -1, "error": "please call loadPKCS11 first!"}
        listing = page.request({"method": "ZEL_GetCertList", "params": {"path": "", "password": softhsm.user_pin}})
        assert listing["result"] == 0 and listing["certList"][0]["CKA_LABEL"] == softhsm.cert_label
