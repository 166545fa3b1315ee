"""Starting the service as a desktop user does: the listening address it accepts, the certificate
it finds from any directory, the help of every command, and a log at the default level that holds
the lines a user looks for and no error for an ordinary page session."""

import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import (SOFTHSM_MODULE, START_TIMEOUT, STOP_TIMEOUT, Connection, built_file, free_port,
                      serve_handed_over)
from test_web_page import http

NO_MODULE = "/nonexistent/tokenbridge/libnone.so"


def tokenbridge(args, env, cwd, timeout=60):
    settings = {"PATH": "/usr/bin:/bin", "TOKENBRIDGE_MODULE": NO_MODULE}
    settings.update(env)
    return subprocess.run([str(built_file("tokenbridge"))] + args, env=settings, cwd=cwd, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def start(env, cwd, out):
    """Starts the service with a clean environment plus env; returns the process once the log says
    where it listens, and that address."""
    settings = {"PATH": "/usr/bin:/bin", "TOKENBRIDGE_MODULE": NO_MODULE}
    settings.update(env)
    with open(out, "wb") as stdout:
        process = subprocess.Popen([str(built_file("tokenbridge"))], env=settings, cwd=cwd, stdout=stdout,
                                   stderr=subprocess.STDOUT)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        found = re.search(r"^listening on (https://\S+)$", out.read_text(), re.MULTILINE)
        if found:
            return process, found.group(1)
        if process.poll() is not None:
            pytest.fail(f"tokenbridge ended with {process.returncode}:\n{out.read_text()}")
        time.sleep(0.1)
    process.kill()
    pytest.fail(f"no listening line within {START_TIMEOUT} s:\n{out.read_text()}")


def stop(process):
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=STOP_TIMEOUT) == 0


# ------------------------------------------------------------------------------------------ address

