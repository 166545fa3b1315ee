"""The service as a desktop program: its command line, its start-up failures, its stop on SIGTERM or
SIGINT, and serving a listening socket handed over by a service manager."""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
import websockets

from conftest import (REPLY_TIMEOUT, START_TIMEOUT, STOP_TIMEOUT, accepts, built_file, client_tls_context, free_port,
                      run, send_request, serve_handed_over)

NO_MODULE = "/nonexistent/tokenbridge/libnone.so"
SOURCE_DIR = Path(os.environ.get("TB_SOURCE_DIR") or Path(__file__).resolve().parents[2])


def tokenbridge(args, env=None, cwd=None, timeout=120):
    """Runs the binary to its end with a clean environment plus env; returns the finished process."""
    settings = {"PATH": "/usr/bin:/bin", "TOKENBRIDGE_MODULE": NO_MODULE}
    settings.update(env or {})
    return subprocess.run([str(built_file("tokenbridge"))] + args, env=settings, cwd=cwd, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def project_version():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(tokenbridge VERSION ([0-9.]+)", cmake).group(1)


def readme_settings():
    """(name, default) of every row of the settings table of docs/settings.md."""
    readme = (SOURCE_DIR / "docs" / "settings.md").read_text()
    return re.findall(r"^\| `(TOKENBRIDGE_\w+)` \| `([^`]*)` \|", readme, re.MULTILINE)


# ------------------------------------------------------------------------------------------ command line

def test_help_lists_the_commands_and_every_setting_with_its_default():
    done = tokenbridge(["--help"])
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.startswith("Usage: tokenbridge")
    assert re.search(r"^  serve ", done.stdout, re.MULTILINE)
    settings = readme_settings()
    assert len(settings) >= 10
    for name, default in settings:
        assert f"  {name} (default {default}," in done.stdout, name


def help_words(args, section):
    """The first word of each line indented by two spaces under `section` in a --help output."""
    done = tokenbridge(args)
    assert done.returncode == 0, done.stderr
    body = done.stdout.split(section, 1)[1].split("\n\n", 1)[0]
    return set(re.findall(r"^  (\S+)", body, re.MULTILINE))


def table_words(pattern):
    text = (SOURCE_DIR / "docs" / "command-line.md").read_text()
    return set(re.findall(pattern, text, re.MULTILINE))


def test_the_command_line_document_lists_what_help_lists():
    assert table_words(r"^\|[^|]*`tokenbridge (\w+)") == help_words(["--help"], "Commands:\n")
    assert table_words(r"^\| `([a-z]+-[a-z-]+)` \|") == help_words(["token", "--help"], "routines:\n")


def test_version_names_the_project_version():
    for option in ["--version", "-V"]:
        done = tokenbridge([option])
        assert (done.returncode, done.stdout, done.stderr) == (0, f"tokenbridge {project_version()}\n", "")


@pytest.mark.parametrize("args, problem", [
    (["--bogus"], 'unknown option "--bogus"'),
    (["-x"], 'unknown option "-x"'),
    (["bogus"], 'unknown command "bogus"'),
    (["serve", "now"], "serve takes no arguments"),
    (["--help", "serve"], "--help takes no arguments"),
])
def test_a_wrong_command_line_gets_the_usage_and_status_2(args, problem, tmp_path):
    port = free_port()
    done = tokenbridge(args, env={"TOKENBRIDGE_PORT": str(port)}, cwd=tmp_path, timeout=30)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.splitlines() == [f"tokenbridge: {problem}",
                                        "Usage: tokenbridge [COMMAND [ARGUMENTS]] | --help | --version",
                                        'Try "tokenbridge --help" for more information.']


# ------------------------------------------------------------------------------------------ start-up failures

@pytest.fixture
def broken_tls(tmp_path, tls_files):
    """Certificate and key files for each way they can be unusable: name -> (cert, key)."""
    cert, key = tls_files
    other_key = tmp_path / "other.key"
    run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other_key])
    not_pem = tmp_path / "garbage.crt"
    not_pem.write_text("not a certificate\n")
    encrypted_key = tmp_path / "encrypted.key"
    run(["openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", encrypted_key])
    return {
        "missing certificate": (tmp_path / "missing.crt", key),
        "certificate not PEM": (not_pem, key),
        "missing key": (cert, tmp_path / "missing.key"),
        "mismatched key": (cert, other_key),
        "encrypted key": (cert, encrypted_key),
    }


