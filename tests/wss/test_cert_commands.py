"""`tokenbridge cert` and `tokenbridge trust`, run as a user would, in a fresh HOME."""

import asyncio
import json
import os
import ssl
import subprocess

import pytest
import websockets

from conftest import built_file, run

NICKNAME = "tokenbridge local CA"


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    profile = home / ".mozilla" / "firefox" / "abcd.default-release"
    profile.mkdir(parents=True)
    run(["certutil", "-N", "-d", f"sql:{profile}", "--empty-password"])
    (home / ".mozilla" / "firefox" / "no-db.profile").mkdir()
    # Only the profiles listed in profiles.ini are Firefox's.
    (home / ".mozilla" / "firefox" / "profiles.ini").write_text(
        "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd.default-release\n")
    return home


def tokenbridge(home, *args, path=None):
    env = dict(os.environ, HOME=str(home))
    env.pop("TOKENBRIDGE_DATA_DIR", None)
    env.pop("XDG_DATA_HOME", None)
    if path is not None:
        env["PATH"] = path
    return subprocess.run([str(built_file("tokenbridge")), *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def trusted_count(db):
    listed = subprocess.run(["certutil", "-L", "-d", f"sql:{db}"], stdout=subprocess.PIPE, text=True).stdout
    return sum(1 for line in listed.splitlines() if line.startswith(NICKNAME) and line.rstrip().endswith("C,,"))


def test_trust_adds_the_ca_once_to_chromium_and_every_firefox_profile_and_remove_undoes_it(home):
    chromium = home / ".pki" / "nssdb"
    firefox = home / ".mozilla" / "firefox" / "abcd.default-release"
    refused = tokenbridge(home, "trust")
    assert refused.returncode == 1 and "tokenbridge cert" in refused.stdout

    assert tokenbridge(home, "cert").returncode == 0
    for _ in range(2):
        done = tokenbridge(home, "trust")
        assert done.returncode == 0, done.stdout
        assert (trusted_count(chromium), trusted_count(firefox)) == (1, 1)
    assert not (home / ".mozilla" / "firefox" / "no-db.profile" / "cert9.db").exists()
    assert (chromium.stat().st_mode & 0o777) == 0o700

    assert tokenbridge(home, "trust", "--remove").returncode == 0
    assert (trusted_count(chromium), trusted_count(firefox)) == (0, 0)


@pytest.mark.parametrize("extensions, why", [
    (["basicConstraints=critical,CA:TRUE"], "its path length is not limited to 0"),
    (["basicConstraints=critical,CA:TRUE,pathlen:0"], "it has no name constraints"),
])
def test_trust_installs_no_ca_that_could_vouch_for_other_sites(home, extensions, why):
    data = home / ".local" / "share" / "tokenbridge"
    data.mkdir(parents=True)
    ca = data / "tokenbridge-ca.crt"
    addext = [arg for extension in extensions for arg in ("-addext", extension)]
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
         "-keyout", data / "ca.key", "-out", ca, "-subj", "/CN=Any CA", *addext])
    done = tokenbridge(home, "trust")
    assert done.returncode == 1
    assert done.stdout == (f"tokenbridge trust: {ca} is not a CA for 127.0.0.1 and localhost alone ({why}); "
                           "nothing was installed. Run `tokenbridge cert --renew` to make one\n")
    firefox = home / ".mozilla" / "firefox" / "abcd.default-release"
    assert trusted_count(firefox) == 0
    assert not (home / ".pki" / "nssdb").exists()


def test_commands_refuse_unknown_arguments_and_explain_a_missing_certutil(home):
    for args in (["cert", "--force"], ["trust", "--all"], ["nonsense"]):
        assert tokenbridge(home, *args).returncode == 2, args
    missing = tokenbridge(home, "trust", path="/nonexistent")
    assert missing.returncode == 1 and "libnss3-tools" in missing.stdout


def test_a_client_that_trusts_only_the_local_ca_reaches_the_service(home, start_tokenbridge):
    assert tokenbridge(home, "cert").returncode == 0
    data = home / ".local" / "share" / "tokenbridge"
    service = start_tokenbridge(env={"TOKENBRIDGE_CERT": str(data / "localhost.crt"),
                                     "TOKENBRIDGE_KEY": str(data / "localhost.key")})
    for host in ("127.0.0.1", "localhost"):
        context = ssl.create_default_context(cafile=str(data / "tokenbridge-ca.crt"))

        async def ask():
            async with websockets.connect(f"wss://{host}:{service.port}/", ssl=context) as ws:
                await ws.send(json.dumps({"method": "getServiceInfo"}))
                return json.loads(await ws.recv())

        assert asyncio.run(ask())["result"] == 0
