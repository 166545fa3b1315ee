"""Real PKCS#11 module stacks, none of them written for this project, each driven through the
service over the wire with one table of cases. What is the module's own behaviour (its mechanisms
and their limits, its answer to a wrong PIN, the OAEP hashes it takes, how many objects it holds)
comes from the reference reader, which asks the module directly; the service must pass it on
unchanged. A stack whose packages are missing is skipped with a line naming what is missing."""

import asyncio
import base64
import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import stacks

HERE = Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("wss_conftest", HERE.parent / "wss/conftest.py")
wss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wss)

ALL_ONES = (1 << 64) - 1
CKF_SERIAL_SESSION = 4
CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_ID = 0, 3, 0x11, 0x102
CKO_CERTIFICATE, CKO_PRIVATE_KEY = 1, 3
CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_SHA256_RSA_PKCS = 1, 9, 0x40
CKM_ECDSA, CKM_ECDSA_SHA256 = 0x1041, 0x1044
OAEP_HASHES = {"sha1": (0x220, 1), "sha256": (0x250, 2)}
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")
QUIET = 1.5  # seconds without a message that show a stable stack sends no slot event
EVENT_TIMEOUT = 20
READY_TIMEOUT = 30  # seconds a stack may take to show a token to its reference reader
TEXT = "matrix: text to sign"

STACKS = {
    "softhsm": lambda: stacks.softhsm_stack(),
    "proxy": lambda: stacks.proxy_stack(),
    "trust": lambda: stacks.trust_stack(),
    "opensc": lambda: stacks.opensc_stack(wss.build_dir()),
    "tpm": lambda: stacks.tpm_stack(),
}


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text)


def ulong_bytes(value):
    return value.to_bytes(8, "little")


def wire_number(value):
    """A CK_ULONG as the service writes it: all ones stays -1."""
    return -1 if value == ALL_ONES else value


class Page:
    """One connection to the service, as one page holds it."""

    def __init__(self, service):
        self.connection = service.connect()

    def call(self, method, **params):
        return self.connection.request({"method": method, "params": params})

    def ok(self, method, **params):
        reply = self.call(method, **params)
        assert reply["result"] == 0, f"{method} {params}: {reply}"
        return reply

    def find(self, session, template):
        """Every handle the template finds, page by page."""
        self.ok("C_FindObjectsInit", hSession=session, pTemplate=template)
        found, pages = [], 0
        while True:
            handles = self.ok("C_FindObjects", hSession=session)["phObject"]
            pages += 1
            if not handles:
                break
            found += handles
        self.ok("C_FindObjectsFinal", hSession=session)
        return found, pages

    def attribute(self, session, handle, kind):
        return unb64(self.ok("C_GetAttributeValue", hSession=session, hObject=handle, type=kind)["pTemplate"]["pValue"])


def template(*pairs):
    return [{"type": kind, "pValue": b64(value)} for kind, value in pairs]


def ref_template(*pairs):
    return [[kind, value.hex()] for kind, value in pairs]


CERTIFICATES = ((CKA_CLASS, ulong_bytes(CKO_CERTIFICATE)),)


def reference(stack, queries):
    """The reference reader's answers, asked as the stack's user with the stack's environment."""
    done = subprocess.run(stack.command([sys.executable, HERE / "reference.py", stack.module, json.dumps(queries)]),
                          env=stack.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    assert done.returncode == 0, f"reference reader on {stack.name}: {done.stderr}"
    return json.loads(done.stdout)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *map(str, args)], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True).stdout


def public_key_pem(der, directory):
    path = directory / f"key-{hashlib.sha1(der).hexdigest()}.pem"
    path.write_bytes(openssl("x509", "-inform", "DER", "-noout", "-pubkey", data=der))
    return path


def is_ec(der):
    return b"id-ecPublicKey" in openssl("x509", "-inform", "DER", "-noout", "-text", data=der)


def der_ecdsa(raw):
    """A raw r||s ECDSA signature as the DER structure OpenSSL verifies."""
    def integer(value):
        value = value.lstrip(b"\0") or b"\0"
        value = b"\0" + value if value[0] & 0x80 else value
        return bytes([2, len(value)]) + value
    half = len(raw) // 2
    body = integer(raw[:half]) + integer(raw[half:])
    return bytes([0x30, len(body)]) + body


