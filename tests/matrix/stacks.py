"""The module stacks of the matrix, each set up in a temporary folder of its own and torn down
with every process it started. Everything listens on 127.0.0.1 or on unix sockets in that folder
(pcscd and its vpcd reader run in private mount and network namespaces).

A Stack says what the table of cases needs: the module a page loads, the environment and user the
service and the reference reader run with, the PIN (None: the token has no login), the keys to
sign with and the certificates the token holds (serial in hex -> DER), and for a
stack with a real reader how to pull the card out and put it back."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

MULTIARCH = Path("/usr/lib/x86_64-linux-gnu")
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
PROXY = str(MULTIARCH / "p11-kit-proxy.so")
TRUST = str(MULTIARCH / "pkcs11/p11-kit-trust.so")
OPENSC = str(MULTIARCH / "opensc-pkcs11.so")
TPM2 = str(MULTIARCH / "pkcs11/libtpm2_pkcs11.so")
NOBODY = 65534
READY_TIMEOUT = 30  # seconds; the machine may be busy


def run(args, env=None):
    done = subprocess.run([str(arg) for arg in args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} failed ({done.returncode}):\n{done.stdout}")
    return done.stdout


def need(*paths):
    """Skips the stack, saying so, when a file its packages bring is missing."""
    for path in paths:
        if not Path(path).exists():
            pytest.skip(f"{path} is missing: install the stack's packages with scripts/install-deps")


def wait_for(ready, what, process=None):
    deadline = time.monotonic() + READY_TIMEOUT
    while not ready():
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what}: the process ended with {process.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} within {READY_TIMEOUT} s")
        time.sleep(0.1)


def cert_serial(der):
    """The serial number as the service writes it: hexadecimal, two digits per byte."""
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                          stdout=subprocess.PIPE, check=True).stdout
    digits = text.decode().strip().split("=", 1)[1]
    return digits if len(digits) % 2 == 0 else "0" + digits


@dataclass
class Stack:
    name: str
    module: str
    dir: Path
    env: dict
    pin: str = None
    wrong_pin: str = "00000000"
    keys: dict = field(default_factory=dict)  # CKA_ID in hex -> serial of its certificate; the first is RSA
    certs: dict = field(default_factory=dict)
    user: int = None
    remove_card: object = None
    insert_card: object = None
    processes: list = field(default_factory=list)

    def command(self, args):
        """args as the stack's user runs them."""
        if self.user is None:
            return [str(arg) for arg in args]
        return ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--clear-groups"] + [str(a) for a in args]

    @property
    def module_dirs(self):
        return str(Path(os.path.realpath(self.module)).parent)

    def start(self, args, log, env=None):
        with open(self.dir / log, "ab") as out:
            process = subprocess.Popen([str(arg) for arg in args], env=env or self.env, stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    def stop(self):
        for process in reversed(self.processes):
            stop_process(process)
        shutil.rmtree(self.dir, ignore_errors=True)


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def new_dir(name):
    directory = Path(tempfile.mkdtemp(prefix=f"tb-matrix-{name}-"))
    directory.chmod(0o755)
    return directory


def softhsm_token(directory):
    script = Path(__file__).resolve().parents[2] / "scripts" / "softhsm-token"
    run([script, directory, "--label", "matrix-softhsm", "--pin", "123456", "--so-pin", "12345678",
         "--object-label", "signer", "--serial", "0FEDCBA987654321", "--id", "a1b2c3d4"])
    der = (directory / "signer.der").read_bytes()
    return {cert_serial(der): der}


def softhsm_stack():
    need(SOFTHSM)
    directory = new_dir("softhsm")
    certs = softhsm_token(directory)
    env = dict(os.environ, SOFTHSM2_CONF=str(directory / "softhsm2.conf"))
    return Stack("softhsm", SOFTHSM, directory, env, pin="123456", keys={"a1b2c3d4": "0FEDCBA987654321"},
                 certs=certs)


def proxy_stack():
    """SoftHSM2 registered with p11-kit by a .module file of the user's own, reached through
    p11-kit's proxy module. p11-kit reads a user's module files only when it is not running as
    root, so the service runs as nobody with a home folder of its own, as a desktop user's would
    be; the user's files replace the system's files of the same name, which keeps the other
    registered modules (OpenSC, TPM 2.0) out of this stack."""
    need(SOFTHSM, PROXY)
    directory = new_dir("proxy")
    certs = softhsm_token(directory / "token")
    modules = directory / "home/.config/pkcs11/modules"
    modules.mkdir(parents=True)
    (modules / "softhsm2.module").write_text(f"module: {SOFTHSM}\n")
    for other in ("opensc-pkcs11", "tpm2_pkcs11"):
        (modules / f"{other}.module").write_text("disable-in: tokenbridge python3\n")
    run(["chown", "-R", f"{NOBODY}:{NOBODY}", directory])
    env = {key: value for key, value in os.environ.items() if key != "XDG_CONFIG_HOME"}
    env.update(HOME=str(directory / "home"), SOFTHSM2_CONF=str(directory / "token/softhsm2.conf"))
    return Stack("proxy", PROXY, directory, env, pin="123456", keys={"a1b2c3d4": "0FEDCBA987654321"},
                 certs=certs, user=NOBODY)


def trust_stack():
    need(TRUST)
    directory = new_dir("trust")
    return Stack("trust", TRUST, directory, dict(os.environ))


# The CAC card: three certificates with their RSA keys in an NSS database whose password is the PIN.
CAC_PIN = "77777777"
CAC_CERTS = ["cac-id", "cac-sign", "cac-encrypt"]
VPCD_PORT = 35963  # vpcd's own default; private to the stack's network namespace


def opensc_stack(build_dir):
    bridge = build_dir / "tests/matrix/vcard_bridge/vcard_bridge"
    need(OPENSC, "/usr/sbin/pcscd", "/usr/lib/pcsc/drivers/serial/libifdvpcd.so", bridge)
    directory = new_dir("opensc")
    stack = Stack("opensc", OPENSC, directory, {}, pin=CAC_PIN, wrong_pin="12345678", keys={"0002": "03EA"})
    try:
        stack.certs = cac_database(directory / "nssdb")
        for sub in ("run", "readers"):
            (directory / sub).mkdir()
        (directory / "readers/vpcd").write_text(
            f'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x{VPCD_PORT:X}\n'
            f"LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID 0x{VPCD_PORT:X}\n")
        # OpenSC tries every card driver in turn, several seconds on the emulated card; naming the
        # card's own keeps the stack quick.
        (directory / "opensc.conf").write_text("app default {\n  card_drivers = cac;\n}\n")
        stack.env = dict(os.environ, PCSCLITE_CSOCK_NAME=str(directory / "run/pcscd/pcscd.comm"),
                         OPENSC_CONF=str(directory / "opensc.conf"))
        pcscd = stack.start(["unshare", "--mount", "--net", "sh", "-c",
                             f'ip link set lo up && mount --bind "{directory}/run" /run && '
                             f'exec pcscd --foreground -c "{directory}/readers"'], "pcscd.log")
        wait_for(lambda: (directory / "run/pcscd/pcscd.comm").exists(), "pcscd did not start", pcscd)
        card = {}

        def insert_card():
            card["process"] = stack.start(
                ["nsenter", f"--net=/proc/{pcscd.pid}/ns/net", bridge, "127.0.0.1", VPCD_PORT,
                 f"sql:{directory}/nssdb", *CAC_CERTS], "bridge.log",
                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            wait_for(lambda: "card inserted" in (directory / "bridge.log").read_text(), "the card did not start",
                     card["process"])

        def remove_card():
            stop_process(card["process"])
            (directory / "bridge.log").write_text("")

        insert_card()
        stack.insert_card, stack.remove_card = insert_card, remove_card
        return stack
    except BaseException:
        stack.stop()
        raise


def cac_database(db):
    db.mkdir()
    password, noise = db.parent / "nss-password", db.parent / "noise"
    password.write_text(CAC_PIN + "\n")
    noise.write_bytes(os.urandom(64))
    run(["certutil", "-N", "-d", f"sql:{db}", "-f", password])
    certs = {}
    for number, nickname in enumerate(CAC_CERTS, start=1):
        run(["certutil", "-S", "-d", f"sql:{db}", "-f", password, "-z", noise, "-n", nickname, "-x",
             "-t", "CT,C,C", "-k", "rsa", "-g", "2048", "-m", str(0x3E8 + number), "-v", "12",
             "-s", f"CN=CAC Test {number},O=Org"])
        der = subprocess.run(["certutil", "-L", "-d", f"sql:{db}", "-n", nickname, "-r"], stdout=subprocess.PIPE,
                             check=True).stdout
        certs[cert_serial(der)] = der
    return certs


TPM_PIN = "246810"


def tpm_stack():
    need(TPM2, "/usr/bin/swtpm", "/usr/sbin/tpm2-abrmd", "/usr/bin/tpm2_ptool", "/usr/bin/dbus-daemon",
         MULTIARCH / "libtss2-tcti-tabrmd.so.0")
    directory = new_dir("tpm")
    stack = Stack("tpm", TPM2, directory, {}, pin=TPM_PIN, keys={"3031": "0A01", "3032": "0A02"})
    try:
        for sub in ("state", "store"):
            (directory / sub).mkdir()
        bus = directory / "bus"
        (directory / "bus.conf").write_text(BUS_CONFIG.format(bus=bus))
        stack.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus}",
                         TPM2TOOLS_TCTI="tabrmd:bus_type=session", TPM2_PKCS11_TCTI="tabrmd:bus_type=session",
                         TPM2_PKCS11_STORE=str(directory / "store"),
                         LSAN_OPTIONS=f"suppressions={Path(__file__).resolve().parent / 'tpm2_module.lsan'}",
                         # Whole stacks, so that the suppression sees the frame that names the leak.
                         ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0")
        dbus = stack.start(["dbus-daemon", "--nofork", f"--config-file={directory}/bus.conf"], "dbus.log")
        wait_for(bus.exists, "the private D-Bus did not start", dbus)
        # The TCTI finds the control channel on the port after the TPM's own.
        port = free_port_pair()
        swtpm = stack.start(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={directory}/state",
                             "--server", f"type=tcp,port={port},bindaddr=127.0.0.1", "--ctrl",
                             f"type=tcp,port={port + 1},bindaddr=127.0.0.1", "--flags", "not-need-init,startup-clear"],
                            "swtpm.log")
        wait_for(lambda: accepting(port + 1), "swtpm did not start", swtpm)
        abrmd = stack.start(["tpm2-abrmd", "--session", f"--tcti=swtpm:host=127.0.0.1,port={port}", "--allow-root",
                             "--flush-all"], "abrmd.log")
        wait_for(lambda: subprocess.run(["tpm2_getcap", "properties-fixed"], env=stack.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL).returncode == 0, "tpm2-abrmd did not start", abrmd)
        stack.certs = tpm_token(directory, stack.env)
        return stack
    except BaseException:
        stack.stop()
        raise


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def tpm_token(directory, env):
    """A token with an RSA and an EC key (CKA_ID "01" and "02" as text) and their certificates.
    The keys are made by OpenSSL and imported, which is much quicker than making them in the TPM."""
    store = directory / "store"
    # Wrong PINs in the tests must not lock the TPM out.
    run(["tpm2_dictionarylockout", "--setup-parameters", "--max-tries=1000", "--recovery-time=0",
         "--lockout-recovery-time=0", "--clear-lockout"], env)
    run(["tpm2_ptool", "init", f"--path={store}"], env)
    run(["tpm2_ptool", "addtoken", f"--path={store}", "--pid=1", "--label=matrix-tpm", "--sopin=87654321",
         f"--userpin={TPM_PIN}"], env)
    certs = {}
    for number, (kind, algorithm, options) in enumerate(
            [("rsa", "rsa", ["-pkeyopt", "rsa_keygen_bits:2048"]), ("ec", "ecc", ["-pkeyopt", "ec_paramgen_curve:P-256"])],
            start=1):
        key, cert = directory / f"{kind}.key", directory / f"{kind}.crt"
        run(["openssl", "genpkey", "-algorithm", kind.upper(), *options, "-out", key])
        run(["openssl", "req", "-x509", "-key", key, "-out", cert, "-subj", f"/CN=matrix-tpm-{kind}", "-days", "30",
             "-set_serial", f"0x0A0{number}"])
        run(["tpm2_ptool", "import", f"--path={store}", "--label=matrix-tpm", f"--userpin={TPM_PIN}",
             f"--privkey={key}", f"--algorithm={algorithm}", f"--key-label={kind}", f"--id=0{number}"], env)
        run(["tpm2_ptool", "addcert", f"--path={store}", "--label=matrix-tpm", f"--key-label={kind}", cert], env)
        der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], stdout=subprocess.PIPE,
                             check=True).stdout
        certs[cert_serial(der)] = der
    return certs


def free_port_pair():
    """A free port whose next port is free too."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with socket.socket() as after:
            try:
                after.bind(("127.0.0.1", port + 1))
                return port
            except OSError:
                continue
    raise RuntimeError("no two free ports in a row")


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False
