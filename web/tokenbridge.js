// tokenbridge.js: the browser client of the tokenbridge service (a PKCS#11 token behind a local
// secure WebSocket). No dependencies. Load it as an ES module (import { TokenBridge } from ...)
// or, in its classic form served as /tokenbridge.classic.js, as a plain script defining the
// globals TokenBridge and TokenBridgeError.

const VERSION = '0.1.0';
const DEFAULT_URL = 'wss://127.0.0.1:11223/';
const DEFAULT_TIMEOUT_MS = 10000;

// PKCS#11 constants the helpers use.
const CKA_CLASS = 0x0;
const CKA_ID = 0x102;
const CKA_VALUE = 0x11;
const CKO_CERTIFICATE = 1;
const CKO_PRIVATE_KEY = 3;
const CKU_USER = 1;
const CKM_RSA_PKCS = 0x1;
const CKM_SHA256_RSA_PKCS = 0x40;
const CKM_ECDSA = 0x1041;
const CKM_ECDSA_SHA256 = 0x1044;
const CKR_USER_ALREADY_LOGGED_IN = 0x100;
const CKR_USER_NOT_LOGGED_IN = 0x101;
// The token refused the PIN (wrong, malformed, expired, locked): telling the page beats trying it
// on the next token, which would count it against that token's own tries.
// The user cancelling the service's PIN prompt (CKR_FUNCTION_CANCELED) ends the search too.
const CKR_PIN_FAILURES = new Set([0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0x50]);

// DER DigestInfo of a SHA-256 digest, up to the digest itself (PKCS #1 v1.5 signatures).
const SHA256_DIGEST_INFO = Uint8Array.from([
  0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20,
]);

// Marks an error of a slot that sign may pass over when it looks through every slot.
const PASS_OVER = Symbol('passOver');

// How each key type signs: a mechanism that hashes on the token, else one that signs a SHA-256
// digest made here (`prepare` turns the digest into what that mechanism signs).
const SIGNING = {
  EC: { combined: CKM_ECDSA_SHA256, raw: CKM_ECDSA, prepare: (digest) => digest },
  RSA: { combined: CKM_SHA256_RSA_PKCS, raw: CKM_RSA_PKCS, prepare: (digest) => concatBytes(SHA256_DIGEST_INFO, digest) },
};

