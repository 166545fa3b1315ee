// The service's own page, built on the client library like any other site.
// Every text from the token or from other sites goes in as text, never as markup.
import { TokenBridge } from './tokenbridge.js';

const CKF_TOKEN_INITIALIZED = 0x400;
const $ = (id) => document.getElementById(id);
const url = `wss://${location.host}/`;
let client = null;
let module = '';
let certificates = [];

async function connection() {
  if (!client || client.closed) {
    client = await TokenBridge.connect({ url });
    say('connection', `Connected to ${url}`, 'ok');
  }
  return client;
}

// The service may stop while the page stays open: say so rather than go on showing "Connected".
function watchConnection() {
  setInterval(() => {
    if (client && client.closed)
      say('connection', `The service at ${url} has stopped. Start tokenbridge again, then reload this page.`, 'bad');
  }, 1000);
}

function say(id, text, kind = '') {
  const element = $(id);
  element.textContent = text;
  element.className = kind ? `note ${kind}` : 'note';
}

function cell(row, text) {
  const td = row.insertCell();
  td.textContent = text;
  return td;
}

function describe(error) {
  return error && error.message ? error.message : String(error);
}

async function showService() {
  const bridge = await connection();
  const info = await bridge.call('getServiceInfo');
  module = info.loadedModule || info.module;
  $('version').textContent = info.version;
  $('module').textContent = module || '(none configured)';
  await showModules(bridge);
}

// The modules the service would load, offered instead of a typed path.
async function showModules(bridge) {
  const choice = $('module-choice');
  const modules = await bridge.listModules();
  if (module && !modules.some((entry) => entry.path === module)) modules.unshift({ name: module, path: module });
  choice.replaceChildren(...modules.map(({ name, path }) => {
    const option = document.createElement('option');
    option.value = path;
    option.textContent = name === path ? path : `${name} (${path})`;
    return option;
  }));
  choice.value = module;
  choice.disabled = modules.length === 0;
}

async function chooseModule() {
  module = $('module-choice').value;
  $('module').textContent = module;
  $('certificate-rows').replaceChildren();
  $('sign').disabled = true;
  try {
    await showTokens();
  } catch (error) {
    say('tokens-note', describe(error), 'bad');
  }
}

async function showTokens() {
  const rows = $('token-rows');
  rows.replaceChildren();
  const bridge = await connection();
  await bridge.loadModule(module);
  const { pSlotList: slots } = await bridge.call('C_GetSlotList', { tokenPresent: 1 });
  let tokens = 0;
  for (const slotID of slots) {
    const { pInfo } = await bridge.call('C_GetTokenInfo', { slotID });
    const row = rows.insertRow();
    cell(row, String(slotID));
    // A slot without an initialised token (SoftHSM2 always offers one) holds nothing to use.
    if (!(pInfo.flags & CKF_TOKEN_INITIALIZED)) {
      row.className = 'empty';
      cell(row, '(empty slot)');
      cell(row, '–');
      continue;
    }
    tokens += 1;
    cell(row, pInfo.label.trim());
    cell(row, pInfo.serialNumber.trim());
  }
  say('tokens-note', tokens ? '' : 'No token is present.');
}

// No PIN in the page is the way to go: the service then asks in the desktop's own prompt.
function typedPin() {
  return $('pin').value || undefined;
}

async function listCertificates(event) {
  event.preventDefault();
  const rows = $('certificate-rows');
  rows.replaceChildren();
  $('sign').disabled = true;
  say('certificates-note', 'Reading the tokens…');
  try {
    const bridge = await connection();
    certificates = await bridge.listCertificates({ module, pin: typedPin() });
  } catch (error) {
    say('certificates-note', describe(error), 'bad');
    return;
  }
  certificates.forEach((certificate, index) => {
    const row = rows.insertRow();
    const choice = document.createElement('input');
    Object.assign(choice, { type: 'radio', name: 'certificate', value: String(index), checked: index === 0 });
    row.insertCell().append(choice);
    cell(row, certificate.label);
    cell(row, certificate.subject);
    cell(row, certificate.serial ?? '–');
    cell(row, certificate.keyType ?? '–');
  });
  $('sign').disabled = certificates.length === 0;
  say('certificates-note', certificates.length ? '' : 'No token accepted the PIN, or none holds a certificate.');
}

const CURVES = { '2a8648ce3d030107': 'P-256', '2b81040022': 'P-384', '2b81040023': 'P-521' };

function curveOf(publicKeyInfo) {
  const text = Array.from(publicKeyInfo, (b) => b.toString(16).padStart(2, '0')).join('');
  return Object.entries(CURVES).find(([oid]) => text.includes(oid))?.[1];
}

