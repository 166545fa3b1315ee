// The client library's logic against a fake socket: run with `node --test tests/web/`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { X509Certificate, createHash, createPrivateKey, privateEncrypt, sign as signWith, verify } from 'node:crypto';
import { fileURLToPath } from 'node:url';

import { TokenBridge, TokenBridgeError } from '../../web/tokenbridge.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// EC P-256 certificate, subject C=CN, O=Org, CN=Name, serial 00FEDCBA9876 on the wire.
const CERT_B64 =
  'MIIBmzCCAUGgAwIBAgIGAP7cuph2MAoGCCqGSM49BAMCMCoxCzAJBgNVBAYTAkNOMQwwCgYDVQQKDANPcmcxDTALBgNVBAMMBE5hbWUw' +
  'HhcNMjYxMjE1MTk0NTE1WhcNMzYxMjEyMTk0NTE1WjAqMQswCQYDVQQGEwJDTjEMMAoGA1UECgwDT3JnMQ0wCwYDVQQDDAROYW1lMFkw' +
  'EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6V49Tizyvy8BbAgBIgJYdxr8iLJJkI3zBF9IWgDD7N2N7sRxt7hdxlNsug8NNjl8s6x2uCKT' +
  'tsM2hp9Ce5BFHaNTMFEwHQYDVR0OBBYEFIodbtebKv1PR8G7ECQCo3tE3aiWMB8GA1UdIwQYMBaAFIodbtebKv1PR8G7ECQCo3tE3aiW' +
  'MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgO5MIQKiJTSzrCpWmfljoQ5ysf91bp0W5o3WEDTDcuZ0CIQD42hUa2w/n' +
  'z+529EmtNBXDMrJSJ6CkLNX089dAWAuoAA==';
const CERT_DER = Buffer.from(CERT_B64, 'base64');
const BIG_SLOT = '18446744073709551615';

// A WebSocket stand-in: records what is sent; the test answers with reply() or lets `answer`
// (method, params) -> reply object do it.
class FakeSocket {
  static instances = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.answer = null;
    FakeSocket.instances.push(this);
    queueMicrotask(() => this.onopen?.());
  }
  send(text) {
    this.sent.push(text);
    if (!this.answer) return;
    const request = JSON.parse(text);
    const reply = this.answer(request.method, request.params);
    queueMicrotask(() => this.reply(typeof reply === 'string' ? reply : JSON.stringify(reply)));
  }
  reply(text) { this.onmessage?.({ data: text }); }
  close() { queueMicrotask(() => this.onclose?.({ code: 1006 })); }
  get methods() { return this.sent.map((text) => JSON.parse(text).method); }
}