// Standard return values by number, for errors a developer can look up.
const CKR_NAMES = {
  0x0: 'CKR_OK', 0x1: 'CKR_CANCEL', 0x2: 'CKR_HOST_MEMORY', 0x3: 'CKR_SLOT_ID_INVALID',
  0x5: 'CKR_GENERAL_ERROR', 0x6: 'CKR_FUNCTION_FAILED', 0x7: 'CKR_ARGUMENTS_BAD',
  0x8: 'CKR_NO_EVENT', 0x9: 'CKR_NEED_TO_CREATE_THREADS', 0xA: 'CKR_CANT_LOCK',
  0x10: 'CKR_ATTRIBUTE_READ_ONLY', 0x11: 'CKR_ATTRIBUTE_SENSITIVE', 0x12: 'CKR_ATTRIBUTE_TYPE_INVALID',
  0x13: 'CKR_ATTRIBUTE_VALUE_INVALID', 0x1B: 'CKR_ACTION_PROHIBITED', 0x20: 'CKR_DATA_INVALID',
  0x21: 'CKR_DATA_LEN_RANGE', 0x30: 'CKR_DEVICE_ERROR', 0x31: 'CKR_DEVICE_MEMORY',
  0x32: 'CKR_DEVICE_REMOVED', 0x40: 'CKR_ENCRYPTED_DATA_INVALID', 0x41: 'CKR_ENCRYPTED_DATA_LEN_RANGE',
  0x50: 'CKR_FUNCTION_CANCELED', 0x51: 'CKR_FUNCTION_NOT_PARALLEL', 0x54: 'CKR_FUNCTION_NOT_SUPPORTED',
  0x60: 'CKR_KEY_HANDLE_INVALID', 0x62: 'CKR_KEY_SIZE_RANGE', 0x63: 'CKR_KEY_TYPE_INCONSISTENT',
  0x64: 'CKR_KEY_NOT_NEEDED', 0x65: 'CKR_KEY_CHANGED', 0x66: 'CKR_KEY_NEEDED',
  0x67: 'CKR_KEY_INDIGESTIBLE', 0x68: 'CKR_KEY_FUNCTION_NOT_PERMITTED', 0x69: 'CKR_KEY_NOT_WRAPPABLE',
  0x6A: 'CKR_KEY_UNEXTRACTABLE', 0x70: 'CKR_MECHANISM_INVALID', 0x71: 'CKR_MECHANISM_PARAM_INVALID',
  0x82: 'CKR_OBJECT_HANDLE_INVALID', 0x90: 'CKR_OPERATION_ACTIVE', 0x91: 'CKR_OPERATION_NOT_INITIALIZED',
  0xA0: 'CKR_PIN_INCORRECT', 0xA1: 'CKR_PIN_INVALID', 0xA2: 'CKR_PIN_LEN_RANGE',
  0xA3: 'CKR_PIN_EXPIRED', 0xA4: 'CKR_PIN_LOCKED', 0xB0: 'CKR_SESSION_CLOSED',
  0xB1: 'CKR_SESSION_COUNT', 0xB3: 'CKR_SESSION_HANDLE_INVALID', 0xB4: 'CKR_SESSION_PARALLEL_NOT_SUPPORTED',
  0xB5: 'CKR_SESSION_READ_ONLY', 0xB6: 'CKR_SESSION_EXISTS', 0xB7: 'CKR_SESSION_READ_ONLY_EXISTS',
  0xB8: 'CKR_SESSION_READ_WRITE_SO_EXISTS', 0xC0: 'CKR_SIGNATURE_INVALID', 0xC1: 'CKR_SIGNATURE_LEN_RANGE',
  0xD0: 'CKR_TEMPLATE_INCOMPLETE', 0xD1: 'CKR_TEMPLATE_INCONSISTENT', 0xE0: 'CKR_TOKEN_NOT_PRESENT',
  0xE1: 'CKR_TOKEN_NOT_RECOGNIZED', 0xE2: 'CKR_TOKEN_WRITE_PROTECTED', 0xF0: 'CKR_UNWRAPPING_KEY_HANDLE_INVALID',
  0xF1: 'CKR_UNWRAPPING_KEY_SIZE_RANGE', 0xF2: 'CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT',
  0x100: 'CKR_USER_ALREADY_LOGGED_IN', 0x101: 'CKR_USER_NOT_LOGGED_IN', 0x102: 'CKR_USER_PIN_NOT_INITIALIZED',
  0x103: 'CKR_USER_TYPE_INVALID', 0x104: 'CKR_USER_ANOTHER_ALREADY_LOGGED_IN', 0x105: 'CKR_USER_TOO_MANY_TYPES',
  0x110: 'CKR_WRAPPED_KEY_INVALID', 0x112: 'CKR_WRAPPED_KEY_LEN_RANGE', 0x113: 'CKR_WRAPPING_KEY_HANDLE_INVALID',
  0x114: 'CKR_WRAPPING_KEY_SIZE_RANGE', 0x115: 'CKR_WRAPPING_KEY_TYPE_INCONSISTENT',
  0x120: 'CKR_RANDOM_SEED_NOT_SUPPORTED', 0x121: 'CKR_RANDOM_NO_RNG', 0x130: 'CKR_DOMAIN_PARAMS_INVALID',
  0x140: 'CKR_CURVE_NOT_SUPPORTED', 0x150: 'CKR_BUFFER_TOO_SMALL', 0x160: 'CKR_SAVED_STATE_INVALID',
  0x170: 'CKR_INFORMATION_SENSITIVE', 0x180: 'CKR_STATE_UNSAVEABLE', 0x190: 'CKR_CRYPTOKI_NOT_INITIALIZED',
  0x191: 'CKR_CRYPTOKI_ALREADY_INITIALIZED', 0x1A0: 'CKR_MUTEX_BAD', 0x1A1: 'CKR_MUTEX_NOT_LOCKED',
  0x200: 'CKR_FUNCTION_REJECTED', 0x80000000: 'CKR_VENDOR_DEFINED',
};

