"""`tokenbridge trust` and the running service's later looks, on the browser folders of a fresh HOME."""

import os
import time

import pytest

from conftest import run
from test_cert_commands import tokenbridge, trusted_count


def profile_ini(*profiles):
    """A profiles.ini listing (name, path, is_relative) as Firefox writes it."""
    sections = [f"[Profile{i}]\nName={name}\nIsRelative={int(relative)}\nPath={path}\n"
                for i, (name, path, relative) in enumerate(profiles)]
    return "\n".join(sections) + "\n[General]\nStartWithLastProfile=1\nVersion=2\n"


@pytest.fixture
def home(tmp_path):
    """A HOME whose Firefox uses the XDG place: one profile it started, one never started, one whose
    folder is a symbolic link, one of another account and one inside another account's folder; and
    an older ~/.mozilla profile."""
    home = tmp_path / "home"
    xdg = home / ".config" / "mozilla" / "firefox"
    (xdg / "a.default-esr").mkdir(parents=True)
    run(["certutil", "-N", "-d", f"sql:{xdg / 'a.default-esr'}", "--empty-password"])
    (xdg / "b.never-started").mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (xdg / "c.linked").symlink_to(elsewhere)
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    os.chown(foreign, 65534, 65534)
    # Our own folder in another account's, which could swap it for a link once it was checked.
    (tmp_path / "shared" / "ours").mkdir(parents=True)
    os.chown(tmp_path / "shared", 65534, 65534)
    (xdg / "profiles.ini").write_text(profile_ini(("default-esr", "a.default-esr", True),
                                                  ("fresh", "b.never-started", True),
                                                  ("linked", "c.linked", True),
                                                  ("planted", str(foreign), False),
                                                  ("shared", str(tmp_path / "shared" / "ours"), False)))
    old = home / ".mozilla" / "firefox"
    (old / "d.default").mkdir(parents=True)
    (old / "profiles.ini").write_text(profile_ini(("default", "d.default", True)))
    assert tokenbridge(home, "cert").returncode == 0
    return home


def test_trust_reaches_every_listed_profile_and_leaves_planted_folders_alone(home, tmp_path):
    xdg = home / ".config" / "mozilla" / "firefox"
    trusted = [home / ".pki" / "nssdb", xdg / "a.default-esr", xdg / "b.never-started", home / ".mozilla" / "firefox" / "d.default"]
    done = tokenbridge(home, "trust")
    assert done.returncode == 0, done.stdout
    assert [trusted_count(db) for db in trusted] == [1, 1, 1, 1]
    assert "Firefox profile fresh" in done.stdout and "database created, added" in done.stdout
    assert f"{xdg / 'c.linked'} is a symbolic link" in done.stdout
    assert f"{tmp_path / 'foreign'} belongs to another account" in done.stdout
    assert f"{tmp_path / 'shared'} belongs to another account" in done.stdout
    for planted in ("elsewhere", "foreign", "shared/ours"):
        assert not (tmp_path / planted / "cert9.db").exists(), planted
    assert done.stdout.rstrip().endswith("Restart the browser for it to take effect.")

    again = tokenbridge(home, "trust")
    assert again.returncode == 0 and again.stdout.count("already trusted") == 4
    assert "Restart" not in again.stdout and [trusted_count(db) for db in trusted] == [1, 1, 1, 1]

    removed = tokenbridge(home, "trust", "--remove")
    assert removed.returncode == 0 and removed.stdout.count(": removed") == 4
    assert "Removed \"tokenbridge local CA\" from 4 databases" in removed.stdout
    assert [trusted_count(db) for db in trusted] == [0, 0, 0, 0]
    nothing = tokenbridge(home, "trust", "--remove")
    assert nothing.returncode == 0 and "nothing was removed" in nothing.stdout


@pytest.mark.parametrize("text", [
    "Path=x\n",                                               # a key outside any section
    "[Profile0]\nName=x\nIsRelative=1\nPath=../../victim\n",  # a relative path that leaves the folder
    "[Profile0]\nIsRelative=1\nPath=x\nthis line is nothing\n",
])
def test_a_malformed_profiles_ini_gives_no_profile(home, text):
    xdg = home / ".config" / "mozilla" / "firefox"
    (xdg / "profiles.ini").write_text(text)
    done = tokenbridge(home, "trust")
    assert done.returncode == 0 and f"{xdg / 'profiles.ini'}" in done.stdout
    assert trusted_count(xdg / "a.default-esr") == 0


def wait_for(condition, service, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"the service did not trust the new profile in time:\n{service.output()}"
        time.sleep(0.1)


def test_the_running_service_trusts_profiles_made_after_trust_and_stops_after_remove(home, start_tokenbridge):
    xdg = home / ".config" / "mozilla" / "firefox"
    ini = xdg / "profiles.ini"
    assert tokenbridge(home, "trust").returncode == 0
    data = home / ".local" / "share" / "tokenbridge"
    service = start_tokenbridge(env={"HOME": str(home), "TOKENBRIDGE_DATA_DIR": "", "XDG_DATA_HOME": "",
                                     "XDG_CONFIG_HOME": "", "TOKENBRIDGE_TRUST_CHECK_MS": "200",
                                     "TOKENBRIDGE_CERT": str(data / "localhost.crt"),
                                     "TOKENBRIDGE_KEY": str(data / "localhost.key")})
    (xdg / "e.later").mkdir()
    ini.write_text(ini.read_text() + "\n" + profile_ini(("later", "e.later", True)).replace("Profile0", "Profile9"))
    wait_for(lambda: (xdg / "e.later" / "cert9.db").exists() and trusted_count(xdg / "e.later") == 1, service)
    assert "the local CA is now trusted in " + str(xdg / "e.later") in service.output()

    assert tokenbridge(home, "trust", "--remove").returncode == 0
    (xdg / "f.after-remove").mkdir()
    ini.write_text(ini.read_text() + "\n" + profile_ini(("after", "f.after-remove", True)).replace("Profile0", "Profile8"))
    time.sleep(1)  # five looks of the service
    assert not (xdg / "f.after-remove" / "cert9.db").exists()
    assert trusted_count(xdg / "a.default-esr") == 0
