"""examples/list_certs.py, run as a user would: from another directory, trusting only the local
CA that `tokenbridge cert` put in the data directory."""
import os
import subprocess
from pathlib import Path

import pytest
from conftest import wss_fixtures

SOURCE_DIR = Path(os.environ.get("TB_SOURCE_DIR") or Path(__file__).resolve().parents[2])
EXAMPLE = SOURCE_DIR / "examples" / "list_certs.py"


@pytest.fixture
def data_dir(tmp_path):
    data = tmp_path / "data"
    wss_fixtures.run([wss_fixtures.built_file("tokenbridge"), "cert"],
                     env=dict(os.environ, TOKENBRIDGE_DATA_DIR=str(data)))
    return data


@pytest.fixture
def service(start_tokenbridge, data_dir):
    return start_tokenbridge(env={"TOKENBRIDGE_CERT": str(data_dir / "localhost.crt"),
                                  "TOKENBRIDGE_KEY": str(data_dir / "localhost.key")})


def list_certs(args, data_dir, port, cwd):
    env = dict(os.environ, TOKENBRIDGE_DATA_DIR=str(data_dir), TOKENBRIDGE_PORT=str(port))
    return subprocess.run(["/usr/bin/python3", EXAMPLE, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60)


@pytest.mark.parametrize("pin, status, output", [
    ("123456", 0, "signer CN=Name, O=Org, C=CN\n"),
    ("654321", 0, "no certificate found: the token holds none, or no token accepted the PIN\n"),
])
def test_lists_the_certificates_with_the_pin(service, softhsm, data_dir, tmp_path, pin, status, output):
    done = list_certs([pin], data_dir, service.port, cwd=tmp_path)
    assert done.returncode == status, done.stdout
    assert done.stdout.startswith(output), done.stdout


def test_says_how_to_make_the_local_ca_when_it_is_missing(service, tmp_path):
    done = list_certs(["123456"], tmp_path / "empty", service.port, cwd=tmp_path)
    assert done.returncode == 1
    assert "run `tokenbridge cert` first" in done.stdout