// Reply members that carry bytes (Base64 on the wire), by method; a path names a nested member.
const BINARY_REPLY_MEMBERS = {
  C_Encrypt: ['pEncryptedData'], C_Decrypt: ['pEncryptedData'],
  C_EncryptUpdate: ['pEncryptedPart'], C_DecryptUpdate: ['pEncryptedPart'],
  C_Digest: ['pDigest'], C_DigestFinal: ['pDigest'],
  C_Sign: ['pSignature'], C_SignRecover: ['pSignature'], C_SignFinal: ['pSignature'],
  C_VerifyRecover: ['pData'],
  C_DigestEncryptUpdate: ['pEncryptedPart'], C_SignEncryptUpdate: ['pEncryptedPart'],
  C_DecryptDigestUpdate: ['pPart'], C_DecryptVerifyUpdate: ['pPart'],
  C_EncryptFinal: ['pLastEncryptedPart'], C_DecryptFinal: ['pLastPart'],
  C_GenerateRandom: ['RandomData'],
  C_GetAttributeValue: ['pTemplate.pValue'],
};

// What went wrong, in one word a program can test (error.code).
const ERROR_CODES = Object.freeze({
  PKCS11: 'PKCS11',                 // the module answered a PKCS#11 error (error.ckr names it)
  SERVICE: 'SERVICE',               // the service refused the request (negative result)
  NOT_REACHABLE: 'NOT_REACHABLE',   // no connection: service not running or certificate not trusted
  LOCAL_NETWORK_ACCESS: 'LOCAL_NETWORK_ACCESS', // the browser's "loopback-network" permission is not granted
  TIMEOUT: 'TIMEOUT',               // the connection did not open in time
  CLOSED: 'CLOSED',                 // the connection ended before the reply came
  NOT_APPROVED: 'NOT_APPROVED',     // the user did not allow this site (error.reason says why)
  BAD_REPLY: 'BAD_REPLY',           // the service sent something that is not a reply
  NOT_FOUND: 'NOT_FOUND',           // a helper found no token, certificate or key to use
});

class TokenBridgeError extends Error {
  constructor(message, details = {}) {
    super(message);
    this.name = 'TokenBridgeError';
    this.code = details.code;
    this.method = details.method;
    this.result = details.result;
    this.error = details.error;
    this.ckr = details.ckr;
    this.reason = details.reason;
  }
}

// The service closes a page the user has not allowed with 1008 (policy violation) and a reason.
const CLOSE_NOT_APPROVED = 1008;

// The service's own failures; every other result that is not 0 is the module's (the service
// writes a PKCS#11 value as its low 32 bits, signed, so vendor values arrive negative).
const SERVICE_RESULTS = new Set([-1, -2, -3]);

function ckrName(result) {
  if (typeof result !== 'number' || result === 0 || SERVICE_RESULTS.has(result)) return undefined;
  const value = result >>> 0;
  return CKR_NAMES[value] ?? (value >= 0x80000000 ? 'CKR_VENDOR_DEFINED' : undefined);
}

function replyError(method, reply) {
  const result = reply.result;
  const ckr = ckrName(result);
  const text = typeof reply.error === 'string' ? reply.error : undefined;
  const what = ckr ?? text ?? `result ${result}`;
  return new TokenBridgeError(`${method} failed: ${what}`, {
    code: SERVICE_RESULTS.has(result) ? ERROR_CODES.SERVICE : ERROR_CODES.PKCS11, method, result, error: text, ckr,
  });
}

// ---------------------------------------------------------------------------------------------
// Bytes and Base64

function toBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function fromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The PIN member of a request, left out when the page has no PIN: the service then asks the user
// in its own prompt (or the reader's PIN pad), and the PIN never passes through the page.
function pinParam(name, pin) {
  return pin === undefined || pin === null ? {} : { [name]: pin };
}

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === 'string') return new TextEncoder().encode(value);
  throw new TypeError('expected bytes (Uint8Array, ArrayBuffer or string)');
}

// A CK_ULONG attribute value: little-endian, as wide as the module's unsigned long (8 bytes on
// the 64-bit Linux desktops the service runs on).
function ulongBytes(value) {
  const bytes = new Uint8Array(8);
  let v = BigInt(value);
  for (let i = 0; i < 8; ++i, v >>= 8n) bytes[i] = Number(v & 0xFFn);
  return bytes;
}

function readUlong(bytes) {
  let v = 0n;
  for (let i = bytes.length - 1; i >= 0; --i) v = (v << 8n) | BigInt(bytes[i]);
  return v;
}

