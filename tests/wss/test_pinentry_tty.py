"""The real thing: Debian's pinentry-tty asks for the PIN on the terminal the service runs on (a tmux
pane), the keys are typed there, and the page's log-in without a PIN succeeds."""

import asyncio
import json
import os
import shlex
import signal
import subprocess
import time

import websockets

from conftest import (NO_MODULE, SOFTHSM_MODULE, START_TIMEOUT, STOP_TIMEOUT, accepts, built_file, client_tls_context,
                      free_port)

PINENTRY_TTY = "/usr/bin/pinentry-tty"
SITE = "https://sign.example"
CKU_USER = 1


class Pane:
    """A tmux server of the test's own (its socket in the test's directory) with one pane."""

    def __init__(self, socket_path, command):
        self.socket = str(socket_path)
        self.tmux("new-session", "-d", "-x", "160", "-y", "40", command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True, stdout=subprocess.PIPE,
                              text=True).stdout

    def text(self):
        return self.tmux("capture-pane", "-p")

    def pid(self):
        return int(self.tmux("display-message", "-p", "#{pane_pid}").strip())

    def wait_for(self, wanted, limit=START_TIMEOUT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if wanted in self.text():
                return True
            time.sleep(0.1)
        return False

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], check=False)


def stop(pid):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_TIMEOUT
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)


def test_pinentry_tty_on_the_services_terminal_logs_in(softhsm, tls_files, tmp_path):
    cert, key = tls_files
    port = free_port()
    settings = {"TOKENBRIDGE_PORT": port, "TOKENBRIDGE_CERT": cert, "TOKENBRIDGE_KEY": key,
                "TOKENBRIDGE_MODULE": NO_MODULE, "SOFTHSM2_CONF": softhsm.conf, "TOKENBRIDGE_PROMPT": PINENTRY_TTY,
                "TOKENBRIDGE_ALLOWED_ORIGINS": SITE, "PATH": "/usr/bin:/bin"}
    out = tmp_path / "service.out"
    # Standard input stays the pane's terminal, which the service names to the prompt program.
    command = " ".join(["cd", shlex.quote(str(tmp_path)), "&&", "exec", "env", "-i",
                        *(shlex.quote(f"{name}={value}") for name, value in settings.items()),
                        shlex.quote(str(built_file("tokenbridge"))), ">", shlex.quote(str(out)), "2>&1"])
    pane = Pane(tmp_path / "tmux.sock", command)
    shown = []

    def type_pin():
        assert pane.wait_for("PIN:"), pane.text()
        shown.append(pane.text())
        pane.tmux("send-keys", "-t", "0", softhsm.user_pin, "Enter")

    async def log_in():
        async with websockets.connect(f"wss://127.0.0.1:{port}/", ssl=client_tls_context(), origin=SITE,
                                      open_timeout=30) as ws:
            async def call(method, **params):
                await ws.send(json.dumps({"method": method, "params": params}))
                return json.loads(await asyncio.wait_for(ws.recv(), 30))
            await call("loadPKCS11", path=SOFTHSM_MODULE)
            session = (await call("C_OpenSession", slotID=softhsm.slot_id))["phSession"]
            # The log-in waits for the user: the keys are typed meanwhile, on another thread.
            typing = asyncio.get_running_loop().run_in_executor(None, type_pin)
            reply = await call("C_Login", hSession=session, userType=CKU_USER)
            await typing
            return reply

    try:
        deadline = time.monotonic() + START_TIMEOUT
        while not accepts(port):
            assert time.monotonic() < deadline, out.read_text() if out.exists() else "no output"
            time.sleep(0.1)
        reply = asyncio.run(log_in())
        after = pane.text()
        stop(pane.pid())
    finally:
        pane.close()
    assert reply == {"result": 0}
    assert f'{SITE} asks for the user PIN of the token "{softhsm.token_label}".' in shown[0]
    # pinentry-tty does not echo what is typed, and the service never writes it.
    assert softhsm.user_pin not in after
    assert softhsm.user_pin not in out.read_text()