def verifies(der, signature, data, directory):
    """OpenSSL's verdict on a SHA-256 signature of data by the certificate's key."""
    if is_ec(der):
        signature = der_ecdsa(signature)
    (directory / "signature").write_bytes(signature)
    (directory / "data").write_bytes(data)
    done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_key_pem(der, directory), "-signature",
                           directory / "signature", directory / "data"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    return done.returncode == 0


class Context:
    """A stack with its reference answers, the service and the page the cases share."""

    def __init__(self, stack, service, facts, answers):
        self.stack, self.service, self.facts, self.answers = stack, service, facts, answers
        self.page = Page(service)
        # The token under test: the slot holding the most objects.
        self.slot = int(max(answers["counts"], key=answers["counts"].get))
        self.session = None
        self.certificates = []
        self.listed_serial = None

    def mechanisms(self):
        return {int(kind) for kind in self.facts["mechanisms"][str(self.slot)]}

    def need_pin(self):
        if self.stack.pin is None:
            pytest.skip(f"{self.stack.name}: the token has no login")

    def key_and_cert(self, key_id):
        found, _ = self.page.find(self.session, template((CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)),
                                                         (CKA_ID, bytes.fromhex(key_id))))
        certs, _ = self.page.find(self.session, template(*CERTIFICATES, (CKA_ID, bytes.fromhex(key_id))))
        assert len(found) == 1 and len(certs) == 1, f"key {key_id}: keys {found}, certificates {certs}"
        return found[0], self.page.attribute(self.session, certs[0], CKA_VALUE)


# --- the cases, in the order a page would go ---

def case_load(ctx):
    assert ctx.page.call("loadPKCS11", path=ctx.stack.module) == {"result": 0}


def case_info(ctx):
    info = ctx.page.ok("C_GetInfo")["pInfo"]
    expected = ctx.facts["info"]
    assert {key: info[key] for key in ("cryptokiVersion", "flags", "libraryVersion")} == \
        {key: expected[key] for key in ("cryptokiVersion", "flags", "libraryVersion")}


def case_slots(ctx):
    assert ctx.page.ok("C_GetSlotList", tokenPresent=1)["pSlotList"] == ctx.facts["slots"]


# Fields that change between two readers of one token (sessions, memory, clock).
MOVING = {"ulSessionCount", "ulRwSessionCount", "ulFreePublicMemory", "ulFreePrivateMemory", "utcTime"}


def case_token_info(ctx):
    for slot in ctx.facts["slots"]:
        info = ctx.page.ok("C_GetTokenInfo", slotID=slot)["pInfo"]
        for name, value in ctx.facts["tokens"][str(slot)].items():
            if name in MOVING:
                continue
            got = info[name].rstrip(" ") if isinstance(value, str) else info[name]
            assert got == (wire_number(value) if isinstance(value, int) else value), f"slot {slot} {name}"


def case_mechanisms(ctx):
    expected = ctx.facts["mechanisms"][str(ctx.slot)]
    assert ctx.page.ok("C_GetMechanismList", slotID=ctx.slot)["pMechanismList"] == [int(kind) for kind in expected]
    for kind, info in expected.items():
        got = ctx.page.ok("C_GetMechanismInfo", slotID=ctx.slot, type=int(kind))["pInfo"]
        assert got == {name: wire_number(value) for name, value in info.items()}, f"mechanism {kind}"


def case_sessions(ctx):
    # Without flags: read-write where the token allows it, else read-only.
    ctx.session = ctx.page.ok("C_OpenSession", slotID=ctx.slot)["phSession"]
    info = ctx.page.ok("C_GetSessionInfo", hSession=ctx.session)["pInfo"]
    assert info["slotID"] == ctx.slot and info["flags"] & CKF_SERIAL_SESSION
    read_only = ctx.page.ok("C_OpenSession", slotID=ctx.slot, flags=CKF_SERIAL_SESSION)["phSession"]
    flags = ctx.page.ok("C_GetSessionInfo", hSession=read_only)["pInfo"]["flags"]
    ctx.page.ok("C_CloseSession", hSession=read_only)
    assert flags == CKF_SERIAL_SESSION


def case_find(ctx):
    everything, pages = ctx.page.find(ctx.session, [])
    assert len(everything) == len(set(everything)) == ctx.answers["counts"][str(ctx.slot)]
    assert pages == 2 + len(everything) // 1024  # the pages of up to 1,024 handles, then an empty one
    certificates, _ = ctx.page.find(ctx.session, template(*CERTIFICATES)[0])
    assert len(certificates) == ctx.answers["certificates"] > 0
    assert set(certificates) <= set(everything)
    for key_id in ctx.stack.keys:
        one, _ = ctx.page.find(ctx.session, template(*CERTIFICATES, (CKA_ID, bytes.fromhex(key_id))))
        assert len(one) == 1 and one[0] in certificates, f"certificate of key {key_id}"
    ctx.certificates = certificates


