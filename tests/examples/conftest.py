"""The examples run against the same service and token fixtures as the wire tests."""
import importlib.util
from pathlib import Path

_spec = importlib.util.spec_from_file_location("wss_fixtures", Path(__file__).resolve().parents[1] / "wss" / "conftest.py")
wss_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wss_fixtures)

softhsm = wss_fixtures.softhsm
tls_files = wss_fixtures.tls_files
start_tokenbridge = wss_fixtures.start_tokenbridge
