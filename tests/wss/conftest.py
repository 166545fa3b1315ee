"""Fixtures for the wire tests of the token bridge (run by /usr/bin/python3 -m pytest from CTest,
which sets TB_BUILD_DIR; without it the build/ directory of the source tree is used).

softhsm              session: a throw-away SoftHSM2 token in a temporary directory (softhsm2.conf with
                     its token directory inside). Token "tokenbridge-test" holds an RSA-2048 key pair and
                     a self-signed certificate (subject C=CN, O=Org, CN=Name, serial CERT_SERIAL), all
                     labelled "signer" with one CKA_ID. See SoftHsm for its attributes; .env holds
                     SOFTHSM2_CONF for commands such as pkcs11-tool.
fault_module         session: path of the fault-injecting PKCS#11 module built with the tests (its
                     TB_FAULT_* environment switches are described in fault_module/fault_module.cpp);
fault_module_nolist  the same module without C_GetFunctionList.
tls_files            session: (cert, key) of a self-signed certificate for localhost and 127.0.0.1.
start_tokenbridge    a function start_tokenbridge(module=None, env=None, wrapper=None) -> Tokenbridge that
                     starts $TB_BUILD_DIR/tokenbridge (behind the command prefix `wrapper`, if given, which
                     must exec it) on a free port (TOKENBRIDGE_PORT, _CERT, _KEY, _MODULE,
                     default module: the SoftHSM2 one; SOFTHSM2_CONF of the softhsm token;
                     TOKENBRIDGE_MODULE_DIRS: the fault modules' folder), with its
                     standard output in a file, and waits until the port accepts connections. Every
                     service started is stopped when the test ends, and the test fails if one died.
tokenbridge          start_tokenbridge() with the defaults.
scripted_prompt      a ScriptedPrompt: tests/support/scripted_pinentry behind a wrapper in the test's
                     directory; start_tokenbridge(env={"TOKENBRIDGE_PROMPT": scripted_prompt.program})
                     makes it the service's prompt, .answers([...]) sets what it answers (see the
                     program's text), .record() and .shown(command) give what it was shown. Services
                     start with TOKENBRIDGE_PROMPT=none unless a test says otherwise, so no desktop
                     prompt of the machine ever shows.

Talking to the service: tokenbridge.request({...}) sends one JSON request over wss and returns the parsed
reply; tokenbridge.exchange([text, ...]) sends raw texts on one connection and returns the reply texts;
tokenbridge.connect() opens a Connection whose request() calls share one connection (and so its sessions).
The module-level send_request(port, ...) and exchange_texts(port, ...) do the same for any port.
"""

import asyncio
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import websockets

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
CERT_SERIAL = "0FEDCBA987654321"  # as OpenSSL's BN_bn2hex writes it
START_TIMEOUT = 60  # seconds; generous for the sanitizer build on a busy machine
REPLY_TIMEOUT = 30
STOP_TIMEOUT = 10  # seconds; a clean stop takes about one


