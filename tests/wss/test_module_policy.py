"""Wire tests of where modules may come from: attacks through "loadPKCS11" and the certificate
commands' "path", and the one-module rule."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import SOFTHSM_MODULE, build_dir, built_file

NOT_ALLOWED = {"result": -1, "error": "module path not allowed!"}


def load(service, path):
    return service.request({"method": "loadPKCS11", "params": {"path": str(path)}})


def root_owned_tree(prefix):
    """A directory under the build directory whose parents are as safe as /usr/lib when run as root."""
    root = Path(tempfile.mkdtemp(prefix=prefix, dir=build_dir()))
    os.chmod(root, 0o755)
    return root


def marker_library(listed=True):
    """The marker library; `listed`: the variant that exports C_GetFunctionList (which fails)."""
    name = "libtb_marker_module_listed.so" if listed else "libtb_marker_module.so"
    return built_file(f"tests/wss/marker_module/{name}")


@pytest.fixture
def places():
    """A root-owned tree holding the marker library in a safe module directory and in a "Downloads"
    directory anyone may write to, as a browser's is."""
    root = root_owned_tree("module-places-")
    safe, downloads = root / "vendor", root / "Downloads"
    for directory in (safe, downloads):
        directory.mkdir()
        shutil.copy(marker_library(), directory / "libpage.so")
    os.chmod(downloads, 0o777)
    yield safe / "libpage.so", downloads / "libpage.so"
    shutil.rmtree(root)


def started_with_marker(start_tokenbridge, tmp_path, env=None, wrapper=None):
    marker = tmp_path / "constructor-ran"
    return start_tokenbridge(env={"TB_MARKER_FILE": str(marker), **(env or {})}, wrapper=wrapper), marker


def loaded_files(marker):
    return marker.read_text().split() if marker.exists() else []


def test_a_library_saved_where_anyone_writes_is_never_loaded(start_tokenbridge, places, tmp_path):
    safe, downloaded = places
    service, marker = started_with_marker(start_tokenbridge, tmp_path,
                                          env={"TOKENBRIDGE_MODULE_DIRS": f"{safe.parent}:{downloaded.parent}"})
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
    # The same library from a safe module directory does run its constructor: the marker is a real witness.
    assert load(service, safe) == NOT_ALLOWED  # its C_GetFunctionList fails, so not a module
    assert loaded_files(marker) == [str(safe)]


def private_mounts(script):
    """A command prefix that runs `script` (sh) in a mount namespace of the service's own, then the service."""
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-ec", script + '\nexec "$@"', "sh"]


@pytest.fixture(scope="module")
def mounting():
    """Skips the test where this machine lets no private mount namespace be made."""
    probe = tempfile.mkdtemp(prefix="tb-mount-probe-")
    done = subprocess.run(private_mounts(f"mount -t tmpfs -o nosuid tmpfs {probe}") + ["true"],
                          capture_output=True, text=True)
    os.rmdir(probe)
    if done.returncode != 0:
        pytest.skip(f"cannot mount in a private mount namespace here: {done.stderr.strip()}")


def test_only_module_places_on_system_file_systems_with_a_function_list_get_loaded(
        start_tokenbridge, tmp_path, mounting):
    """Each library breaks one rule, and only the one that breaks none runs its constructor. The
    removable media are tmpfs mounts (nosuid, noexec) in the service's own mount namespace."""
    root = root_owned_tree("module-rules-")
    modules, outside = root / "modules", root / "outside"
    for directory in (modules, modules / "nosuid", modules / "noexec", outside, outside / "media"):
        directory.mkdir()
    shutil.copy(marker_library(listed=False), modules / "libnolist.so")
    for path in (modules / "libcontrol.so", outside / "libpage.so"):
        shutil.copy(marker_library(), path)
    script = "\n".join(
        f"mount -t tmpfs -o {options},mode=0755 tmpfs {point}\ncp {marker_library(listed)} {point / 'libmedia.so'}"
        for point, options, listed in ((modules / "nosuid", "nosuid", True), (modules / "noexec", "noexec", True),
                                       (outside / "media", "nosuid,noexec", False)))
    service, marker = started_with_marker(start_tokenbridge, tmp_path, env={"TOKENBRIDGE_MODULE_DIRS": str(modules)},
                                          wrapper=private_mounts(script))
    refused = {
        "outside the module places": outside / "libpage.so",
        "on a nosuid file system": modules / "nosuid/libmedia.so",
        "on a noexec file system": modules / "noexec/libmedia.so",
        "without C_GetFunctionList": modules / "libnolist.so",
        "all of these at once": outside / "media/libmedia.so",
    }
    for why, path in refused.items():
        assert load(service, path) == NOT_ALLOWED, why
        reply = service.request({"method": "ZEL_GetCertList", "params": {"path": str(path), "password": "1"}})
        assert reply["result"] == -1, why
        assert loaded_files(marker) == [], why
    assert load(service, modules / "libcontrol.so") == NOT_ALLOWED  # loads, then its function list fails
    assert loaded_files(marker) == [str(modules / "libcontrol.so")]
    shutil.rmtree(root)