function concatBytes(a, b) {
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a);
  joined.set(b, a.length);
  return joined;
}

async function sha256(bytes) {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new TypeError('signing on this token needs WebCrypto (crypto.subtle), found only in secure contexts');
  return new Uint8Array(await subtle.digest('SHA-256', bytes));
}

function sameBytes(a, b) {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// ---------------------------------------------------------------------------------------------
// Reply and request texts. Ids and handles may be wider than a double holds exactly, so a reply's
// integers beyond 2^53 become BigInt and requests write BigInt (and digit strings) back as given.

function parseReply(text) {
  let pos = 0;
  const fail = () => { throw new SyntaxError(`not JSON at ${pos}`); };
  const space = () => { while (pos < text.length && ' \t\r\n'.includes(text[pos])) ++pos; };
  const literal = (word, value) => {
    if (text.startsWith(word, pos)) { pos += word.length; return value; }
    return fail();
  };
  const string = () => {
    const start = pos++;
    while (pos < text.length && text[pos] !== '"') pos += text[pos] === '\\' ? 2 : 1;
    if (pos >= text.length) fail();
    return JSON.parse(text.slice(start, ++pos));
  };
  const number = () => {
    const match = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(pos, pos + 400));
    if (!match) fail();
    pos += match[0].length;
    const value = Number(match[0]);
    if (match[2] === undefined && match[3] === undefined && !Number.isSafeInteger(value)) return BigInt(match[0]);
    return value;
  };
  const value = (depth) => {
    if (depth > 64) fail();
    space();
    const c = text[pos];
    if (c === '{') return object(depth);
    if (c === '[') return array(depth);
    if (c === '"') return string();
    if (c === 't') return literal('true', true);
    if (c === 'f') return literal('false', false);
    if (c === 'n') return literal('null', null);
    return number();
  };
  const object = (depth) => {
    const out = {};
    ++pos; space();
    if (text[pos] === '}') { ++pos; return out; }
    for (;;) {
      space();
      if (text[pos] !== '"') fail();
      const key = string();
      space();
      if (text[pos++] !== ':') fail();
      out[key] = value(depth + 1);
      space();
      const c = text[pos++];
      if (c === '}') return out;
      if (c !== ',') fail();
    }
  };
  const array = (depth) => {
    const out = [];
    ++pos; space();
    if (text[pos] === ']') { ++pos; return out; }
    for (;;) {
      out.push(value(depth + 1));
      space();
      const c = text[pos++];
      if (c === ']') return out;
      if (c !== ',') fail();
    }
  };
  const result = value(0);
  space();
  if (pos !== text.length) fail();
  return result;
}

// Apostrophes go as \u0027, which the service decodes like any escape: an older service took a raw
// one for a double quote.
function jsonString(text) {
  return JSON.stringify(text).replace(/'/g, '\\u0027');
}

function writeRequest(value) {
  if (value === null || value === undefined) return 'null';
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'boolean') return value ? '1' : '0';
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new TypeError('numbers in requests must be finite');
    return String(value);
  }
  if (typeof value === 'string') return jsonString(value);
  if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) return jsonString(toBase64(asBytes(value)));
  if (Array.isArray(value)) return `[${value.map(writeRequest).join(',')}]`;
  const members = Object.entries(value).filter(([, v]) => v !== undefined);
  return `{${members.map(([k, v]) => `${jsonString(k)}:${writeRequest(v)}`).join(',')}}`;
}

function decodeBinaryMembers(method, reply) {
  for (const path of BINARY_REPLY_MEMBERS[method] ?? []) decodeAt(reply, path.split('.'));
  return reply;
}

// A template comes back as one object or as an array of them: each element is followed.
function decodeAt(holder, keys) {
  if (Array.isArray(holder)) {
    for (const element of holder) decodeAt(element, keys);
    return;
  }
  if (!holder || typeof holder !== 'object') return;
  const [key, ...rest] = keys;
  if (rest.length > 0) decodeAt(holder[key], rest);
  else if (typeof holder[key] === 'string') holder[key] = fromBase64(holder[key]);
}

// ---------------------------------------------------------------------------------------------
// Certificates (DER): just enough of X.509 to find the serial number and the public key.

