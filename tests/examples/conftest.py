"""The examples run against the same service and token fixtures as the wire tests."""
import importlib.util
import os
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location("wss_fixtures", Path(__file__).resolve().parents[1] / "wss" / "conftest.py")
wss_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wss_fixtures)

softhsm = wss_fixtures.softhsm
tls_files = wss_fixtures.tls_files
start_tokenbridge = wss_fixtures.start_tokenbridge
scripted_prompt = wss_fixtures.scripted_prompt


@pytest.fixture
def data_dir(tmp_path):
    data = tmp_path / "data"
    wss_fixtures.run([wss_fixtures.built_file("tokenbridge"), "cert"],
                     env=dict(os.environ, TOKENBRIDGE_DATA_DIR=str(data)))
    return data


@pytest.fixture
def service(start_tokenbridge, data_dir, scripted_prompt):
    """The service on the data directory's certificate, asking for PINs through the scripted prompt."""
    return start_tokenbridge(env={"TOKENBRIDGE_CERT": str(data_dir / "localhost.crt"),
                                  "TOKENBRIDGE_KEY": str(data_dir / "localhost.key"),
                                  "TOKENBRIDGE_PROMPT": scripted_prompt.program})
