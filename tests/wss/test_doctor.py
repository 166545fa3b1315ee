"""`tokenbridge doctor` on a working set-up and on set-ups each broken in one way, as a user would run it."""

import datetime
import json
import os
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import built_file, free_port, run
from test_cert_commands import tokenbridge


@pytest.fixture
def setup(tmp_path, softhsm, start_tokenbridge):
    """A HOME after `tokenbridge cert` and `tokenbridge trust`, with a Firefox profile, and the
    service running on the data directory's certificate with the demo token's module."""
    home = tmp_path / "home"
    xdg = home / ".config" / "mozilla" / "firefox"
    (xdg / "a.default-esr").mkdir(parents=True)
    run(["certutil", "-N", "-d", f"sql:{xdg / 'a.default-esr'}", "--empty-password"])
    (xdg / "profiles.ini").write_text("[Profile0]\nName=default-esr\nIsRelative=1\nPath=a.default-esr\n")
    assert tokenbridge(home, "cert").returncode == 0
    assert tokenbridge(home, "trust").returncode == 0
    data = home / ".local" / "share" / "tokenbridge"
    env = {"HOME": str(home), "TOKENBRIDGE_DATA_DIR": "", "XDG_DATA_HOME": "", "XDG_CONFIG_HOME": "",
           "TOKENBRIDGE_MODULE": softhsm.module, "SOFTHSM2_CONF": str(softhsm.conf)}
    service = start_tokenbridge(env={**env, "TOKENBRIDGE_TRUST_CHECK_MS": "0",
                                     "TOKENBRIDGE_CERT": str(data / "localhost.crt"),
                                     "TOKENBRIDGE_KEY": str(data / "localhost.key")})
    return {"home": home, "data": data, "env": {**env, "TOKENBRIDGE_PORT": str(service.port)}}


def doctor(env, *args):
    done = subprocess.run([str(built_file("tokenbridge")), "doctor", *args], env={**os.environ, **env},
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    return done.returncode, done.stdout


def expired_certificate(data):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=10))
            .not_valid_after(now - datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    (data / "localhost.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))


def new_profile(home):
    xdg = home / ".config" / "mozilla" / "firefox"
    (xdg / "b.later").mkdir()
    run(["certutil", "-N", "-d", f"sql:{xdg / 'b.later'}", "--empty-password"])
    with open(xdg / "profiles.ini", "a") as ini:
        ini.write("[Profile1]\nName=later\nIsRelative=1\nPath=b.later\n")


# Each breaks one thing: (what the failed row is about, a word of its subject, a word of its fix).
BROKEN = {
    "no CA in a database": (lambda s: new_profile(s["home"]), {}, "browser", "b.later", "tokenbridge trust"),
    "an expired certificate": (lambda s: expired_certificate(s["data"]), {}, "certificate", "localhost.crt",
                               "tokenbridge cert --renew"),
    "no module": (lambda s: None, {"TOKENBRIDGE_MODULE": "/nonexistent/libnone.so"}, "module", "/nonexistent/libnone.so",
                  "TOKENBRIDGE_MODULE"),
    "service not running": (lambda s: None, {"TOKENBRIDGE_PORT": str(free_port())}, "service", "127.0.0.1",
                            "systemctl --user start tokenbridge.socket"),
}


def test_a_working_set_up_passes_and_shows_the_demo_token(setup, softhsm):
    status, out = doctor(setup["env"], "--json")
    report = json.loads(out)
    assert status == 0 and report["ok"] is True, out
    states = {(check["area"], check["state"]) for check in report["checks"]}
    assert {("service", "ok"), ("certificate", "ok"), ("browser", "ok"), ("note", "info")} <= states
    assert not {state for area, state in states if area in ("service", "certificate", "browser")} - {"ok"}
    startup = next(check for check in report["checks"] if check["subject"] == softhsm.module)
    assert startup["state"] == "ok" and softhsm.token_label in startup["detail"]

    status, table = doctor(setup["env"])
    assert status == 0 and table.endswith("Nothing failed.\n")


@pytest.mark.parametrize("case", BROKEN)
def test_each_broken_set_up_fails_its_row_with_its_fix(setup, case):
    breaks, env, area, subject, fix = BROKEN[case]
    breaks(setup)
    status, out = doctor({**setup["env"], **env}, "--json")
    report = json.loads(out)
    failed = [check for check in report["checks"] if check["state"] == "fail"]
    assert status == 1 and report["ok"] is False
    assert [(check["area"], subject in check["subject"], fix in check["fix"]) for check in failed] == [(area, True, True)], out

    status, table = doctor({**setup["env"], **env})
    assert status == 1 and f"fix: " in table and table.endswith("1 check(s) failed.\n")


def test_doctor_help_and_a_wrong_argument():
    assert doctor({}, "--help")[0] == 0
    assert doctor({}, "--tables")[0] == 2