// Checks the token's signature with WebCrypto and the public key of the token's certificate.
async function verify(certificate, signature, data) {
  if (certificate.keyType === 'RSA') {
    const algorithm = { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' };
    const key = await crypto.subtle.importKey('spki', certificate.publicKeyInfo, algorithm, false, ['verify']);
    return crypto.subtle.verify(algorithm, key, signature, data);
  }
  if (certificate.keyType === 'EC') {
    const key = await crypto.subtle.importKey('spki', certificate.publicKeyInfo,
      { name: 'ECDSA', namedCurve: curveOf(certificate.publicKeyInfo) }, false, ['verify']);
    return crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, signature, data);
  }
  throw new Error('the certificate holds a key this page cannot check');
}

async function signAndVerify(event) {
  event.preventDefault();
  const chosen = document.querySelector('input[name=certificate]:checked');
  const certificate = certificates[Number(chosen?.value ?? 0)];
  if (!certificate) return;
  const data = new TextEncoder().encode($('sign-text').value);
  $('signature').textContent = '';
  say('sign-result', 'Signing on the token…');
  try {
    const bridge = await connection();
    const signed = await bridge.sign({ module, certificateSerial: certificate.serial, pin: typedPin(), data });
    $('signature').textContent = TokenBridge.toBase64(signed.signature);
    const valid = await verify(certificate, signed.signature, data);
    say('sign-result', valid ? 'Signature valid: verified in this page with the certificate\'s public key.'
      : 'Signature NOT valid.', valid ? 'ok' : 'bad');
  } catch (error) {
    say('sign-result', describe(error), 'bad');
  }
}

// "listOrigins" answers with a list per state.
function originEntries(reply) {
  const entries = [];
  for (const state of ['pending', 'approved'])
    for (const origin of Array.isArray(reply[state]) ? reply[state] : []) entries.push({ origin, state });
  return entries;
}

async function originAction(method, origin) {
  try {
    await (await connection()).call(method, { origin });
    say('origins-note', '');
  } catch (error) {
    say('origins-note', describe(error), 'bad');
  }
  await showOrigins();
}

function originButton(row, text, method, origin) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = text;
  button.addEventListener('click', () => originAction(method, origin));
  row.lastChild.append(button, ' ');
}

// Shown only where the service keeps a list of approved sites and lets this page manage it.
async function showOrigins() {
  let reply;
  try {
    reply = await (await connection()).call('listOrigins');
  } catch {
    $('origins').hidden = true;
    return;
  }
  const rows = $('origin-rows');
  rows.replaceChildren();
  for (const { origin, state } of originEntries(reply)) {
    const row = rows.insertRow();
    cell(row, origin);
    cell(row, state);
    row.insertCell();
    if (state !== 'approved') originButton(row, 'Approve', 'approveOrigin', origin);
    originButton(row, 'Remove', 'removeOrigin', origin);
  }
  $('origins').hidden = false;
}

// The checks a page can make itself; `tokenbridge doctor` makes the rest.
function check(name, state, found) {
  const row = $('check-rows').insertRow();
  cell(row, name);
  cell(row, state).className = { ok: 'ok', fail: 'bad' }[state] || '';
  cell(row, found);
}

async function showChecks(connectError) {
  check('service', connectError ? 'fail' : 'ok', connectError ? `${describe(connectError)} Fix: start the service.`
    : `connected to ${url}`);
  check('certificate', 'ok', 'this browser trusts it: the page came from the service over HTTPS');
  if (connectError) return;
  const modules = await client.listModules().catch(() => []);
  check('modules', modules.length ? 'ok' : 'fail', modules.length ? modules.map((entry) => entry.path).join(', ')
    : 'none found. Fix: install your token\'s module or set TOKENBRIDGE_MODULE.');
  const tokens = $('token-rows').rows.length;
  check('tokens', tokens ? 'ok' : 'info', tokens ? `${tokens} in ${module}` : `none in ${module || 'the start-up module'}`);
  const permission = await TokenBridge.permissionState();
  check('local network access', 'info', `"loopback-network" is ${permission} here; other sites' pages may ` +
    'need it (Chromium asks from a click), this page does not');
}

async function start() {
  $('list-form').addEventListener('submit', listCertificates);
  $('sign-form').addEventListener('submit', signAndVerify);
  $('module-choice').addEventListener('change', chooseModule);
  watchConnection();
  try {
    await showService();
  } catch (error) {
    say('connection', describe(error), 'bad');
    await showChecks(error);
    return;
  }
  try {
    await showTokens();
  } catch (error) {
    say('tokens-note', describe(error), 'bad');
  }
  await showChecks(null);
  await showOrigins();
}

start();
