"""./scripts/run as a new user meets it: from a fresh clone, in an empty home directory, it builds the
service alone, makes the certificate and the demo token, and ends with one line naming the page,
the demo token and the form of the token commands; that line is true, and SIGTERM stops it all.

It builds the service from scratch: CTest gives it a time bound of its own (tests/CMakeLists.txt,
label "slow") generous enough for a busy machine; the waits below stay within it."""

import os
import re
import signal
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("TB_SOURCE_DIR") or Path(__file__).resolve().parents[2])
READY_TIMEOUT = 1500  # seconds: a build from scratch on two busy cores
STOP_TIMEOUT = 30
READY = re.compile(r"^Ready: open (https://127\.0\.0\.1:(\d+)/) in the browser \(restart it first if it was "
                   r"running\); demo token \"(tokenbridge-demo)\", PIN (\d{6}); token commands: "
                   r"(SOFTHSM2_CONF=(\S+) build/tokenbridge token ROUTINE --module /usr/lib/softhsm/libsofthsm2\.so "
                   r"--token tokenbridge-demo)$")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment(home, port):
    """A new user's environment; the compiler cache of this machine, if any, is kept."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
           "TOKENBRIDGE_PORT": str(port)}
    for name in ["CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER", "CCACHE_DIR"]:
        if name in os.environ:
            env[name] = os.environ[name]
    # The cache then takes a clone's files for the same files wherever the clone lies.
    env.update(CCACHE_BASEDIR=str(home.parent), CCACHE_NOHASHDIR="1")
    return env


@pytest.fixture
def clone(tmp_path):
    clone = tmp_path / "tokenbridge"
    subprocess.run(["git", "clone", "--quiet", str(SOURCE_DIR), str(clone)], check=True, timeout=300)
    return clone


def wait_for_ready(process, lines):
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            pytest.fail(f"./scripts/run ended ({process.wait()}) before its ready line:\n{''.join(lines[-60:])}")
        lines.append(line)
        match = READY.match(line.rstrip("\n"))
        if match:
            return match
    pytest.fail(f"no ready line within {READY_TIMEOUT} s:\n{''.join(lines[-60:])}")


def test_run_from_a_fresh_clone_ends_with_a_true_ready_line(clone, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    env = environment(home, port)
    process = subprocess.Popen(["./scripts/run"], cwd=clone, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines = []
    try:
        ready = wait_for_ready(process, lines)
        address, shown_port, _label, pin, command, conf = ready.groups()
        assert int(shown_port) == port
        data = home / ".local/share/tokenbridge"
        assert conf == str(data / "demo-token/softhsm2.conf")

        # The page is served with the certificate the browsers were told to trust.
        context = ssl.create_default_context(cafile=str(data / "tokenbridge-ca.crt"))
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                assert tls.recv(64).startswith(b"HTTP/1.1 200 OK")

        # The printed form of the token commands works as printed, from where the run started.
        done = subprocess.run(["/bin/bash", "-c", command.replace("ROUTINE", "generate-rsa")], cwd=clone,
                              env=dict(env, TOKENBRIDGE_PIN=pin), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        assert done.returncode == 0, done.stdout
        assert done.stdout.rstrip().endswith("generate-rsa: done")

        # Only what running needs was built.
        assert "BUILD_TESTING:BOOL=OFF" in (clone / "build/CMakeCache.txt").read_text()
        assert not (clone / "build/tests").exists() and not (clone / "build/bench").exists()
        assert not (clone / "tests/browser/node_modules").exists()
        output = "".join(lines)
        assert f"listening on {address}" in output
        assert "module loaded: /usr/lib/softhsm/libsofthsm2.so" in output
    finally:
        stop(process)
        rest = process.stdout.read()
    assert process.returncode == 0, "".join(lines[-20:]) + rest
    assert "received, closing every connection" in rest
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()


def stop(process):
    """SIGTERM to the run alone, which hands it to the service; everything it started is killed
    when that does not end it in time."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
