"""`tokenbridge token ...` against SoftHSM2 tokens made per test, with key files made by the openssl
command: imports, data objects, key generation, the self-test and the command line itself."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
from pathlib import Path

import pytest

from conftest import SOFTHSM_MODULE, build_dir, built_file, make_softhsm, run


@pytest.fixture
def hsm(tmp_path):
    directory = tmp_path / "hsm"
    directory.mkdir()
    return make_softhsm(directory)


@pytest.fixture
def workdir(tmp_path):
    """A working directory holding PubKey.pub and PriKey.pri of one RSA key, and data.txt."""
    directory = tmp_path / "work"
    directory.mkdir()
    write_key_files(directory, "a")
    (directory / "data.txt").write_bytes(b"provisioned data")
    return directory


def write_key_files(directory, name, public=True, private=True):
    pem = directory / f"{name}.pem"
    if not pem.exists():
        run(["openssl", "genrsa", "-out", pem, "2048"])
    if private:
        run(["openssl", "rsa", "-in", pem, "-outform", "DER", "-traditional", "-out", directory / "PriKey.pri"])
    if public:
        run(["openssl", "rsa", "-in", pem, "-pubout", "-outform", "DER", "-out", directory / "PubKey.pub"])


def token(hsm, cwd, routine, *options, pin=None, select=None, stdin=None):
    select = select if select is not None else ["--token", hsm.token_label]
    env = dict(hsm.env, TOKENBRIDGE_PIN=hsm.user_pin if pin is None else pin)
    return subprocess.run([str(built_file("tokenbridge")), "token", routine, "--module", SOFTHSM_MODULE,
                           *select, *options], cwd=cwd, env=env, capture_output=True, text=True, timeout=120,
                          stdin=stdin)


def ok(hsm, cwd, routine, *options):
    done = token(hsm, cwd, routine, *options)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def objects(hsm):
    """(kind, label) of every object on the token, as pkcs11-tool lists them."""
    listing = run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", hsm.token_label, "--login",
                   "--pin", hsm.user_pin, "--list-objects"], hsm.env)
    found = []
    for block in re.split(r"\n(?=\S)", listing):
        label = re.search(r"label:\s+'?([^'\n]*)'?", block)
        found.append((block.split(";")[0].split(" Object")[0].strip(), label.group(1) if label else ""))
    return found


def count(hsm, label):
    return sum(1 for _, found in objects(hsm) if found == label)


def test_importing_twice_leaves_one_object_of_each_label(hsm, workdir):
    for _ in range(2):
        for routine in ("import-pubkey", "import-prikey", "import-data"):
            assert ok(hsm, workdir, routine).endswith(f"{routine}: done\n")
    assert [count(hsm, label) for label in ("PubKey", "PriKey", "Data")] == [1, 1, 1]
    assert "data:/nprovisioned data/n" in ok(hsm, workdir, "read-data")


def test_write_data_without_a_data_object_fails_and_creates_nothing(hsm, workdir):
    done = token(hsm, workdir, "write-data")
    assert done.returncode == 1 and "write-data: failed" in done.stderr
    assert count(hsm, "Data") == 0
    assert token(hsm, workdir, "read-data").returncode == 1


def test_softhsm_refusing_to_change_a_data_value_is_reported(hsm, workdir):
    # The success path runs on the fault-injecting module (p11_provision_test).
    ok(hsm, workdir, "import-data")
    assert token(hsm, workdir, "write-data").returncode == 1
    assert "data:/nprovisioned data/n" in ok(hsm, workdir, "read-data")


@pytest.mark.parametrize("options, bits", [((), 1024), (("--bits", "2048"), 2048)])
def test_generated_pairs_replace_the_last_one(hsm, workdir, options, bits):
    ok(hsm, workdir, "generate-rsa", *options)
    ok(hsm, workdir, "generate-rsa", *options)
    assert count(hsm, "P11PubKey") == 1 and count(hsm, "P11PriKey") == 1
    listing = run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", hsm.token_label, "--list-objects"],
                  hsm.env)
    assert f"RSA {bits} bits\n  label:      P11PubKey" in listing


STEPS = ["token encrypts, OpenSSL decrypts", "OpenSSL encrypts, token decrypts",
         "token signs, OpenSSL verifies", "OpenSSL signs, token verifies"]


def results(output):
    rows = dict(re.findall(r"^(.+?)\s{2,}(passed|FAILED)$", output, re.M))
    return [rows.get(step) for step in STEPS]


def test_self_test_passes_on_a_good_token(hsm, workdir):
    ok(hsm, workdir, "import-pubkey")
    ok(hsm, workdir, "import-prikey")
    done = token(hsm, workdir, "self-test", select=["--slot", str(hsm.slot_id)])
    assert done.returncode == 0, done.stdout + done.stderr
    assert results(done.stdout) == ["passed"] * 4
    assert "self-test: 4 of 4 steps passed" in done.stdout


def test_self_test_names_the_steps_that_fail_when_prikey_does_not_match_pubkey(hsm, workdir):
    ok(hsm, workdir, "import-pubkey")
    write_key_files(workdir, "b", public=False)
    ok(hsm, workdir, "import-prikey")
    write_key_files(workdir, "a", public=False)  # the files agree again; the token does not
    done = token(hsm, workdir, "self-test")
    assert done.returncode == 1
    assert results(done.stdout) == ["passed", "FAILED", "FAILED", "passed"]
    assert "self-test: 2 of 4 steps passed" in done.stdout and "self-test: failed" in done.stderr


@pytest.mark.parametrize("routine, missing", [
    ("import-pubkey", "PubKey.pub"), ("import-prikey", "PriKey.pri"), ("import-data", "data.txt"),
    ("self-test", "PubKey.pub"), ("self-test", "PriKey.pri"),
])
def test_a_missing_input_file_is_named_with_where_it_was_looked_for(hsm, workdir, routine, missing):
    (workdir / missing).unlink()
    # A wrong PIN would fail too: the file is looked for before the token is touched.
    done = token(hsm, workdir, routine, pin="000000")
    assert done.returncode == 1
    assert done.stderr == (f"tokenbridge token: {routine} reads {missing} from the working directory: "
                           f"cannot read {workdir / missing}: No such file or directory\n")
    assert done.stdout == ""


def test_the_pin_is_never_printed_and_a_wrong_one_fails(hsm, workdir):
    done = token(hsm, workdir, "import-data", pin="tb-wrong-pin-6642")
    assert done.returncode == 1 and "could not log in" in done.stderr
    assert "tb-wrong-pin-6642" not in done.stdout + done.stderr
    assert count(hsm, "Data") == 0


def start_on_terminal(hsm, workdir):
    """`tokenbridge token import-data` on a new pseudo-terminal of its own, without TOKENBRIDGE_PIN, once
    it shows the PIN prompt: (process, master, slave, what it printed so far)."""
    master, slave = os.openpty()
    env = {k: v for k, v in hsm.env.items() if k != "TOKENBRIDGE_PIN"}

    def own_terminal():
        # As a shell starts a foreground job: its own session and terminal, Ctrl-C not ignored.
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    process = subprocess.Popen([str(built_file("tokenbridge")), "token", "import-data", "--module", SOFTHSM_MODULE,
                                "--token", hsm.token_label], cwd=workdir, env=env, stdin=slave, stdout=slave,
                               stderr=slave, preexec_fn=own_terminal, pass_fds=(slave,))
    seen = b""
    while b"PIN: " not in seen:
        seen += os.read(master, 1024)
    return process, master, slave, seen


def echoes(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def test_the_pin_is_read_from_the_terminal_without_echo(hsm, workdir):
    process, master, slave, seen = start_on_terminal(hsm, workdir)
    os.close(slave)
    os.write(master, hsm.user_pin.encode() + b"\n")
    try:
        assert process.wait(timeout=60) == 0
    finally:
        process.kill()
    while True:
        try:
            chunk = os.read(master, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert b"import-data: done" in seen
    assert hsm.user_pin.encode() not in seen
    assert count(hsm, "Data") == 1


@pytest.mark.parametrize("stop, ending", [("ctrl-c", signal.SIGINT), ("sigterm", signal.SIGTERM)])
def test_a_stop_at_the_pin_prompt_gives_the_terminal_its_echo_back(hsm, workdir, stop, ending):
    process, master, slave, _ = start_on_terminal(hsm, workdir)
    try:
        assert not echoes(slave)
        os.write(master, b"12")  # half a PIN typed
        if stop == "ctrl-c":
            os.write(master, b"\x03")
        else:
            process.send_signal(ending)
        assert process.wait(timeout=60) == -ending
        assert echoes(slave)
    finally:
        process.kill()
        os.close(slave)
        os.close(master)
    assert count(hsm, "Data") == 0


@pytest.mark.parametrize("arguments, message", [
    ([], "no routine given"),
    (["format-token", "--module", SOFTHSM_MODULE, "--slot", "0"], "unknown routine format-token"),
    (["read-data", "--slot", "0"], "--module is required"),
    (["read-data", "--module", SOFTHSM_MODULE], "give exactly one of --slot and --token"),
    (["read-data", "--module", SOFTHSM_MODULE, "--slot", "1", "--token", "t"], "give exactly one of"),
    (["read-data", "--module", SOFTHSM_MODULE, "--slot", "-1"], "bad value for --slot: -1"),
    (["generate-rsa", "--module", SOFTHSM_MODULE, "--slot", "1", "--bits", "12"], "bad value for --bits: 12"),
    # A PIN typed on the command line is refused without being repeated.
    (["read-data", "--module", SOFTHSM_MODULE, "--pin", "123456"], "unknown option --pin"),
    (["read-data", "--module"], "--module needs a value"),
])
def test_usage_errors_exit_with_status_2(arguments, message, tmp_path):
    done = subprocess.run([str(built_file("tokenbridge")), "token", *arguments], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, env={"PATH": "/usr/bin:/bin", "TOKENBRIDGE_PIN": "123456"})
    assert done.returncode == 2 and message in done.stderr and "usage: tokenbridge token" in done.stderr
    assert "123456" not in done.stdout + done.stderr


def test_an_unknown_token_label_or_module_fails(hsm, workdir):
    done = token(hsm, workdir, "read-data", select=["--token", "no-such-token"])
    assert done.returncode == 1 and 'no token labelled "no-such-token"' in done.stderr
    done = subprocess.run([str(built_file("tokenbridge")), "token", "read-data", "--module", "/nonexistent/x.so",
                           "--slot", "1"], cwd=workdir, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "cannot load the module /nonexistent/x.so" in done.stderr


def test_a_module_outside_the_allowed_directories_is_not_loaded(hsm, workdir):
    # A copy of SoftHSM2 that p11-kit does not register, in a root-owned folder: naming it on the
    # command line does not make it a module the service would load.
    root = Path(tempfile.mkdtemp(prefix="token-module-", dir=build_dir()))
    os.chmod(root, 0o755)
    module = root / "libcopy.so"
    shutil.copy(os.path.realpath(SOFTHSM_MODULE), module)
    elsewhere = dict(hsm.env, TOKENBRIDGE_PIN=hsm.user_pin, TOKENBRIDGE_MODULE_DIRS="/nonexistent")
    done = subprocess.run([str(built_file("tokenbridge")), "token", "read-data", "--module", str(module),
                           "--token", hsm.token_label], cwd=workdir, env=elsewhere, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1 and f"cannot load the module {module}" in done.stderr
    here = dict(elsewhere, TOKENBRIDGE_MODULE_DIRS=str(root))
    done = subprocess.run([str(built_file("tokenbridge")), "token", "read-data", "--module", str(module),
                           "--token", hsm.token_label], cwd=workdir, env=here, capture_output=True, text=True,
                          timeout=60)
    shutil.rmtree(root)
    assert "cannot load the module" not in done.stderr