function derElement(bytes, pos) {
  const tag = bytes[pos];
  let length = bytes[pos + 1];
  let header = 2;
  if (length & 0x80) {
    const count = length & 0x7F;
    if (count === 0 || count > 4) throw new TypeError('unsupported DER length');
    length = 0;
    for (let i = 0; i < count; ++i) length = length * 256 + bytes[pos + 2 + i];
    header += count;
  }
  const end = pos + header + length;
  if (tag === undefined || end > bytes.length) throw new TypeError('truncated DER');
  return { tag, start: pos, content: pos + header, end };
}

function derChildren(bytes, element) {
  const children = [];
  for (let pos = element.content; pos < element.end;) {
    const child = derElement(bytes, pos);
    children.push(child);
    pos = child.end;
  }
  return children;
}

const OID_EC_PUBLIC_KEY = '2a8648ce3d0201';
const OID_RSA_ENCRYPTION = '2a864886f70d010101';

function parseCertificate(der) {
  const certificate = derElement(der, 0);
  const tbs = derChildren(der, derChildren(der, certificate)[0]);
  const fields = tbs[0].tag === 0xA0 ? tbs.slice(1) : tbs;
  const serial = fields[0];
  const spki = fields[5];
  const algorithm = derChildren(der, derChildren(der, spki)[0]);
  let serialBytes = der.subarray(serial.content, serial.end);
  while (serialBytes.length > 1 && serialBytes[0] === 0) serialBytes = serialBytes.subarray(1);
  const oid = hex(der.subarray(algorithm[0].content, algorithm[0].end));
  return {
    serial: hex(serialBytes).toUpperCase(),
    publicKeyInfo: der.slice(spki.start, spki.end),
    keyType: oid === OID_EC_PUBLIC_KEY ? 'EC' : oid === OID_RSA_ENCRYPTION ? 'RSA' : 'unknown',
  };
}

// Serial numbers compare as numbers written in hexadecimal: case and leading zeros do not count.
function sameSerial(a, b) {
  const norm = (s) => String(s).replace(/[\s:]/g, '').toLowerCase().replace(/^0+(?=.)/, '');
  return norm(a) === norm(b);
}

function decodeCertificate(entry) {
  const list = Array.isArray(entry.LIST) ? entry.LIST : [];
  const value = list.find((item) => item.startsWith('CKA_VALUE='));
  const subject = list.find((item) => item.startsWith('CKA_SUBJECT='));
  const names = list.filter((item) => item !== value && item !== subject);
  const der = value ? fromBase64(value.slice('CKA_VALUE='.length)) : new Uint8Array(0);
  let parsed = { serial: undefined, publicKeyInfo: undefined, keyType: undefined };
  try { if (der.length) parsed = parseCertificate(der); } catch { /* not X.509: listed without them */ }
  return {
    label: entry.CKA_LABEL,
    der,
    subject: names.join(', '),
    names: names.map((item) => {
      const at = item.indexOf('=');
      return { type: item.slice(0, at), value: item.slice(at + 1) };
    }),
    ...parsed,
  };
}

// ---------------------------------------------------------------------------------------------
// Connection

function isLoopbackHost(host) {
  return host === 'localhost' || host === '[::1]' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

function servicePageOf(url) {
  const parsed = new URL(url);
  return `https://${parsed.host}/`;
}

function pageIsLoopback() {
  const location = globalThis.location;
  return !location || isLoopbackHost(location.hostname);
}

async function permissionState() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions?.query) return 'unsupported';
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // This browser does not know that name.
    }
  }
  return 'unsupported';
}

function accessError(url) {
  return new TokenBridgeError(
    `The browser blocked this page from reaching tokenbridge at ${url}: allow the "loopback-network` +
    '" (local network access) permission for this site, from a click so the prompt can show, or in ' +
    'the site settings; in an iframe, the frame needs allow="loopback-network".',
    { code: ERROR_CODES.LOCAL_NETWORK_ACCESS });
}

function unreachableError(url) {
  const page = servicePageOf(url);
  return new TokenBridgeError(
    `tokenbridge is not reachable at ${url}. Open ${page} in this browser: if it does not load, ` +
    'the service is not running (start tokenbridge); if the browser warns about its certificate, ' +
    'run "tokenbridge cert" and "tokenbridge trust" and restart the browser.',
    { code: ERROR_CODES.NOT_REACHABLE });
}