def build_dir():
    return Path(os.environ.get("TB_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")


def run(args, env=None):
    """Runs a command and returns its output; fails the test with that output if it fails."""
    done = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        pytest.fail(f"command failed ({done.returncode}): {' '.join(map(str, args))}\n{done.stdout}")
    return done.stdout


@dataclass
class SoftHsm:
    dir: Path
    conf: Path
    slot_id: int
    module: str = SOFTHSM_MODULE
    token_label: str = "tokenbridge-test"
    so_pin: str = "12345678"
    user_pin: str = "123456"
    cert_label: str = "signer"
    cert_id_hex: str = "a1b2c3d4"
    cert_serial: str = CERT_SERIAL
    env: dict = field(default_factory=dict)

    @property
    def cert_pem(self):
        return self.dir / "signer.crt"

    @property
    def cert_der(self):
        return self.dir / "signer.der"

    @property
    def key_pem(self):
        return self.dir / "signer.key"


def make_softhsm(directory):
    """The token of scripts/softhsm-token, the one script that makes test tokens."""
    directory = Path(directory)
    conf = directory / "softhsm2.conf"
    hsm = SoftHsm(dir=directory, conf=conf, slot_id=0, env=dict(os.environ, SOFTHSM2_CONF=str(conf)))
    script = Path(__file__).resolve().parents[2] / "scripts" / "softhsm-token"
    out = run([script, directory, "--label", hsm.token_label, "--pin", hsm.user_pin, "--so-pin", hsm.so_pin,
               "--object-label", hsm.cert_label, "--serial", hsm.cert_serial, "--id", hsm.cert_id_hex])
    hsm.slot_id = int(out.split()[-1])
    return hsm


@pytest.fixture(scope="session")
def softhsm():
    directory = tempfile.mkdtemp(prefix="tb-softhsm-")
    try:
        yield make_softhsm(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def built_file(relative):
    path = build_dir() / relative
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first (TB_BUILD_DIR={build_dir()})")
    return path


@pytest.fixture(scope="session")
def fault_module():
    return built_file("tests/wss/fault_module/libtb_fault_module.so")


@pytest.fixture(scope="session")
def fault_module_nolist():
    return built_file("tests/wss/fault_module/libtb_fault_module_nolist.so")


@pytest.fixture(scope="session")
def tls_files():
    directory = Path(tempfile.mkdtemp(prefix="tb-tls-"))
    cert, key = directory / "localhost.crt", directory / "localhost.key"
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "30", "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"])
    yield cert, key
    shutil.rmtree(directory, ignore_errors=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    """Whether something accepts connections on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def serve_handed_over(sock, cert, key, cwd):
    """Runs the service to its end on `sock` handed over as a service manager does (descriptor 3,
    LISTEN_PID, LISTEN_FDS); returns the finished process."""
    fd = sock.fileno()
    script = f"exec 3<&{fd}; LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\""
    return subprocess.run(["/bin/bash", "-c", script, str(built_file("tokenbridge"))], pass_fds=[fd],
                          env={"PATH": "/usr/bin:/bin", "TOKENBRIDGE_CERT": str(cert), "TOKENBRIDGE_KEY": str(key),
                               "TOKENBRIDGE_MODULE": NO_MODULE},
                          cwd=cwd, timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def client_tls_context():
    # The service presents a self-signed certificate.
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


async def _exchange(port, texts, timeout):
    async with websockets.connect(f"wss://127.0.0.1:{port}/", ssl=client_tls_context(), compression=None,
                                  open_timeout=timeout, close_timeout=5, max_size=None) as ws:
        replies = []
        for text in texts:
            await ws.send(text)
            replies.append(await asyncio.wait_for(ws.recv(), timeout))
        return replies


def exchange_texts(port, texts, timeout=REPLY_TIMEOUT):
    """Sends each text as one WebSocket text message on one connection; returns the reply texts."""
    return asyncio.run(_exchange(port, list(texts), timeout))


def send_request(port, request, timeout=REPLY_TIMEOUT):
    """Sends one request (a dict is JSON-encoded, a str sent as it is) and returns the parsed reply."""
    text = request if isinstance(request, str) else json.dumps(request)
    return json.loads(exchange_texts(port, [text], timeout)[0])


class Connection:
    """One WebSocket connection kept open across requests, as a page keeps its own: sessions belong
    to the connection that opened them. Use as a context manager, or close() it."""

    def __init__(self, port, origin=None, timeout=REPLY_TIMEOUT):
        self.timeout = timeout
        self._loop = asyncio.new_event_loop()

        async def open_connection():
            return await websockets.connect(
                f"wss://127.0.0.1:{port}/", ssl=client_tls_context(), compression=None, open_timeout=timeout,
                close_timeout=5, max_size=None, origin=origin)
        self._ws = self._loop.run_until_complete(open_connection())

    def exchange(self, text):
        async def one():
            await self._ws.send(text)
            return await asyncio.wait_for(self._ws.recv(), self.timeout)
        return self._loop.run_until_complete(one())

    def request(self, request):
        text = request if isinstance(request, str) else json.dumps(request)
        return json.loads(self.exchange(text))

    def close(self):
        if self._loop.is_closed():
            return
        self._loop.run_until_complete(self._ws.close())
        self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Tokenbridge:
    def __init__(self, process, port, stdout_path):
        self.process = process
        self.port = port
        self.stdout_path = stdout_path
        self._stopped = False

    def output(self):
        """What the service has written to standard output so far."""
        return self.stdout_path.read_text(errors="replace")

    def request(self, request, timeout=REPLY_TIMEOUT):
        return send_request(self.port, request, timeout)

    def exchange(self, texts, timeout=REPLY_TIMEOUT):
        return exchange_texts(self.port, texts, timeout)

    def connect(self, origin=None):
        """A Connection to the service (from a page of `origin`) that stays open until closed."""
        return Connection(self.port, origin)

    def send_stop(self, stop_signal=signal.SIGTERM):
        """Asks the service to stop, without waiting; stop() then waits for it."""
        self._stopped = True
        self.process.send_signal(stop_signal)

    def stop(self):
        """Stops the service with SIGTERM; returns None when it stopped cleanly (exit status 0),
        else the status it ended with: by itself before (a crash, say), or on its way out."""
        if not self._stopped:
            if self.process.poll() is not None:
                self._stopped = True
                return self.process.returncode
            self.send_stop()
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        status = self.process.returncode
        return None if status == 0 else status


def wait_until_accepting(service):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if service.process.poll() is not None:
            pytest.fail(f"tokenbridge exited with {service.process.returncode} while starting:\n{service.output()}")
        try:
            socket.create_connection(("127.0.0.1", service.port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    service.stop()
    pytest.fail(f"tokenbridge did not accept on port {service.port} within {START_TIMEOUT} s:\n{service.output()}")


@pytest.fixture
def start_tokenbridge(softhsm, tls_files, tmp_path):
    binary = built_file("tokenbridge")
    cert, key = tls_files
    started = []

    def start(module=None, env=None, wrapper=None):
        port = free_port()
        settings = dict(os.environ, TOKENBRIDGE_ADDRESS="127.0.0.1", TOKENBRIDGE_PORT=str(port),
                        TOKENBRIDGE_CERT=str(cert), TOKENBRIDGE_KEY=str(key),
                        TOKENBRIDGE_MODULE=str(module or softhsm.module), SOFTHSM2_CONF=str(softhsm.conf))
        # The fault modules' build folder is a module directory, as a vendor's folder under /opt would be.
        settings["TOKENBRIDGE_MODULE_DIRS"] = str(build_dir() / "tests/wss/fault_module")
        settings.setdefault("TOKENBRIDGE_PROMPT", "none")
        settings.update(env or {})
        stdout_path = tmp_path / f"tokenbridge-{len(started)}.out"
        with open(stdout_path, "wb") as stdout:
            process = subprocess.Popen([*(wrapper or []), str(binary)], cwd=tmp_path, env=settings, stdout=stdout,
                                       stderr=subprocess.STDOUT)
        service = Tokenbridge(process, port, stdout_path)
        started.append(service)
        wait_until_accepting(service)
        return service

    yield start
    died = [(service, service.stop()) for service in started]
    died = [(service, status) for service, status in died if status is not None]
    if died:
        service, status = died[0]
        pytest.fail(f"tokenbridge died during the test or did not stop cleanly (exit status {status}):\n"
                    f"{service.output()[-4000:]}")


@pytest.fixture
def tokenbridge(start_tokenbridge):
    return start_tokenbridge()


class ScriptedPrompt:
    """The scripted pinentry of tests/support, answering from a scenario and recording what it shows."""

    def __init__(self, directory):
        directory.mkdir(exist_ok=True)
        self.scenario = directory / "scenario"
        self.record_path = directory / "record"
        self.program = str(directory / "pinentry")
        script = Path(os.environ.get("TB_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "tests/support/scripted_pinentry"
        Path(self.program).write_text(f"#!/bin/sh\nTB_PINENTRY_SCENARIO='{self.scenario}' "
                                      f"TB_PINENTRY_RECORD='{self.record_path}' exec '{script}' \"$@\"\n")
        os.chmod(self.program, 0o700)
        self.answers([])

    def answers(self, answers):
        self.scenario.write_text("".join(answer + "\n" for answer in answers))

    def record(self):
        if not self.record_path.exists():
            return []
        return [json.loads(line) for line in self.record_path.read_text().splitlines()]

    def shown(self, command):
        return [line["text"] for line in self.record() if line["command"] == command]


@pytest.fixture
def scripted_prompt(tmp_path):
    return ScriptedPrompt(tmp_path / "prompt")


NO_MODULE = "/nonexistent/tokenbridge/libnone.so"  # a start-up module that is not there
CKU_USER = 1


class Page:
    """A page driving the token through the service, as its JavaScript would, on one connection."""

    def __init__(self, service):
        self.service = service
        self.connection = service.connect()

    def call(self, method, **params):
        return self.connection.request({"method": method, "params": params})

    def ok(self, method, **params):
        reply = self.call(method, **params)
        assert reply["result"] == 0, (method, reply)
        return reply


@pytest.fixture
def page(start_tokenbridge):
    """A page on a service that loaded SoftHSM2 through loadPKCS11."""
    page = Page(start_tokenbridge(module=NO_MODULE))
    page.ok("loadPKCS11", path=SOFTHSM_MODULE)
    yield page
    page.connection.close()


@pytest.fixture
def session(page, softhsm):
    """A session of that page on the test token, logged in as the user."""
    handle = page.ok("C_OpenSession", slotID=softhsm.slot_id)["phSession"]
    page.ok("C_Login", hSession=handle, userType=CKU_USER, pPin=softhsm.user_pin)
    yield handle
    page.call("C_Logout", hSession=handle)
    page.call("C_CloseSession", hSession=handle)
