"""The Debian package and the systemd user units: ./scripts/package builds the package from the build
tree under test, which is then listed, installed into a scratch root, run and checked by lintian."""

import os
import re
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("TB_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BUILD_DIR = Path(os.environ.get("TB_BUILD_DIR") or SOURCE_DIR / "build")

EXPECTED_FILES = {
    # path in the package: mode
    "./usr/bin/tokenbridge": "-rwxr-xr-x",
    "./usr/lib/systemd/user/tokenbridge.service": "-rw-r--r--",
    "./usr/lib/systemd/user/tokenbridge.socket": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/README.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/docs/architecture.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/docs/client-library.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/docs/command-line.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/docs/development.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/docs/protocol.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/docs/security.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/docs/settings.md": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/changelog.gz": "-rw-r--r--",
    "./usr/share/doc/tokenbridge/copyright": "-rw-r--r--",
    "./usr/share/man/man1/tokenbridge.1.gz": "-rw-r--r--",
}


def run(args, **kwargs):
    done = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)
    assert done.returncode == 0, f"{' '.join(map(str, args))} failed ({done.returncode}):\n{done.stdout}"
    return done.stdout


def version():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(tokenbridge VERSION ([0-9.]+)", cmake).group(1)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    env = dict(os.environ, TB_PACKAGE_BUILD_DIR=str(BUILD_DIR), TB_PACKAGE_OUT=str(out))
    printed = run([SOURCE_DIR / "scripts/package"], env=env, cwd=SOURCE_DIR).strip().splitlines()[-1]
    return Path(printed)


@pytest.fixture(scope="module")
def installed(package, tmp_path_factory):
    """A scratch root with its own dpkg database, the package installed into it."""
    root = tmp_path_factory.mktemp("root")
    (root / "var/lib/dpkg/info").mkdir(parents=True)
    (root / "var/lib/dpkg/updates").mkdir()
    (root / "var/lib/dpkg/status").touch()
    # The scratch root has none of the libraries the package depends on: the host's serve.
    run(["dpkg", f"--root={root}", "--force-depends", "--log=/dev/null", "-i", package])
    return root


def test_the_package_is_named_after_the_version_and_the_architecture(package):
    arch = run(["dpkg", "--print-architecture"]).strip()
    assert package.name == f"tokenbridge_{version()}_{arch}.deb"


def test_the_package_holds_the_binary_the_units_and_the_documentation(package):
    listed = {}
    for line in run(["dpkg-deb", "-c", package]).splitlines():
        mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            listed[path] = mode
    assert listed == EXPECTED_FILES


def test_the_control_fields(package):
    fields = {name: run(["dpkg-deb", "-f", package, name]).strip() for name in
              ["Package", "Version", "Depends", "Recommends", "Suggests"]}
    assert fields["Package"] == "tokenbridge"
    assert fields["Version"] == version()
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    assert "libc6" in depends and "libssl3" in depends, fields["Depends"]
    assert fields["Suggests"] == "softhsm2"
    # certutil, which "tokenbridge trust" runs; the service itself runs without it.
    assert fields["Recommends"] == "libnss3-tools"


def test_the_installed_binary_answers_version(installed):
    assert run([installed / "usr/bin/tokenbridge", "--version"]) == f"tokenbridge {version()}\n"


def test_the_manual_page_has_its_sections_and_fits_80_columns(installed):
    page = installed / "usr/share/man/man1/tokenbridge.1.gz"
    done = subprocess.run(f"man -l {page} | col -bx", shell=True, env=dict(os.environ, MANWIDTH="80"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    lines = done.stdout.splitlines()
    assert [line for line in lines if len(line) > 80] == []
    sections = [line for line in lines if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    assert sections == ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "SETTINGS", "FILES", "EXIT STATUS",
                        "EXAMPLES", "SEE ALSO"]
    text = done.stdout
    # The routines and the settings come from the binary itself.
    binary = installed / "usr/bin/tokenbridge"
    routines = re.findall(r"^  (\S+) ", run([binary, "token", "--help"]).split("routines:")[1], re.MULTILINE)
    assert len(routines) >= 7
    settings = re.findall(r"^  (TOKENBRIDGE_\w+) ", run([binary, "--help"]), re.MULTILINE)
    assert len(settings) >= 20
    for name in routines + settings:
        assert re.search(rf"^ {{7,}}{name}$", text, re.MULTILINE), name
    for status in ["0", "1", "2"]:
        assert re.search(rf"^ +{status} +[A-Z]", text, re.MULTILINE), status


def test_the_installed_units_pass_systemd_analyze_verify(installed, tmp_path):
    # The service names /usr/bin/tokenbridge, which is in the scratch root rather than on this machine.
    units = tmp_path / "units"
    units.mkdir()
    for name in ["tokenbridge.socket", "tokenbridge.service"]:
        text = (installed / "usr/lib/systemd/user" / name).read_text()
        (units / name).write_text(text.replace("=/usr/bin/tokenbridge", f"={installed}/usr/bin/tokenbridge"))
    assert f"ExecStart={installed}/usr/bin/tokenbridge serve" in (units / "tokenbridge.service").read_text()
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    # Warnings (an unknown key, say) leave the status 0: nothing may be printed.
    assert run(["systemd-analyze", "verify", "--user", units / "tokenbridge.socket", units / "tokenbridge.service"],
               env=env) == ""


def test_the_service_stays_out_of_a_user_namespace():
    # In a user unit each of these puts the service in a user namespace of its own, where root-owned
    # module files show as owned by nobody and every module is refused.
    unit = (SOURCE_DIR / "packaging" / "tokenbridge.service").read_text()
    options = {line.split("=", 1)[0] for line in unit.splitlines() if "=" in line and not line.startswith("#")}
    needs_namespace = {"PrivateUsers", "PrivateTmp", "PrivateDevices", "ProtectSystem", "ProtectHome",
                       "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups",
                       "ProtectHostname", "ProtectClock", "ReadOnlyPaths", "InaccessiblePaths", "TemporaryFileSystem"}
    assert options & needs_namespace == set()
    assert "NoNewPrivileges" in options


def test_lintian_finds_no_error(package):
    done = subprocess.run(["lintian", "--fail-on", "error", package], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0, done.stdout
    assert not [line for line in done.stdout.splitlines() if line.startswith("E:")], done.stdout