@pytest.mark.parametrize("address", [
    "localhost", "999.1.1.1", "::1", "0.0.0.0", "127.0.0.1 ", " 127.0.0.1", "192.168.1.10", "127.1",
    "127.0.0.01", "128.0.0.1", "255.255.255.255", "127.0.0.1/8", "0x7f.0.0.1",
])
def test_an_address_other_than_ipv4_loopback_stops_the_start(address, tls_files, tmp_path):
    cert, key = tls_files
    done = tokenbridge([], {"TOKENBRIDGE_ADDRESS": address, "TOKENBRIDGE_PORT": str(free_port()),
                            "TOKENBRIDGE_CERT": str(cert), "TOKENBRIDGE_KEY": str(key)}, tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == (f'tokenbridge: TOKENBRIDGE_ADDRESS="{address}" is not an IPv4 loopback address; give '
                           "one of 127.0.0.0/8 (such as 127.0.0.1): the service must not be reachable from the "
                           "network\n")
    assert "listening on" not in done.stdout


@pytest.mark.parametrize("address", ["127.0.0.1", "127.0.0.2", "127.255.255.254"])
def test_every_loopback_address_is_served(address, tls_files, tmp_path):
    cert, key = tls_files
    port = free_port()
    process, listening = start({"TOKENBRIDGE_ADDRESS": address, "TOKENBRIDGE_PORT": str(port),
                                "TOKENBRIDGE_CERT": str(cert), "TOKENBRIDGE_KEY": str(key)}, tmp_path,
                               tmp_path / "out")
    try:
        assert listening == f"https://{address}:{port}/"
        socket.create_connection((address, port), timeout=5).close()
    finally:
        stop(process)


def test_a_handed_over_socket_off_the_loopback_is_refused(tls_files, tmp_path):
    cert, key = tls_files
    # Bound to every address yet reached by nobody: nothing listens on it.
    with socket.socket() as exposed:
        exposed.bind(("0.0.0.0", 0))
        exposed.listen()
        done = serve_handed_over(exposed, cert, key, tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == ("tokenbridge: the socket handed over listens on 0.0.0.0, not on a loopback address "
                           "(127.0.0.0/8): the service must not be reachable from the network\n")


# ------------------------------------------------------------------------------------------ certificate

@pytest.mark.parametrize("place", ["TOKENBRIDGE_DATA_DIR", "XDG_DATA_HOME", "HOME"])
def test_without_a_certificate_here_the_data_directory_one_is_used(place, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    data = {"TOKENBRIDGE_DATA_DIR": tmp_path / "data",
            "XDG_DATA_HOME": tmp_path / "xdg" / "tokenbridge",
            "HOME": home / ".local" / "share" / "tokenbridge"}[place]
    env = {"HOME": str(home)}
    if place != "HOME":
        env[place] = str(data if place == "TOKENBRIDGE_DATA_DIR" else data.parent)
    made = tokenbridge(["cert"], env, tmp_path)
    assert made.returncode == 0, made.stderr
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    port = free_port()
    out = tmp_path / "out"
    process, listening = start(dict(env, TOKENBRIDGE_PORT=str(port), TOKENBRIDGE_ALLOWED_ORIGINS="ask"),
                               elsewhere, out)
    try:
        assert listening == f"https://127.0.0.1:{port}/"
        assert f"using the certificate {data}/localhost.crt and the key {data}/localhost.key\n" in out.read_text()
        # It works in the data directory: what it keeps (the approved origins) goes there.
        waiting = Connection(port, origin="https://bank.example")
        try:
            with pytest.raises(Exception):
                waiting.request({"method": "C_GetInfo"})
        finally:
            waiting.close()
        with Connection(port, origin=f"https://127.0.0.1:{port}") as own_page:
            assert own_page.request({"method": "approveOrigin", "params": {"origin": "https://bank.example"}}) == \
                {"result": 0}
        assert (data / "approved-origins").read_text() == "https://bank.example\n"
        assert not (elsewhere / "approved-origins").exists()
    finally:
        stop(process)


def test_a_missing_data_directory_certificate_is_named_with_the_command_that_makes_it(tmp_path):
    done = tokenbridge([], {"HOME": str(tmp_path), "TOKENBRIDGE_PORT": str(free_port())}, tmp_path)
    assert done.returncode == 1
    crt = tmp_path / ".local/share/tokenbridge/localhost.crt"
    assert done.stderr == (f"tokenbridge: cannot read the certificate {crt}: No such file or directory; "
                           'run "tokenbridge cert" to make a new certificate and key\n')


def test_a_certificate_in_the_working_directory_still_wins(tls_files, tmp_path):
    cert, key = tls_files
    here = tmp_path / "here"
    here.mkdir()
    (here / "localhost.crt").write_bytes(cert.read_bytes())
    (here / "localhost.key").write_bytes(key.read_bytes())
    (here / "localhost.key").chmod(0o600)
    process, _ = start({"HOME": str(tmp_path), "TOKENBRIDGE_PORT": str(free_port())}, here, tmp_path / "out")
    try:
        assert f"using the certificate {here}/localhost.crt and the key {here}/localhost.key\n" in \
            (tmp_path / "out").read_text()
    finally:
        stop(process)


# ------------------------------------------------------------------------------------------ help

@pytest.mark.parametrize("command, first_line", [
    ("serve", "Usage: tokenbridge serve"),
    ("cert", "Usage: tokenbridge cert [--renew]"),
    ("trust", "Usage: tokenbridge trust [--remove]"),
    ("token", "usage: tokenbridge token ROUTINE --module PATH (--slot ID | --token LABEL) [--bits N]"),
])
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_every_command_answers_help_with_its_usage_and_status_0(command, first_line, option, tmp_path):
    # A bad setting would stop the command itself: help does not read the settings.
    done = tokenbridge([command, option], {"TOKENBRIDGE_PORT": "0", "HOME": str(tmp_path)}, tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[0] == first_line
    assert not (tmp_path / ".local").exists()


# ------------------------------------------------------------------------------------------ the log

def page_session(port, hsm):
    """What the service's page does: loads itself, connects, lists the tokens and the certificates,
    then goes away."""
    for path in ["/", "/page.js", "/page.css", "/tokenbridge.js", "/favicon.ico"]:
        line, _, _ = http(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n")
        assert line == "HTTP/1.1 200 OK", path
    with Connection(port, origin=f"https://127.0.0.1:{port}") as page:
        for request in [{"method": "getServiceInfo"}, {"method": "listModules"},
                        {"method": "loadPKCS11", "params": {"path": SOFTHSM_MODULE}},
                        {"method": "C_GetSlotList", "params": {"tokenPresent": 1}},
                        {"method": "ZEL_GetCertList", "params": {"path": SOFTHSM_MODULE,
                                                                 "password": hsm.user_pin}}]:
            assert page.request(request)["result"] == 0, request


@pytest.mark.parametrize("level", ["INFO", "ERROR"])
def test_a_page_session_at_the_default_level_logs_what_a_user_needs_and_no_error(
        start_tokenbridge, softhsm, level):
    env = {"TOKENBRIDGE_LOG_LEVEL": level, "TOKENBRIDGE_TRACE": "1" if level == "INFO" else "0"}
    service = start_tokenbridge(env=env)
    page_session(service.port, softhsm)
    assert service.stop() is None
    out = service.output()
    if level == "ERROR":
        # Nothing of the session is an error.
        assert out == "SET LOG LEVEL : ERROR:4\n"
        return
    lines = [line for line in out.splitlines() if line]
    assert f"listening on https://127.0.0.1:{service.port}/" in lines
    assert any(re.fullmatch(rf"module loaded: {SOFTHSM_MODULE} \(.+, version \d+\.\d+, PKCS#11 2\.\d+\)", line)
               for line in lines), out
    assert f"origin admitted : https://127.0.0.1:{service.port}" in lines
    assert not [line for line in lines if re.search("error|fail", line, re.IGNORECASE)], out
    # The slot and token reports are DEBUG lines.
    assert "Slot #" not in out and "C_Login success" not in out


REMEDY = "; set TOKENBRIDGE_MODULE to your token's PKCS#11 module (tokenbridge --help)"


@pytest.mark.parametrize("case", ["missing", "not allowed", "refusing to initialise"])
def test_a_start_up_module_that_does_not_load_says_why_and_what_to_do(start_tokenbridge, fault_module, case):
    missing = str(built_file("tests/wss/fault_module") / "libvendor.so")
    module, env, expected = {
        "missing": (missing, {}, f"no module at {missing}{REMEDY}"),
        "not allowed": ("/etc/hostname", {}, "module /etc/hostname not loaded: a module must be owned by root, "
                        "export C_GetFunctionList and lie in TOKENBRIDGE_MODULE_DIRS or be registered with "
                        f"p11-kit{REMEDY}"),
        "refusing to initialise": (str(fault_module), {"TB_FAULT_RV_C_Initialize": "0x6"},
                                   f"module {fault_module} not loaded: its C_Initialize failed; is the token's "
                                   "service (such as pcscd) running?"),
    }[case]
    service = start_tokenbridge(module=module, env=env)
    deadline = time.monotonic() + START_TIMEOUT
    while expected + "\n" not in service.output() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert expected + "\n" in service.output()
    assert "module loaded" not in service.output()


def test_a_page_is_told_a_module_is_missing_only_where_modules_lie(start_tokenbridge):
    missing = str(built_file("tests/wss/fault_module") / "libmissing.so")
    service = start_tokenbridge(module=NO_MODULE)
    for path, error in [(missing, f"no module at {missing}!"),
                        # the start-up module, which the service's own page offers
                        (NO_MODULE, f"no module at {NO_MODULE}!"),
                        ("/nonexistent/tokenbridge/other.so", "module path not allowed!"),
                        ("/etc/libmissing.so", "module path not allowed!")]:
        assert service.request({"method": "loadPKCS11", "params": {"path": path}}) == {"result": -1, "error": error}