// Why a socket failed to open, as far as a page can tell. The page's host name does not settle
// whether the browser applied the check (address-space overrides, proxies), the denial does.
async function openFailure(url) {
  if ((await permissionState()) === 'denied') return accessError(url);
  return unreachableError(url);
}

class TokenBridgeClient {
  constructor(socket, url) {
    this.url = url;
    this._socket = socket;
    this._queue = [];      // requests not yet sent: {text, method, resolve, reject}
    this._inFlight = null; // the request whose reply is awaited
    this._closed = null;   // the error every later call gets once the connection has ended
    socket.onmessage = (event) => this._onReply(event.data);
    socket.onclose = (event) => this._onClosed(event);
    socket.onerror = () => {};
  }

  // Resolves to the reply object; rejects with TokenBridgeError when its result is not 0.
  call(method, params) {
    if (typeof method !== 'string' || method === '')
      return Promise.reject(new TypeError('method must be a non-empty string'));
    if (this._closed) return Promise.reject(this._closed);
    let text;
    try {
      text = `{"method":${jsonString(method)},"params":${writeRequest(params ?? {})}}`;
    } catch (error) {
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      this._queue.push({ text, method, resolve, reject });
      this._sendNext();
    });
  }

  close() {
    this._fail(new TokenBridgeError('the connection was closed by this page', { code: ERROR_CODES.CLOSED }));
    try { this._socket.close(); } catch { /* already closing */ }
  }

  get closed() {
    return this._closed !== null;
  }

  // The service answers the requests of one connection in order, one reply each; one request at
  // a time is on the wire, so a reply can only belong to the request in flight.
  _sendNext() {
    if (this._inFlight || this._queue.length === 0 || this._closed) return;
    this._inFlight = this._queue.shift();
    try {
      this._socket.send(this._inFlight.text);
    } catch (error) {
      this._fail(new TokenBridgeError(`could not send ${this._inFlight.method}: ${error.message}`,
        { code: ERROR_CODES.CLOSED, method: this._inFlight.method }));
    }
  }

  _onReply(data) {
    const request = this._inFlight;
    if (!request) return;
    this._inFlight = null;
    let reply;
    try {
      reply = parseReply(String(data));
      if (reply === null || typeof reply !== 'object' || typeof reply.result !== 'number') throw new SyntaxError();
    } catch {
      request.reject(new TokenBridgeError(`${request.method}: the service sent something that is not a reply`,
        { code: ERROR_CODES.BAD_REPLY, method: request.method, error: String(data).slice(0, 200) }));
      this._sendNext();
      return;
    }
    if (reply.result !== 0) request.reject(replyError(request.method, reply));
    else request.resolve(decodeBinaryMembers(request.method, reply));
    this._sendNext();
  }

  _onClosed(event) {
    if (event?.code === CLOSE_NOT_APPROVED) {
      const reason = typeof event.reason === 'string' ? event.reason : '';
      this._fail(new TokenBridgeError(`tokenbridge did not let this site in: ${reason || 'not approved'}`,
        { code: ERROR_CODES.NOT_APPROVED, reason }));
      return;
    }
    this._fail(new TokenBridgeError('the connection to tokenbridge ended', { code: ERROR_CODES.CLOSED }));
  }

  _fail(error) {
    if (this._closed) return;
    this._closed = error;
    const pending = this._inFlight ? [this._inFlight, ...this._queue] : this._queue;
    this._inFlight = null;
    this._queue = [];
    for (const request of pending)
      request.reject(new TokenBridgeError(`${request.method}: ${error.message}`,
        { code: error.code, method: request.method, reason: error.reason }));
  }

  // --- helpers for the common flows ---

  async loadModule(module) {
    if (module) await this.call('loadPKCS11', { path: module });
  }

  // The modules the service would load ({name, path} each), found without loading any: offer
  // them to the user instead of asking for a file path.
  async listModules() {
    const reply = await this.call('listModules');
    return Array.isArray(reply.modules) ? reply.modules.map(({ name, path }) => ({ name, path })) : [];
  }

  // The first certificate of every token that accepts the PIN, decoded. Without a pin the
  // service asks the user for it in its own prompt, so the page never holds it.
  async listCertificates({ module = '', pin } = {}) {
    const reply = await this.call('ZEL_GetCertList', { path: module, ...pinParam('password', pin) });
    const list = Array.isArray(reply.certList) ? reply.certList : [];
    return list.filter((entry) => entry && entry.CKA_LABEL !== undefined).map(decodeCertificate);
  }

  // Signs data with the private key of a token's certificate (same CKA_ID): the token in slotID,
  // or the one holding the certificate with certificateSerial, looked for on every slot that holds a
  // token. A slot that cannot be opened, or whose token refuses the login for another reason than
  // the PIN, is passed over; a PIN error ends the search at once. Each session is its own, and is
  // always logged out and closed, whatever fails. Without a pin the service asks the user for it.
  async sign({ module, slotID, certificateSerial, pin, mechanism, data } = {}) {
    if (slotID === undefined && certificateSerial === undefined)
      throw new TypeError('sign needs slotID or certificateSerial');
    const bytes = asBytes(data ?? new Uint8Array(0));
    await this.loadModule(module);
    const which = certificateSerial !== undefined ? `with serial number ${certificateSerial}` : `in slot ${slotID}`;
    if (slotID !== undefined) {
      const done = await this._signOnSlot(slotID, certificateSerial, pin, mechanism, bytes);
      if (done) return done;
      throw new TokenBridgeError(`no certificate ${which} was found on a token`, { code: ERROR_CODES.NOT_FOUND });
    }
    const passedOver = [];
    for (const slot of (await this.call('C_GetSlotList', { tokenPresent: 1 })).pSlotList ?? []) {
      try {
        const done = await this._signOnSlot(slot, certificateSerial, pin, mechanism, bytes);
        if (done) return done;
      } catch (error) {
        if (!error?.[PASS_OVER]) throw error;
        passedOver.push(`slot ${slot}: ${error.message}`);
      }
    }
    const skipped = passedOver.length ? ` (passed over ${passedOver.join('; ')})` : '';
    throw new TokenBridgeError(`no certificate ${which} was found on a token${skipped}`, { code: ERROR_CODES.NOT_FOUND });
  }

  async _signOnSlot(slotID, serial, pin, mechanism, data) {
    const { phSession: hSession } = await this.call('C_OpenSession', { slotID }).catch((error) => {
      error[PASS_OVER] = true;
      throw error;
    });
    let loggedIn = false;
    try {
      const certificate = await this._findCertificate(hSession, serial);
      if (!certificate) return null;
      // Already logged in: another session of this page did it, and keeps it (no log-out here).
      loggedIn = await this.call('C_Login', { hSession, userType: CKU_USER, ...pinParam('pPin', pin) }).then(() => true, (error) => {
        if (error.result === CKR_USER_ALREADY_LOGGED_IN) return false;
        error[PASS_OVER] = !CKR_PIN_FAILURES.has(error.result);
        throw error;
      });
      const hKey = await this._findPrivateKey(hSession, certificate.id);
      if (hKey === undefined)
        throw new TokenBridgeError(`the token has no private key with the certificate's CKA_ID ${hex(certificate.id)}`,
          { code: ERROR_CODES.NOT_FOUND });
      const how = mechanism !== undefined ? { mechanism, pData: data } : await this._howToSign(slotID, certificate, data);
      await this.call('C_SignInit', { hSession, mechanism: how.mechanism, hKey });
      const { pSignature } = await this.call('C_Sign', { hSession, pData: how.pData });
      return { signature: pSignature, certificate, slotID, mechanism: how.mechanism };
    } finally {
      await this._release(hSession, loggedIn);
    }
  }

  // The token's own SHA-256 mechanism for the key when it lists one (or when it lists none at
  // all: a module may not answer the list), else its plain one over a digest made here.
  async _howToSign(slotID, certificate, data) {
    const signing = SIGNING[certificate.keyType];
    if (!signing)
      throw new TokenBridgeError('the certificate\'s key is neither RSA nor EC: pass a mechanism',
        { code: ERROR_CODES.NOT_FOUND });
    const offered = await this.call('C_GetMechanismList', { slotID }).then((reply) => reply.pMechanismList, () => undefined);
    const has = (wanted) => !Array.isArray(offered) || offered.some((m) => Number(m) === wanted);
    if (has(signing.combined)) return { mechanism: signing.combined, pData: data };
    if (has(signing.raw)) return { mechanism: signing.raw, pData: signing.prepare(await sha256(data)) };
    throw new TokenBridgeError(`the token offers no ${certificate.keyType} signing mechanism`,
      { code: ERROR_CODES.NOT_FOUND });
  }

  // Clean-up must not hide the error that brought us here, nor stop at its own first failure.
  async _release(hSession, loggedIn) {
    if (this._closed) return;
    if (loggedIn) await this.call('C_Logout', { hSession }).catch(() => {});
    await this.call('C_CloseSession', { hSession }).catch(() => {});
  }

  async _findObjects(hSession, type, value) {
    await this.call('C_FindObjectsInit', { hSession, pTemplate: { type, pValue: value } });
    try {
      return (await this.call('C_FindObjects', { hSession })).phObject ?? [];
    } finally {
      await this.call('C_FindObjectsFinal', { hSession }).catch(() => {});
    }
  }

  async _attribute(hSession, hObject, type) {
    return (await this.call('C_GetAttributeValue', { hSession, hObject, type })).pTemplate.pValue;
  }

  async _findCertificate(hSession, serial) {
    for (const hObject of await this._findObjects(hSession, CKA_CLASS, ulongBytes(CKO_CERTIFICATE))) {
      const der = await this._attribute(hSession, hObject, CKA_VALUE);
      let parsed;
      try { parsed = parseCertificate(der); } catch { continue; }
      if (serial !== undefined && !sameSerial(parsed.serial, serial)) continue;
      const id = await this._attribute(hSession, hObject, CKA_ID);
      return { der, id, ...parsed };
    }
    return null;
  }

  async _findPrivateKey(hSession, id) {
    const handles = await this._findObjects(hSession, CKA_ID, id);
    for (const hObject of handles) {
      const objectClass = await this._attribute(hSession, hObject, CKA_CLASS).catch((error) => {
        if (error.result === CKR_USER_NOT_LOGGED_IN) return new Uint8Array(0);
        throw error;
      });
      if (objectClass.length && readUlong(objectClass) === BigInt(CKO_PRIVATE_KEY)) return hObject;
    }
    return undefined;
  }
}