def case_attributes(ctx):
    for handle in ctx.certificates[:3]:
        assert ctx.page.attribute(ctx.session, handle, CKA_CLASS) == ulong_bytes(CKO_CERTIFICATE)
        reply = ctx.page.ok("C_GetAttributeValue", hSession=ctx.session, hObject=handle,
                            pTemplate=[{"type": CKA_CLASS}, {"type": CKA_LABEL}, {"type": CKA_VALUE}])
        values = reply["pTemplate"]
        assert [value["type"] for value in values] == [CKA_CLASS, CKA_LABEL, CKA_VALUE]
        assert all(value["ulValueLen"] == len(unb64(value["pValue"])) for value in values)
        assert unb64(values[0]["pValue"]) == ulong_bytes(CKO_CERTIFICATE)
        der = unb64(values[2]["pValue"])
        openssl("x509", "-inform", "DER", "-noout", data=der)  # a certificate
        if ctx.stack.certs:
            assert der in ctx.stack.certs.values()


def case_login(ctx):
    ctx.need_pin()
    wrong = ctx.page.call("C_Login", hSession=ctx.session, userType=1, pPin=ctx.stack.wrong_pin)
    assert wrong == {"result": ctx.answers["login"]["wrong"]} and wrong["result"] != 0
    assert ctx.page.call("C_Login", hSession=ctx.session, userType=1, pPin=ctx.stack.pin) == {"result": 0}


def sign_request(mechanisms, ec):
    """The mechanism a page picks and the bytes it signs for a SHA-256 signature of TEXT."""
    data = TEXT.encode()
    if ec:
        return (CKM_ECDSA_SHA256, data) if CKM_ECDSA_SHA256 in mechanisms else \
            (CKM_ECDSA, hashlib.sha256(data).digest())
    return (CKM_SHA256_RSA_PKCS, data) if CKM_SHA256_RSA_PKCS in mechanisms else \
        (CKM_RSA_PKCS, SHA256_DIGEST_INFO + hashlib.sha256(data).digest())


def case_signature(ctx, tmp_path):
    ctx.need_pin()
    for key_id in ctx.stack.keys:
        key, der = ctx.key_and_cert(key_id)
        mechanism, data = sign_request(ctx.mechanisms(), is_ec(der))
        ctx.page.ok("C_SignInit", hSession=ctx.session, mechanism=mechanism, hKey=key)
        signature = unb64(ctx.page.ok("C_Sign", hSession=ctx.session, pData=b64(data))["pSignature"])
        assert verifies(der, signature, TEXT.encode(), tmp_path), f"key {key_id}, mechanism {mechanism:#x}"


def oaep_parameter(hash_name):
    hash_mechanism, mgf = OAEP_HASHES[hash_name]
    raw = b"".join(ulong_bytes(word) for word in (hash_mechanism, mgf, 1, 0, 0))
    return {"mechanism": CKM_RSA_PKCS_OAEP, "ulParameterLen": len(raw), "pParameter": b64(raw)}


def case_oaep(ctx):
    ctx.need_pin()
    if CKM_RSA_PKCS_OAEP not in ctx.mechanisms():
        pytest.skip(f"{ctx.stack.name}: the token offers no RSA-OAEP")
    oaep = ctx.answers["oaep"]
    key, _ = ctx.key_and_cert(oaep["key"])
    for hash_name, cipher in oaep["ciphers"].items():
        ctx.page.call("C_DecryptInit", hSession=ctx.session, hKey=key, **oaep_parameter(hash_name))
        reply = ctx.page.call("C_Decrypt", hSession=ctx.session, pData=b64(bytes.fromhex(cipher)))
        taken = reply["result"] == 0 and unb64(reply["pEncryptedData"]).hex() == oaep["plain"]
        assert taken == (hash_name in oaep["taken"]), f"OAEP with {hash_name}: {reply}"
    assert oaep["taken"], "the module takes none of the OAEP hashes tried"


def case_logout(ctx):
    # A token a page keeps logged in, or holds sessions on, serves nobody else: the certificate
    # commands and other pages come next.
    if ctx.stack.pin is not None:
        assert ctx.page.call("C_Logout", hSession=ctx.session) == {"result": 0}
    assert ctx.page.call("C_CloseSession", hSession=ctx.session) == {"result": 0}