def test_a_module_registered_with_p11_kit_loads_from_outside_the_module_folders(
        start_tokenbridge, tmp_path, mounting):
    """A vendor module in a folder of its own, registered with p11-kit by a .module file. p11-kit reads
    no user's files for root, so the service gets a private view of the packages' registry
    (/usr/share/p11-kit/modules) holding Debian's files and the new one."""
    root = root_owned_tree("module-registry-")
    (root / "vendor").mkdir()
    vendor = root / "vendor/libvendor-hsm.so"
    shutil.copy(os.path.realpath(SOFTHSM_MODULE), vendor)
    registry = root / "registry"
    shutil.copytree("/usr/share/p11-kit/modules", registry)
    (registry / "vendor-hsm.module").write_text(f"# a vendor's token\nmodule: {vendor}\n")
    unregistered = start_tokenbridge(module="/nonexistent/libnone.so")
    assert load(unregistered, vendor) == NOT_ALLOWED
    assert {"name": "vendor-hsm", "path": str(vendor)} not in unregistered.request({"method": "listModules"})["modules"]

    view = private_mounts(f"mount --bind {registry} /usr/share/p11-kit/modules")
    # p11-kit's own tool, given the same view, finds the same registration.
    if shutil.which("p11-kit"):
        listing = subprocess.run(view + ["p11-kit", "list-modules"], capture_output=True, text=True,
                                 env=dict(os.environ, SOFTHSM2_CONF=str(tmp_path / "none.conf")))
        assert "vendor-hsm:" in listing.stdout, listing.stdout + listing.stderr
    service = start_tokenbridge(module="/nonexistent/libnone.so", wrapper=view)
    modules = service.request({"method": "listModules"})
    assert modules["result"] == 0
    assert {"name": "vendor-hsm", "path": str(vendor)} in modules["modules"]
    assert load(service, vendor) == {"result": 0}
    assert service.request({"method": "C_GetInfo"})["result"] == 0
    shutil.rmtree(root)


def test_a_system_library_that_is_no_module_is_refused_before_it_loads(start_tokenbridge):
    # libasan's constructor ends a process it was not linked into: loading it would stop the service.
    service = start_tokenbridge(module="/nonexistent/libnone.so",
                                env={"TOKENBRIDGE_MODULE_DIRS": "/usr/lib/x86_64-linux-gnu"})
    for library in ("libasan.so.8", "libubsan.so.1", "libssl.so.3"):
        path = Path("/usr/lib/x86_64-linux-gnu") / library
        if path.exists():
            assert load(service, path) == NOT_ALLOWED, library
    assert service.request({"method": "C_GetInfo"}) == {"result": -1, "error": "please call loadPKCS11 first!"}
    assert service.process.poll() is None


def test_list_modules_names_what_may_load_without_loading_it(start_tokenbridge, fault_module, fault_module_nolist,
                                                              tmp_path):
    root = root_owned_tree("module-list-")
    (root / "vendor").mkdir()
    shutil.copy(fault_module, root / "vendor/libvendor.so")
    shutil.copy(fault_module_nolist, root / "vendor/libnolist.so")
    shutil.copy(marker_library(), root / "vendor/libmarker.so")
    service, marker = started_with_marker(start_tokenbridge, tmp_path, env={"TOKENBRIDGE_MODULE_DIRS": str(root)})
    reply = service.request({"method": "listModules"})
    assert reply["result"] == 0
    modules = reply["modules"]
    assert modules[0] == {"name": "softhsm2", "path": SOFTHSM_MODULE}  # the start-up module, by its registered name
    assert {"name": "libvendor.so", "path": str(root / "vendor/libvendor.so")} in modules
    assert {"name": "libmarker.so", "path": str(root / "vendor/libmarker.so")} in modules
    assert not any("libnolist" in module["path"] for module in modules)
    real_paths = [os.path.realpath(module["path"]) for module in modules]
    assert len(real_paths) == len(set(real_paths))  # SoftHSM2 is registered and the start-up module: once
    assert not marker.exists()  # listing loads nothing
    assert service.request({"method": "getServiceInfo"})["loadedModule"] == ""
    shutil.rmtree(root)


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


def test_module_dirs_say_where_unregistered_modules_load_from(start_tokenbridge, fault_module):
    root = root_owned_tree("module-dirs-")
    (root / "vendor").mkdir()
    vendor = root / "vendor/libvendor.so"
    shutil.copy(fault_module, vendor)
    elsewhere = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_MODULE_DIRS": "/opt"})
    assert load(elsewhere, vendor) == NOT_ALLOWED
    assert "module path not allowed!" in elsewhere.output()
    here = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_MODULE_DIRS": f"/opt:{root}"})
    assert load(here, vendor) == {"result": 0}
    shutil.rmtree(root)


def test_a_second_module_is_refused_naming_the_loaded_one(tokenbridge, fault_module):
    loaded = os.path.realpath(SOFTHSM_MODULE)
    assert load(tokenbridge, SOFTHSM_MODULE) == {"result": 0}
    # The same module by another name is the same module.
    assert load(tokenbridge, loaded) == {"result": 0}
    refused = {"result": -1, "error": f"another PKCS#11 module is loaded: {loaded}!"}
    for path in (fault_module, "/no/such/module.so"):
        assert load(tokenbridge, path) == refused, path
    assert tokenbridge.request({"method": "C_GetInfo"})["result"] == 0