async function connected(answer = null) {
  const client = await TokenBridge.connect({ WebSocket: FakeSocket });
  const socket = FakeSocket.instances.at(-1);
  socket.answer = answer;
  return { client, socket };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test('requests go out one at a time and each reply settles its own request', async () => {
  const { client, socket } = await connected();
  const first = client.call('C_GetInfo');
  const second = client.call('C_GetSlotList', { tokenPresent: true });
  const third = client.call('C_GetTokenInfo', { slotID: 7 });
  await tick();
  assert.deepEqual(socket.methods, ['C_GetInfo'], 'the second request waits for the first reply');
  socket.reply('{"result":0,"n":1}');
  await tick();
  assert.deepEqual(socket.methods, ['C_GetInfo', 'C_GetSlotList']);
  assert.equal(JSON.parse(socket.sent[1]).params.tokenPresent, 1, 'booleans go out as 1/0');
  socket.reply('{"result":0,"n":2}');
  await tick();
  socket.reply('{"result":0,"n":3}');
  assert.deepEqual([(await first).n, (await second).n, (await third).n], [1, 2, 3]);
});

test('a close rejects the request in flight and the queued ones, and every later call', async () => {
  const { client, socket } = await connected();
  const inFlight = client.call('C_Login', { pPin: '1' });
  const queued = client.call('C_Logout');
  await tick();
  socket.onclose({ code: 1006 });
  for (const pending of [inFlight, queued])
    await assert.rejects(pending, (error) => error instanceof TokenBridgeError && error.code === 'CLOSED');
  await assert.rejects(client.call('C_GetInfo'), { code: 'CLOSED' });
  assert.equal(socket.sent.length, 1, 'nothing is sent after the close');
  assert.equal(client.closed, true);
});

test('a page the user did not allow gets NOT_APPROVED with the service\'s reason, on every call', async () => {
  for (const [reason, message] of [['the user refused this site', /the user refused this site/], ['', /not approved/]]) {
    const { client, socket } = await connected();
    const held = client.call('C_GetInfo');
    const queued = client.call('C_GetSlotList');
    await tick();
    socket.onclose({ code: 1008, reason });
    for (const pending of [held, queued]) {
      await assert.rejects(pending, (error) => {
        assert.equal(error.code, 'NOT_APPROVED');
        assert.equal(error.reason, reason);
        assert.match(error.message, message);
        return true;
      });
    }
    await assert.rejects(client.call('C_GetInfo'), { code: 'NOT_APPROVED', reason });
  }
  assert.equal(TokenBridge.errors.NOT_APPROVED, 'NOT_APPROVED');
});

test('replies that are not 0 reject with the method, result, error text and PKCS#11 name', async () => {
  const cases = [
    { reply: '{"result":160}', code: 'PKCS11', result: 160, ckr: 'CKR_PIN_INCORRECT', error: undefined },
    { reply: '{"result":84,"error":"C_DeriveKey is not supported!"}', code: 'PKCS11', result: 84,
      ckr: 'CKR_FUNCTION_NOT_SUPPORTED', error: 'C_DeriveKey is not supported!' },
    { reply: '{"result":-2147483647}', code: 'PKCS11', result: -2147483647, ckr: 'CKR_VENDOR_DEFINED',
      error: undefined },
    { reply: '{"result":-1,"error":"please call loadPKCS11 first!"}', code: 'SERVICE', result: -1, ckr: undefined,
      error: 'please call loadPKCS11 first!' },
  ];
  const { client, socket } = await connected();
  for (const expected of cases) {
    const call = client.call('C_Login');
    await tick();
    socket.reply(expected.reply);
    await assert.rejects(call, (error) => {
      assert.ok(error instanceof TokenBridgeError);
      assert.equal(error.method, 'C_Login');
      assert.equal(error.code, expected.code);
      assert.equal(error.result, expected.result);
      assert.equal(error.ckr, expected.ckr);
      assert.equal(error.error, expected.error);
      return true;
    }, expected.reply);
  }
});

test('a reply that is not a reply object rejects that request only', async () => {
  const { client, socket } = await connected();
  for (const bad of ['not json', '[1,2]', '{"result":"0"}', '{"result":0} trailing', '']) {
    const call = client.call('C_GetInfo');
    await tick();
    socket.reply(bad);
    await assert.rejects(call, { code: 'BAD_REPLY', method: 'C_GetInfo' }, JSON.stringify(bad));
  }
  const next = client.call('C_GetInfo');
  await tick();
  socket.reply('{"result":0}');
  assert.equal((await next).result, 0);
});

test('bytes go out as Base64 and come back as Uint8Array, nested members included', async () => {
  const { client, socket } = await connected((method) => ({
    C_Sign: { result: 0, pSignature: 'AAEC/w==' },
    C_GetAttributeValue: { result: 0, pTemplate: { pValue: '' } },
    C_GenerateRandom: { result: 0, RandomData: 'aGk=' },
  }[method]));
  const signed = await client.call('C_Sign', { hSession: 1, pData: new Uint8Array([0xfb, 0xff, 0x00]) });
  assert.equal(JSON.parse(socket.sent[0]).params.pData, '+/8A');
  assert.deepEqual(signed.pSignature, new Uint8Array([0, 1, 2, 255]));
  const attribute = await client.call('C_GetAttributeValue', { pTemplate: { type: 3, pValue: new ArrayBuffer(2) } });
  assert.equal(JSON.parse(socket.sent[1]).params.pTemplate.pValue, 'AAA=');
  assert.deepEqual(attribute.pTemplate.pValue, new Uint8Array(0));
  assert.deepEqual((await client.call('C_GenerateRandom')).RandomData, new TextEncoder().encode('hi'));
  const big = new Uint8Array(100000).map((_, i) => i & 0xff);
  assert.deepEqual(TokenBridge.fromBase64(TokenBridge.toBase64(big)), big);
});

test('ids beyond 2^53 keep every digit both ways; smaller ones stay numbers', async () => {
  const { client, socket } = await connected((method) => (method === 'C_GetSlotList'
    ? `{"result":0,"pSlotList":[${BIG_SLOT},9007199254740993,9007199254740991,-5,1.5e3]}`
    : { result: 0 }));
  const { pSlotList } = await client.call('C_GetSlotList');
  assert.deepEqual(pSlotList, [BigInt(BIG_SLOT), 9007199254740993n, 9007199254740991, -5, 1500]);
  await client.call('C_GetTokenInfo', { slotID: pSlotList[0], other: '12345678901234567890' });
  assert.equal(socket.sent[1], `{"method":"C_GetTokenInfo","params":{"slotID":${BIG_SLOT},"other":"12345678901234567890"}}`);
});

test('text that the service would requote is escaped so the request stays one JSON document', async () => {
  const { client, socket } = await connected(() => ({ result: 0 }));
  await client.call('C_Login', { pPin: `it's "x" \\ é` });
  const text = socket.sent[0];
  assert.ok(!text.includes("'"), text);
  assert.equal(JSON.parse(text).params.pPin, `it's "x" \\ é`);
  await assert.rejects(client.call('C_Login', { n: NaN }), TypeError);
  await assert.rejects(client.call(''), TypeError);
});

test('listModules asks the service and keeps the name and path of each module', async () => {
  const modules = [{ name: 'softhsm2', path: '/usr/lib/softhsm/libsofthsm2.so', extra: 1 }, { name: 'a"b', path: '/opt/x.so' }];
  const { client, socket } = await connected(() => ({ result: 0, modules }));
  assert.deepEqual(await client.listModules(), [
    { name: 'softhsm2', path: '/usr/lib/softhsm/libsofthsm2.so' }, { name: 'a"b', path: '/opt/x.so' }]);
  assert.equal(JSON.parse(socket.sent[0]).method, 'listModules');
  socket.answer = () => ({ result: 0 });
  assert.deepEqual(await client.listModules(), []);
});

test('listCertificates decodes the certificate command, skipping tokens without a certificate', async () => {
  const { client, socket } = await connected(() => ({
    result: 0,
    certList: [{}, { CKA_LABEL: 'sign"er', LIST: [`CKA_VALUE=${CERT_B64}`, 'CN=Name', 'O=Org', 'C=CN',
      'CKA_SUBJECT=CN:Name,O:Org,C:CN'] }, { CKA_LABEL: 'raw', LIST: ['CKA_VALUE=AAEC'] }],
  }));
  const certificates = await client.listCertificates({ module: '/m.so', pin: '123456' });
  assert.deepEqual(JSON.parse(socket.sent[0]), { method: 'ZEL_GetCertList', params: { path: '/m.so', password: '123456' } });
  assert.equal(certificates.length, 2);
  const [first, second] = certificates;
  assert.equal(first.label, 'sign"er');
  assert.equal(first.subject, 'CN=Name, O=Org, C=CN');
  assert.deepEqual(first.names[0], { type: 'CN', value: 'Name' });
  assert.equal(first.serial, 'FEDCBA9876');
  assert.equal(first.keyType, 'EC');
  assert.deepEqual(Buffer.from(first.der), CERT_DER);
  const spki = new X509Certificate(CERT_DER).publicKey.export({ type: 'spki', format: 'der' });
  assert.deepEqual(Buffer.from(first.publicKeyInfo), spki);
  assert.equal(second.serial, undefined, 'a value that is not X.509 is listed without its fields');
});

// A token with one certificate (CKA_ID 0a0b) and its private key, answering like the service.
// `cert`: its certificate (Base64 DER; null: none); `mechanisms`: its mechanism list (undefined: the
// module does not answer the list); `sign(mechanism, data)`: the signature C_Sign answers.
function tokenService({ failAt = null, keyId = [0x0a, 0x0b], slots = [BIG_SLOT], cert = CERT_B64, mechanisms,
  sign = () => Buffer.from('sig') } = {}) {
  const ulong = (n) => Buffer.from(new BigUint64Array([BigInt(n)]).buffer).toString('base64');
  const objects = {
    ...(cert ? { 1: { class: 1, id: [0x0a, 0x0b], value: cert } } : {}),
    2: { class: 2, id: [0x0a, 0x0b] },
    3: { class: 3, id: keyId },
  };
  let signing = null;
  let finding = null;
  return (method, params) => {
    if (method === failAt) return method === 'C_Login' ? { result: 160 } : { result: 5 };
    switch (method) {
      case 'loadPKCS11': return { result: 0 };
      case 'C_GetSlotList': return `{"result":0,"pSlotList":[${slots.join(',')}]}`;
      case 'C_OpenSession': return '{"result":0,"phSession":18446744073709551614}';
      case 'C_FindObjectsInit': {
        const wanted = Buffer.from(params.pTemplate.pValue, 'base64');
        finding = Object.keys(objects).filter((h) => (params.pTemplate.type === 0
          ? wanted.equals(Buffer.from(ulong(objects[h].class), 'base64'))
          : wanted.equals(Buffer.from(objects[h].id))));
        return { result: 0 };
      }
      case 'C_FindObjects': return { result: 0, phObject: finding.map(Number) };
      case 'C_GetAttributeValue': {
        const object = objects[params.hObject];
        const value = { 0: ulong(object.class), 0x102: Buffer.from(object.id).toString('base64'), 0x11: object.value };
        return { result: 0, pTemplate: { pValue: value[params.type] } };
      }
      case 'C_GetMechanismList': return mechanisms ? { result: 0, pMechanismList: mechanisms } : { result: 0x54 };
      case 'C_SignInit': signing = params.mechanism; return { result: 0 };
      case 'C_Sign':
        return { result: 0, pSignature: sign(signing, Buffer.from(params.pData, 'base64')).toString('base64') };
      default: return { result: 0 };
    }
  };
}

test('sign finds the key with the certificate\'s CKA_ID, signs, logs out and closes', async () => {
  const { client, socket } = await connected(tokenService());
  const signed = await client.sign({ module: '/m.so', certificateSerial: '00fedcba9876', pin: '123456', data: 'hi' });
  assert.deepEqual(signed.signature, new TextEncoder().encode('sig'));
  assert.equal(signed.certificate.serial, 'FEDCBA9876');
  assert.equal(signed.slotID, BigInt(BIG_SLOT));
  assert.equal(signed.mechanism, 0x1044, 'an EC certificate signs with CKM_ECDSA_SHA256');
  const requests = socket.sent.map((text) => JSON.parse(text));
  const signInit = requests.find((r) => r.method === 'C_SignInit');
  assert.equal(signInit.params.hKey, 3);
  assert.ok(socket.sent.some((text) => text.includes('"hSession":18446744073709551614')), 'session id kept exactly');
  assert.equal(requests.find((r) => r.method === 'C_Sign').params.pData, 'aGk=');
  assert.deepEqual(socket.methods.slice(-2), ['C_Logout', 'C_CloseSession']);
});

test('sign releases its session on every failure path', async () => {
  const cases = [
    { failAt: 'C_FindObjects', code: 'PKCS11', release: ['C_CloseSession'] },
    { failAt: 'C_Login', code: 'PKCS11', ckr: 'CKR_PIN_INCORRECT', release: ['C_CloseSession'] },
    { failAt: 'C_SignInit', code: 'PKCS11', release: ['C_Logout', 'C_CloseSession'] },
    { failAt: 'C_Sign', code: 'PKCS11', release: ['C_Logout', 'C_CloseSession'] },
    { keyId: [9], code: 'NOT_FOUND', release: ['C_Logout', 'C_CloseSession'] },
    { serial: 'ABCDEF', code: 'NOT_FOUND', release: ['C_CloseSession'] },
  ];
  for (const c of cases) {
    const { client, socket } = await connected(tokenService(c));
    await assert.rejects(client.sign({ slotID: 5, certificateSerial: c.serial, pin: 'x', data: new Uint8Array(1) }),
      (error) => error.code === c.code && (c.ckr === undefined || error.ckr === c.ckr), JSON.stringify(c));
    const methods = socket.methods;
    const opened = methods.indexOf('C_OpenSession');
    assert.ok(opened >= 0);
    assert.deepEqual(methods.slice(-c.release.length), c.release, JSON.stringify(c));
    const findsOpen = methods.filter((m) => m === 'C_FindObjectsInit').length;
    assert.equal(methods.filter((m) => m === 'C_FindObjectsFinal').length, findsOpen, 'every search is ended');
  }
  await assert.rejects((await connected()).client.sign({ pin: 'x', data: 'y' }), TypeError);
});

test('connect names the failure: unreachable service, time-out, refused local network access', async () => {
  class FailingSocket { constructor() { queueMicrotask(() => { this.onerror?.({}); this.onclose?.({ code: 1006 }); }); } }
  await assert.rejects(TokenBridge.connect({ url: 'wss://127.0.0.1:9/', WebSocket: FailingSocket }), (error) => {
    assert.equal(error.code, 'NOT_REACHABLE');
    assert.match(error.message, /https:\/\/127\.0\.0\.1:9\//);
    assert.match(error.message, /tokenbridge trust/);
    return true;
  });

  class SilentSocket { close() {} }
  await assert.rejects(TokenBridge.connect({ WebSocket: SilentSocket, timeoutMs: 20 }), { code: 'TIMEOUT' });

  let constructed = 0;
  class CountingSocket extends FailingSocket { constructor() { super(); ++constructed; } }
  const states = {};
  Object.defineProperty(globalThis, 'navigator', { configurable: true, value: {
    permissions: { query: async ({ name }) => {
      if (name !== 'loopback-network') throw new TypeError('unknown permission');
      return { state: states.now };
    } },
  } });
  globalThis.location = { hostname: 'shop.example' };
  try {
    states.now = 'denied';
    assert.equal(await TokenBridge.permissionState(), 'denied');
    await assert.rejects(TokenBridge.connect({ WebSocket: CountingSocket }), (error) => {
      assert.equal(error.code, 'LOCAL_NETWORK_ACCESS');
      assert.match(error.message, /"loopback-network"/);
      return true;
    });
    assert.equal(constructed, 0, 'a denied page does not even try');
    states.now = 'prompt';
    await assert.rejects(TokenBridge.connect({ WebSocket: CountingSocket }), { code: 'NOT_REACHABLE' });
    assert.equal(constructed, 1);
    globalThis.location = { hostname: '127.0.0.1' };
    states.now = 'denied';
    await assert.rejects(TokenBridge.connect({ WebSocket: CountingSocket }), { code: 'LOCAL_NETWORK_ACCESS' });
    assert.equal(constructed, 2, 'a loopback page needs no permission, so it tries despite the denial');
  } finally {
    delete globalThis.navigator;
    delete globalThis.location;
  }
  assert.equal(await TokenBridge.permissionState(), 'unsupported');
});

test('the classic-script form defines the globals and matches the module', () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'tb-web-'));
  try {
    const classic = path.join(dir, 'classic.js');
    execFileSync('cmake', [`-DWEB_DIR=${root}/web`, `-DOUT_CPP=${dir}/assets.cpp`, `-DCLASSIC_OUT=${classic}`,
      `-DVERSION=${TokenBridge.version}`, '-P', `${root}/cmake/embed_web.cmake`]);
    const context = vm.createContext({ btoa, atob, TextEncoder, URL, setTimeout, clearTimeout, queueMicrotask });
    vm.runInContext(readFileSync(classic, 'utf8'), context);
    assert.equal(context.TokenBridge.version, TokenBridge.version);
    assert.equal(typeof context.TokenBridgeError, 'function');
    assert.equal(context.TokenBridgeClient, undefined, 'only the two names become globals');
    assert.match(readFileSync(`${dir}/assets.cpp`, 'utf8'), /"\/tokenbridge\.js", "text\/javascript/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the library states the project version', () => {
  const project = /project\(tokenbridge VERSION (\S+)/.exec(readFileSync(`${root}/CMakeLists.txt`, 'utf8'))[1];
  assert.equal(TokenBridge.version, project);
});

test('each attribute of a template sent as an array comes back as Uint8Array', async () => {
  const { client } = await connected(() => ({
    result: 0, pTemplate: [{ type: 3, pValue: 'aGk=' }, { type: 0, pValue: 'AQ==' }],
  }));
  const reply = await client.call('C_GetAttributeValue', { pTemplate: [{ type: 3 }, { type: 0 }] });
  assert.deepEqual(reply.pTemplate.map((a) => a.pValue), [new TextEncoder().encode('hi'), new Uint8Array([1])]);
  assert.deepEqual(reply.pTemplate.map((a) => a.type), [3, 0]);
});

// An RSA certificate and its key, made by OpenSSL; the certificate in Base64 DER.
function rsaSigner() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tb-rsa-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${dir}/key.pem`,
      '-out', `${dir}/cert.der`, '-outform', 'DER', '-subj', '/CN=rsa', '-days', '1', '-set_serial', '0x77'],
    { stdio: 'ignore' });
    return { cert: readFileSync(`${dir}/cert.der`), key: createPrivateKey(readFileSync(`${dir}/key.pem`)) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('sign uses the token\'s hash-and-sign mechanism, or signs a digest made here', async () => {
  const rsa = rsaSigner();
  // A token signing as PKCS#11 says: CKM_RSA_PKCS pads what it is given, CKM_SHA256_RSA_PKCS hashes first.
  const rsaToken = (mechanism, data) => (mechanism === 0x1 ? privateEncrypt(rsa.key, data) : signWith('sha256', data, rsa.key));
  const data = new TextEncoder().encode('a document');
  const digest = createHash('sha256').update(data).digest();
  const cases = [
    { name: 'EC, digest only', mechanisms: [0x1041, 0x1], mechanism: 0x1041, pData: digest },
    { name: 'EC, both', mechanisms: [0x1041, 0x1044], mechanism: 0x1044, pData: data },
    { name: 'EC, no list', mechanisms: undefined, mechanism: 0x1044, pData: data },
    { name: 'RSA, raw only', rsa: true, mechanisms: [0x1, 0x1041], mechanism: 0x1 },
    { name: 'RSA, both', rsa: true, mechanisms: [0x40, 0x1], mechanism: 0x40, pData: data },
  ];
  for (const c of cases) {
    const cert = c.rsa ? rsa.cert.toString('base64') : CERT_B64;
    const { client, socket } = await connected(tokenService({ cert, mechanisms: c.mechanisms, sign: rsaToken }));
    const signed = await client.sign({ slotID: 1, pin: 'x', data });
    assert.equal(signed.mechanism, c.mechanism, c.name);
    const signInit = socket.sent.map((text) => JSON.parse(text)).find((r) => r.method === 'C_SignInit');
    assert.equal(signInit.params.mechanism, c.mechanism, c.name);
    const sent = Buffer.from(socket.sent.map((text) => JSON.parse(text)).find((r) => r.method === 'C_Sign').params.pData, 'base64');
    if (c.pData) assert.deepEqual(sent, Buffer.from(c.pData), c.name);
    if (c.rsa) assert.ok(verify('sha256', data, new X509Certificate(rsa.cert).publicKey, signed.signature), c.name);
  }
  const { client } = await connected(tokenService({ mechanisms: [0x1] }));
  await assert.rejects(client.sign({ slotID: 1, pin: 'x', data }), { code: 'NOT_FOUND', message: /no EC signing mechanism/ });
});

// Tokens in several slots: each {slot, open (C_OpenSession's result), login (C_Login's), cert}.
function slotsService(tokens) {
  const services = tokens.map((token) => tokenService({ cert: token.cert === undefined ? CERT_B64 : token.cert }));
  const bySlot = (slot) => tokens.findIndex((token) => token.slot === Number(slot));
  const bySession = (handle) => bySlot(Number(handle) - 100);
  return (method, params) => {
    if (method === 'C_GetSlotList') return { result: 0, pSlotList: tokens.map((token) => token.slot) };
    if (method === 'C_OpenSession') {
      const token = tokens[bySlot(params.slotID)];
      return token.open ? { result: token.open } : { result: 0, phSession: 100 + token.slot };
    }
    const at = params.slotID !== undefined ? bySlot(params.slotID) : bySession(params.hSession);
    if (method === 'C_Login' && tokens[at].login) return { result: tokens[at].login };
    return services[at](method, params);
  };
}

test('sign by serial looks through every slot, passing over those it cannot open or log in to', async () => {
  const cases = [
    { name: 'the last slot holds it', tokens: [{ slot: 1, open: 0xE1 }, { slot: 2, open: -1 }, { slot: 3, cert: null },
      { slot: 4, login: 0x102 }, { slot: 5 }], signedOn: 5, opened: [1, 2, 3, 4, 5] },
    { name: 'a wrong PIN is told at once', tokens: [{ slot: 1, cert: null }, { slot: 2, login: 0xA0 }, { slot: 3 }],
      ckr: 'CKR_PIN_INCORRECT', opened: [1, 2] },
    { name: 'a locked PIN too', tokens: [{ slot: 2, login: 0xA4 }, { slot: 3 }], ckr: 'CKR_PIN_LOCKED', opened: [2] },
    { name: 'and the user cancelling the PIN prompt', tokens: [{ slot: 2, login: 0x50 }, { slot: 3 }],
      ckr: 'CKR_FUNCTION_CANCELED', opened: [2] },
    { name: 'nowhere', tokens: [{ slot: 1, open: 0xE1 }, { slot: 2, cert: null }], code: 'NOT_FOUND',
      message: /passed over slot 1: C_OpenSession failed: CKR_TOKEN_NOT_RECOGNIZED/, opened: [1, 2] },
  ];
  for (const c of cases) {
    const { client, socket } = await connected(slotsService(c.tokens));
    const signing = client.sign({ certificateSerial: 'FEDCBA9876', pin: '1234', data: 'x' });
    if (c.signedOn !== undefined) assert.equal((await signing).slotID, c.signedOn, c.name);
    else await assert.rejects(signing, (error) => (c.ckr ? error.ckr === c.ckr : error.code === c.code) &&
      (!c.message || c.message.test(error.message)), c.name);
    const requests = socket.sent.map((text) => JSON.parse(text));
    assert.deepEqual(requests.filter((r) => r.method === 'C_OpenSession').map((r) => r.params.slotID), c.opened, c.name);
    const closed = requests.filter((r) => r.method === 'C_CloseSession').length;
    assert.equal(closed, c.tokens.filter((t) => !t.open && c.opened.includes(t.slot)).length, `${c.name}: every session closed`);
  }
});

test('a token this page is already logged in to signs and stays logged in', async () => {
  const { client, socket } = await connected(slotsService([{ slot: 7, login: 0x100 }]));
  assert.equal((await client.sign({ slotID: 7, pin: '1234', data: 'x' })).slotID, 7);
  assert.ok(!socket.methods.includes('C_Logout'));
  assert.equal(socket.methods.at(-1), 'C_CloseSession');
});

test('without a pin no PIN member goes out, so the service asks the user; a given one is sent as it is', async () => {
  const cases = [
    { name: 'left out', options: {}, sent: undefined },
    { name: 'null', options: { pin: null }, sent: undefined },
    { name: 'given', options: { pin: '1234' }, sent: '1234' },
    { name: 'empty, as a page may mean it', options: { pin: '' }, sent: '' },
  ];
  for (const c of cases) {
    const { client, socket } = await connected(tokenService());
    await client.listCertificates({ module: '/m.so', ...c.options });
    await client.sign({ slotID: 1, data: 'x', ...c.options });
    const requests = socket.sent.map((text) => JSON.parse(text));
    const list = requests.find((r) => r.method === 'ZEL_GetCertList').params;
    const login = requests.find((r) => r.method === 'C_Login').params;
    assert.equal(list.password, c.sent, c.name);
    assert.equal(login.pPin, c.sent, c.name);
    assert.equal('password' in list, c.sent !== undefined, c.name);
    assert.equal('pPin' in login, c.sent !== undefined, c.name);
  }
});
