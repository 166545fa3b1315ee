"""examples/list_certs.py, run as a user would: from another directory, trusting only the local
CA that `tokenbridge cert` put in the data directory."""
import os
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("TB_SOURCE_DIR") or Path(__file__).resolve().parents[2])
EXAMPLE = SOURCE_DIR / "examples" / "list_certs.py"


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


def test_without_a_pin_the_desktop_prompt_asks_for_it(service, scripted_prompt, data_dir, tmp_path):
    scripted_prompt.answers(["pin 123456"])
    done = list_certs([], data_dir, service.port, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "signer CN=Name, O=Org, C=CN\n")
    assert len(scripted_prompt.shown("GETPIN")) == 1


def test_says_how_to_make_the_local_ca_when_it_is_missing(service, tmp_path):
    done = list_certs(["123456"], tmp_path / "empty", service.port, cwd=tmp_path)
    assert done.returncode == 1
    assert "run `tokenbridge cert` first" in done.stdout