@pytest.mark.parametrize("case, reason", [
    ("missing certificate", "cannot read the certificate {cert}: No such file or directory"),
    ("certificate not PEM", "{cert} holds no PEM certificate"),
    ("missing key", "cannot read the private key {key}: No such file or directory"),
    ("mismatched key", "the private key {key} does not belong to the certificate {cert}"),
    ("encrypted key", "{key} holds no unencrypted PEM private key"),
])
def test_unusable_certificate_or_key_is_one_line_and_status_1(broken_tls, case, reason, tmp_path):
    cert, key = broken_tls[case]
    port = free_port()
    done = tokenbridge([], env={"TOKENBRIDGE_PORT": str(port), "TOKENBRIDGE_CERT": str(cert),
                                "TOKENBRIDGE_KEY": str(key)}, cwd=tmp_path, timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    expected = reason.format(cert=cert, key=key)
    assert done.stderr == f'tokenbridge: {expected}; run "tokenbridge cert" to make a new certificate and key\n'
    assert "pub_ssl_handler_t::server_use_cert error" in done.stdout
    assert "listening on" not in done.stdout


@pytest.mark.parametrize("mode", [0o644, 0o640])
def test_a_key_readable_by_group_or_others_stops_the_start(tls_files, tmp_path, mode):
    cert, key = tls_files
    exposed = tmp_path / "exposed.key"
    exposed.write_bytes(key.read_bytes())
    exposed.chmod(mode)
    done = tokenbridge([], env={"TOKENBRIDGE_PORT": str(free_port()), "TOKENBRIDGE_CERT": str(cert),
                                "TOKENBRIDGE_KEY": str(exposed)}, cwd=tmp_path, timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == (f"tokenbridge: the private key {exposed} is readable by group or others; "
                           f'run "chmod 600 {exposed}"\n')
    assert "listening on" not in done.stdout


@pytest.mark.parametrize("value, named", [
    ("https://bank.example,bank.example", "bank.example"),
    ("https://bank.example/", "https://bank.example/"),
    ("ask,https://bank.example", "ask"),
])
def test_an_allowed_origins_entry_that_is_no_origin_stops_the_start(value, named, tmp_path):
    done = tokenbridge([], env={"TOKENBRIDGE_PORT": str(free_port()), "TOKENBRIDGE_ALLOWED_ORIGINS": value},
                       cwd=tmp_path, timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == (f'tokenbridge: TOKENBRIDGE_ALLOWED_ORIGINS: "{named}" is not an origin '
                           "(scheme://host[:port], such as https://bank.example); "
                           "give *, ask or a comma-separated list of origins\n")


def test_a_relative_certificate_path_is_named_with_the_working_directory(tmp_path):
    done = tokenbridge([], env={"TOKENBRIDGE_PORT": str(free_port()), "TOKENBRIDGE_CERT": "mine.crt",
                                "TOKENBRIDGE_KEY": "mine.key"}, cwd=tmp_path, timeout=60)
    assert done.returncode == 1
    assert done.stderr.startswith(f"tokenbridge: cannot read the certificate {tmp_path}/mine.crt: ")


def test_a_port_already_taken_is_one_line_and_status_1(tls_files, tmp_path):
    cert, key = tls_files
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = tokenbridge([], env={"TOKENBRIDGE_PORT": str(port), "TOKENBRIDGE_CERT": str(cert),
                                    "TOKENBRIDGE_KEY": str(key)}, cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == (f"tokenbridge: cannot listen on 127.0.0.1:{port}: Address already in use; "
                           "another instance of tokenbridge may be running\n")
    assert f"::bind(127.0.0.1::{port}) error" in done.stdout


# ------------------------------------------------------------------------------------------ clean stop

async def open_and_await_close(port, service):
    """Opens two WebSocket connections, has each answered once, stops the service, and returns the
    close code each connection received."""
    connections = [await websockets.connect(f"wss://127.0.0.1:{port}/", ssl=client_tls_context(),
                                            open_timeout=REPLY_TIMEOUT, close_timeout=5) for _ in range(2)]
    for ws in connections:
        await ws.send('{"method":"C_GetInfo"}')
        await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT)
    service()
    codes = []
    for ws in connections:
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await asyncio.wait_for(ws.recv(), STOP_TIMEOUT)
        codes.append(closed.value.rcvd.code if closed.value.rcvd else None)
    return codes


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_closes_every_connection_with_1001_and_finalizes_the_module(
        start_tokenbridge, fault_module, tmp_path, stop_signal):
    trace = tmp_path / "module.trace"
    service = start_tokenbridge(module=fault_module, env={"TB_FAULT_TRACE": str(trace)})
    assert service.request({"method": "loadPKCS11", "params": {"path": str(fault_module)}})["result"] == 0

    codes = asyncio.run(open_and_await_close(service.port, lambda: service.send_stop(stop_signal)))

    assert codes == [1001, 1001]
    assert service.stop() is None, service.output()
    calls = trace.read_text().split("\n")
    assert calls.count("C_Initialize 0") >= 1
    assert calls.count("C_Finalize 0") == calls.count("C_Initialize 0"), calls
    assert "received, closing every connection" in service.output()


# ------------------------------------------------------------------------------------------ socket activation

def list_origins(port, origin):
    """The reply to "listOrigins" from a page of `origin`, or ("closed", code) when the page is not let in."""
    async def attempt():
        try:
            async with websockets.connect(f"wss://127.0.0.1:{port}/", ssl=client_tls_context(), origin=origin,
                                          open_timeout=REPLY_TIMEOUT, close_timeout=5) as ws:
                await ws.send('{"method":"listOrigins"}')
                return json.loads(await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT))
        except websockets.ConnectionClosed as closed:
            return ("closed", closed.rcvd.code)
    return asyncio.run(attempt())


def test_a_socket_handed_over_by_the_service_manager_is_served(tls_files, tmp_path):
    cert, key = tls_files
    port = free_port()
    unused_port = free_port()
    env = {"PATH": "/usr/bin:/bin"}
    settings = {"TOKENBRIDGE_CERT": cert, "TOKENBRIDGE_KEY": key, "TOKENBRIDGE_MODULE": NO_MODULE,
                # the handed-over socket wins over the configured port
                "TOKENBRIDGE_PORT": unused_port,
                # the listening line is a DEBUG line
                "TOKENBRIDGE_LOG_LEVEL": "DEBUG",
                # only the service's own page may list origins
                "TOKENBRIDGE_ALLOWED_ORIGINS": "ask", "TOKENBRIDGE_PROMPT": "none"}
    command = ["systemd-socket-activate", "-l", f"127.0.0.1:{port}"]
    for name, value in settings.items():
        command += ["-E", f"{name}={value}"]
    command.append(str(built_file("tokenbridge")))
    out = tmp_path / "activated.out"
    with open(out, "wb") as stdout:
        process = subprocess.Popen(command, cwd=tmp_path, env=env, stdout=stdout, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while not accepts(port) and time.monotonic() < deadline:
            assert process.poll() is None, out.read_text()
            time.sleep(0.1)
        reply = send_request(port, {"method": "C_GetInfo"}, timeout=START_TIMEOUT)
        assert reply == {"result": -1, "error": "please call loadPKCS11 first!"}
        assert not accepts(unused_port)
        # The own page is the one on the port pages reach, not the configured one.
        assert list_origins(port, f"https://127.0.0.1:{port}")["result"] == 0
        assert list_origins(port, f"https://127.0.0.1:{unused_port}") == ("closed", 1008)
    finally:
        process.terminate()
        status = process.wait(timeout=STOP_TIMEOUT)
    assert status == 0, out.read_text()
    assert f"listening on 127.0.0.1:{port}" in out.read_text()


def test_a_handed_over_socket_that_cannot_be_served_is_refused(tls_files, tmp_path):
    cert, key = tls_files
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as datagram:
        done = serve_handed_over(datagram, cert, key, tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == "tokenbridge: descriptor 3 is not a listening stream socket\n"