def case_cert_list(ctx):
    ctx.need_pin()
    reply = ctx.page.call("ZEL_GetCertList", path=ctx.stack.module, password=ctx.stack.pin)
    assert reply["result"] == 0 and reply["certList"]
    listed = []
    for entry in reply["certList"]:
        value = next(item for item in entry["LIST"] if item.startswith("CKA_VALUE="))
        listed.append(unb64(value[len("CKA_VALUE="):]))
        assert listed[-1] in ctx.stack.certs.values()
    ctx.listed_serial = stacks.cert_serial(listed[0])


def case_zel_sign(ctx):
    ctx.need_pin()
    # The command knows a token by the first certificate it holds, the one the listing shows.
    reply = ctx.page.call("ZEL_Sign", orgText=TEXT, sn=ctx.listed_serial, password=ctx.stack.pin, path=ctx.stack.module)
    assert reply["result"] == 0 and reply["CKA_SIGN"] == hashlib.md5(TEXT.encode()).hexdigest()


def node_with_websocket():
    node = shutil.which("node")
    if node is None:
        return None
    for flags in ([], ["--experimental-websocket"]):
        probe = subprocess.run([node, *flags, "-e", "process.exit(typeof WebSocket === 'function' ? 0 : 1)"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return [node, *flags]
    return None


def case_client_library(ctx, tmp_path):
    ctx.need_pin()
    node = node_with_websocket()
    if node is None:
        pytest.skip("no node with a WebSocket (node 22, or node 20 with --experimental-websocket)")
    cert, _ = ctx.service.tls_files
    serials = list(ctx.stack.keys.values())
    done = subprocess.run([*node, HERE / "client.mjs", f"wss://127.0.0.1:{ctx.service.port}/", ctx.stack.module,
                           ctx.stack.pin, TEXT, *serials], env=dict(os.environ, NODE_EXTRA_CA_CERTS=str(cert)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    assert done.returncode == 0, done.stderr + ctx.service.output()[-3000:]
    out = json.loads(done.stdout)
    assert out["certificates"] and all(unb64(c["der"]) in ctx.stack.certs.values() for c in out["certificates"])
    for signed in out["signatures"]:
        assert unb64(signed["der"]) == ctx.stack.certs[signed["serial"]]
        assert verifies(unb64(signed["der"]), unb64(signed["signature"]), TEXT.encode(), tmp_path), signed["serial"]
    assert len(out["signatures"]) == len(ctx.stack.keys)


def case_slot_events(ctx):
    watcher = ctx.service.connect()
    try:
        assert watcher.request({"method": "subscribeSlotEvents", "params": {"path": ctx.stack.module}}) == {"result": 0}
        if ctx.stack.remove_card is None:
            assert next_message(watcher, QUIET) is None  # nothing changes, so nothing is said
            return
        ctx.stack.remove_card()
        assert next_message(watcher) == {"event": "slot", "slotID": ctx.slot, "tokenPresent": False}
        ctx.stack.insert_card()
        assert next_message(watcher) == {"event": "slot", "slotID": ctx.slot, "tokenPresent": True}
    finally:
        watcher.close()


def next_message(connection, timeout=EVENT_TIMEOUT):
    """The next message without a request, or None when none comes within timeout."""
    async def receive():
        try:
            return json.loads(await asyncio.wait_for(connection._ws.recv(), timeout))
        except asyncio.TimeoutError:
            return None
    return connection._loop.run_until_complete(receive())


def case_sigterm(ctx):
    ctx.page.connection.close()
    started = time.monotonic()
    assert ctx.service.stop() is None, ctx.service.output()[-3000:]
    assert time.monotonic() - started < wss.STOP_TIMEOUT


CASES = [case_load, case_info, case_slots, case_token_info, case_mechanisms, case_sessions, case_find,
         case_attributes, case_login, case_signature, case_oaep, case_logout, case_cert_list, case_zel_sign, case_client_library,
         case_slot_events, case_sigterm]


# --- the stack, its reference answers and the service, once per stack ---

def token_counts(stack):
    """The module's facts and the object count of every token that opens a session. A reader
    stack on a busy machine may show its card a little after the stack is up: asked again until
    some token answers, for a bounded time."""
    deadline = time.monotonic() + READY_TIMEOUT
    while True:
        facts = reference(stack, [["facts"]])[0]
        answers = reference(stack, [["count", slot, []] for slot in facts["slots"]])
        counts = {str(slot): count for slot, count in zip(facts["slots"], answers) if count is not None}
        if counts or time.monotonic() > deadline:
            assert counts, f"{stack.name}: no token opened a session within {READY_TIMEOUT} s"
            return facts, counts
        time.sleep(0.5)


def ask_reference(stack, directory):
    facts, counts = token_counts(stack)
    slot = int(max(counts, key=counts.get))
    queries = [["count", slot, ref_template(*CERTIFICATES)]]
    oaep = None
    if stack.pin is not None:
        queries.append(["login", slot, stack.wrong_pin, stack.pin])
        if str(CKM_RSA_PKCS_OAEP) in facts["mechanisms"][str(slot)]:
            oaep = oaep_ciphers(stack, directory)
            queries.append(["oaep", slot, stack.pin, oaep["key"], oaep["ciphers"], oaep["plain"]])
    answers = reference(stack, queries)
    result = {"counts": counts, "certificates": answers[0]}
    if stack.pin is not None:
        result["login"] = answers[1]
    if oaep is not None:
        result["oaep"] = dict(oaep, taken=answers[2])
    return facts, result


def oaep_ciphers(stack, directory):
    """RSA-OAEP ciphertexts of one random text for the first key, one per hash."""
    key_id, serial = next(iter(stack.keys.items()))
    public = public_key_pem(stack.certs[serial], directory)
    plain = os.urandom(24)
    ciphers = {}
    for name in OAEP_HASHES:
        ciphers[name] = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", public, "-pkeyopt",
                                "rsa_padding_mode:oaep", "-pkeyopt", f"rsa_oaep_md:{name}", "-pkeyopt",
                                f"rsa_mgf1_md:{name}", data=plain).hex()
    return {"key": key_id, "ciphers": ciphers, "plain": plain.hex()}


def start_service(stack):
    """The service as the stack's user, on a free port, with modules allowed only from the
    stack's module folder and that module loaded at start-up, as on a desktop."""
    cert, key = stack.dir / "localhost.crt", stack.dir / "localhost.key"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1")
    if stack.user is not None:
        os.chown(key, stack.user, stack.user)
    port = wss.free_port()
    env = dict(stack.env, TOKENBRIDGE_ADDRESS="127.0.0.1", TOKENBRIDGE_PORT=str(port), TOKENBRIDGE_CERT=str(cert),
               TOKENBRIDGE_KEY=str(key), TOKENBRIDGE_MODULE=stack.module, TOKENBRIDGE_MODULE_DIRS=stack.module_dirs)
    output = stack.dir / "tokenbridge.out"
    with open(output, "wb") as out:
        process = subprocess.Popen(stack.command([wss.built_file("tokenbridge")]), cwd=stack.dir, env=env,
                                   stdout=out, stderr=subprocess.STDOUT)
    service = wss.Tokenbridge(process, port, output)
    service.tls_files = (cert, key)
    wss.wait_until_accepting(service)
    return service


def prepare(name, directory):
    """The stack and the reference reader's answers on it, before any service touches it."""
    stack = STACKS[name]()
    try:
        facts, answers = ask_reference(stack, directory)
        return stack, facts, answers
    except BaseException:
        stack.stop()
        raise


@pytest.fixture(scope="module")
def prepared(request, tmp_path_factory):
    """Every stack the run needs, set up side by side from the start: most of a stack's set-up is
    waiting (daemons starting, keys being made), and the TPM's alone takes about a minute."""
    wanted = {item.callspec.params["ctx"] for item in request.session.items
              if hasattr(item, "callspec") and "ctx" in item.callspec.params}
    with ThreadPoolExecutor(max_workers=len(STACKS)) as pool:
        futures = {name: pool.submit(prepare, name, tmp_path_factory.mktemp(name)) for name in STACKS if name in wanted}
        try:
            yield futures
        finally:
            for future in futures.values():
                if future.exception() is None:
                    future.result()[0].stop()


@pytest.fixture(scope="module", params=list(STACKS))
def ctx(request, prepared):
    stack, facts, answers = prepared[request.param].result()
    service = start_service(stack)
    try:
        context = Context(stack, service, facts, answers)
        yield context
        context.page.connection.close()
    finally:
        service.stop()
        stack.stop()


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__[len("case_"):])
def test_stack(ctx, case, tmp_path):
    wants_dir = "tmp_path" in case.__code__.co_varnames[:case.__code__.co_argcount]
    case(ctx, tmp_path) if wants_dir else case(ctx)
