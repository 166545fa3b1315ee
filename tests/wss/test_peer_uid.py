"""Only the user's own programs reach the service: a client whose socket belongs to another uid is
closed before the TLS handshake, on a socket the service made and on one handed over by the
service manager."""

import json
import os
import pwd
import subprocess
import sys
import uuid

import pytest

from conftest import NO_MODULE, STOP_TIMEOUT, built_file, free_port

# Runs as whichever user starts it: prints the port of its end, then "closed before the handshake"
# or the service's reply to one request.
CLIENT = r"""
import asyncio, json, socket, ssl, sys
import websockets
port = int(sys.argv[1])
tls = ssl.create_default_context()
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE
raw = socket.create_connection(("127.0.0.1", port), timeout=20)
print(raw.getsockname()[1], flush=True)
try:
    tls.wrap_socket(raw, server_hostname="127.0.0.1").close()
except (ssl.SSLError, OSError):
    print("closed before the handshake")
    sys.exit(0)
async def ask():
    async with websockets.connect(f"wss://127.0.0.1:{port}/", ssl=tls, open_timeout=20) as ws:
        await ws.send('{"method":"C_GetInfo"}')
        return await asyncio.wait_for(ws.recv(), 20)
print(asyncio.run(ask()))
"""

SERVED = {"result": -1, "error": "please call loadPKCS11 first!"}


@pytest.fixture(scope="module")
def other_user():
    """A throw-away account, removed when the tests end."""
    if os.geteuid() != 0:
        pytest.skip("creating an account and running a client as it needs root")
    name = "tbpeer" + uuid.uuid4().hex[:8]
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True)
    try:
        yield pwd.getpwnam(name)
    finally:
        subprocess.run(["userdel", name], check=False)


def run_client(port, user=None):
    """(port of the client's end, what the client saw), the client running as `user` if given."""
    prefix = []
    if user is not None:
        prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]
    done = subprocess.run([*prefix, sys.executable, "-c", CLIENT, str(port)], cwd="/", timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    client_port, seen = done.stdout.strip().split("\n", 1)
    return int(client_port), seen if seen.startswith("closed") else json.loads(seen)


def start_activated(tls_files, tmp_path):
    """The service on a socket that systemd-socket-activate listens on and hands over."""
    cert, key = tls_files
    port = free_port()
    command = ["systemd-socket-activate", "-l", f"127.0.0.1:{port}"]
    for name, value in {"TOKENBRIDGE_CERT": cert, "TOKENBRIDGE_KEY": key, "TOKENBRIDGE_MODULE": NO_MODULE}.items():
        command += ["-E", f"{name}={value}"]
    out = tmp_path / "activated.out"
    with open(out, "wb") as stdout:
        process = subprocess.Popen([*command, str(built_file("tokenbridge"))], cwd=tmp_path,
                                   env={"PATH": "/usr/bin:/bin"}, stdout=stdout, stderr=subprocess.STDOUT)
    return process, port, out


@pytest.mark.parametrize("listening", ["own socket", "handed over"])
def test_a_client_of_another_uid_is_closed_before_the_handshake(listening, other_user, start_tokenbridge,
                                                                tls_files, tmp_path):
    if listening == "own socket":
        service = start_tokenbridge(module=NO_MODULE)
        port, output, process = service.port, service.output, None
    else:
        process, port, out = start_activated(tls_files, tmp_path)
        output = out.read_text
    try:
        # The same client, first as the service's own uid, then as the other account.
        _, own_seen = run_client(port)
        other_port, other_seen = run_client(port, other_user)
        # The refusal's line is written (line-buffered) before the socket closes.
        log = output()
    finally:
        if process is not None:
            process.terminate()
            process.wait(timeout=STOP_TIMEOUT)

    assert own_seen == SERVED
    assert other_seen == "closed before the handshake"
    line = (f"refused the connection from port {other_port} before the TLS handshake: its client runs as "
            f"uid {other_user.pw_uid}, not as this service's uid {os.geteuid()}")
    assert log.count("refused the connection") == 1, log
    assert line in log, log