function openSocket(WebSocketImpl, url, timeoutMs) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocketImpl(url);
    } catch (error) {
      reject(new TokenBridgeError(`cannot connect to ${url}: ${error.message}`, { code: ERROR_CODES.NOT_REACHABLE }));
      return;
    }
    let settled = false;
    const settle = (action) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.onopen = socket.onerror = socket.onclose = null;
      action();
    };
    const timer = setTimeout(() => settle(() => {
      try { socket.close(); } catch { /* not open */ }
      reject(new TokenBridgeError(`tokenbridge at ${url} did not answer within ${timeoutMs} ms`,
        { code: ERROR_CODES.TIMEOUT }));
    }), timeoutMs);
    socket.onopen = () => settle(() => resolve(socket));
    const failed = () => settle(() => openFailure(url).then(reject, reject));
    socket.onerror = failed;
    socket.onclose = failed;
  });
}

const TokenBridge = Object.freeze({
  version: VERSION,
  defaultUrl: DEFAULT_URL,
  errors: ERROR_CODES,

  // Opens a connection; resolves to a client once the socket is open. Call it from a user
  // gesture (a click) on pages that are not on a loopback address, so the browser can ask for
  // the "loopback-network" permission.
  async connect({ url = DEFAULT_URL, timeoutMs = DEFAULT_TIMEOUT_MS, WebSocket: WebSocketImpl } = {}) {
    const Impl = WebSocketImpl ?? globalThis.WebSocket;
    if (typeof Impl !== 'function') throw new TypeError('no WebSocket implementation available');
    if (!pageIsLoopback() && (await permissionState()) === 'denied') throw accessError(url);
    return new TokenBridgeClient(await openSocket(Impl, url, timeoutMs), url);
  },

  // The browser's "loopback-network" permission for this page: 'granted', 'denied', 'prompt',
  // or 'unsupported' where the browser has no such permission (no prompt will come).
  permissionState,

  // Helpers also useful outside a connection.
  ckrName,
  parseCertificate,
  toBase64,
  fromBase64,
});

// -- module exports (the classic form replaces what follows with globals) --
export { TokenBridge, TokenBridgeError, TokenBridgeClient };
export default TokenBridge;
