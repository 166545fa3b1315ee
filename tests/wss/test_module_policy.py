"""Wire tests of where modules may come from: attacks through "loadPKCS11" and the certificate
commands' "path", and the one-module rule."""

import json
import os
import shutil
import tempfile
import time
from pathlib import Path

import pytest

from conftest import SOFTHSM_MODULE, build_dir, built_file

NOT_ALLOWED = {"result": -1, "error": "module path not allowed!"}


def load(service, path):
    return service.request({"method": "loadPKCS11", "params": {"path": str(path)}})


@pytest.fixture
def places():
    """A root-owned tree (parents as safe as /usr/lib when run as root) holding the marker library
    in a safe directory and in a "Downloads" directory anyone may write to, as a browser's is."""
    root = Path(tempfile.mkdtemp(prefix="module-places-", dir=build_dir()))
    os.chmod(root, 0o755)
    marker_library = built_file("tests/wss/marker_module/libtb_marker_module.so")
    safe, downloads = root / "vendor", root / "Downloads"
    for directory in (safe, downloads):
        directory.mkdir()
        shutil.copy(marker_library, directory / "libpage.so")
    os.chmod(downloads, 0o777)
    yield safe / "libpage.so", downloads / "libpage.so"
    shutil.rmtree(root)


def started_with_marker(start_tokenbridge, tmp_path):
    marker = tmp_path / "constructor-ran"
    return start_tokenbridge(env={"TB_MARKER_FILE": str(marker)}), marker


def test_a_library_saved_where_anyone_writes_is_never_loaded(start_tokenbridge, places, tmp_path):
    safe, downloaded = places
    service, marker = started_with_marker(start_tokenbridge, tmp_path)
    through_cwd = "/proc/self/cwd/" + os.path.relpath(downloaded, tmp_path)
    user_owned = downloaded.parent / "libuser.so"
    shutil.copy(downloaded, user_owned)
    os.chown(user_owned, 1000, 1000)
    for path in (downloaded, through_cwd, user_owned, downloaded.parent / "../Downloads/libpage.so"):
        assert load(service, path) == NOT_ALLOWED, path
        for command in ("ZEL_GetCertList", "ZEL_Sign"):
            reply = service.request({"method": command, "params": {"path": str(path), "password": "1"}})
            assert reply["result"] == -1, (command, path)
        assert not marker.exists(), path
    # The same library from a safe directory does run its constructor: the marker is a real witness.
    assert load(service, safe) == NOT_ALLOWED  # no C_GetFunctionList, so not a module
    assert marker.exists()


def test_special_files_are_refused_at_once(start_tokenbridge):
    # Standard input of the service is a pipe nobody writes to: opening it would block the service.
    service = start_tokenbridge(module="/nonexistent/libnone.so")
    started = time.monotonic()
    for path in ("/proc/self/fd/0", "/dev/stdin", "/dev/zero", "/proc/self/exe", "/sys/kernel/notes"):
        assert load(service, path) == NOT_ALLOWED, path
    assert time.monotonic() - started < 20
    assert load(service, SOFTHSM_MODULE) == {"result": 0}


def test_missing_and_existing_files_get_the_same_answer(start_tokenbridge, tmp_path):
    service = start_tokenbridge(module="/nonexistent/libnone.so")
    replies = {path: load(service, path) for path in
               ("/etc/passwd", "/etc/no-such-file", "/root", str(tmp_path), str(tmp_path / "nothing"))}
    assert all(reply == NOT_ALLOWED for reply in replies.values()), replies


def test_module_dirs_narrow_what_loads(start_tokenbridge):
    service = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_MODULE_DIRS": "/opt"})
    assert load(service, SOFTHSM_MODULE) == NOT_ALLOWED
    assert "module path not allowed!" in service.output()


def test_a_second_module_is_refused_naming_the_loaded_one(tokenbridge, fault_module):
    loaded = os.path.realpath(SOFTHSM_MODULE)
    assert load(tokenbridge, SOFTHSM_MODULE) == {"result": 0}
    # The same module by another name is the same module.
    assert load(tokenbridge, loaded) == {"result": 0}
    refused = {"result": -1, "error": f"another PKCS#11 module is loaded: {loaded}!"}
    for path in (fault_module, "/no/such/module.so"):
        assert load(tokenbridge, path) == refused, path
    assert tokenbridge.request({"method": "C_GetInfo"})["result"] == 0
