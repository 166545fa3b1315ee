// The service in Debian's firefox-esr, driven headless over WebDriver BiDi by puppeteer-core, with
// no certificate errors accepted: run with `node --test tests/browser/`. Firefox makes its own
// profile in a fresh HOME (the XDG place, as for a new user) before `tokenbridge cert` and
// `tokenbridge trust` run; the page must then load trusted in that profile and in one made later.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

import { CERT_LABEL, PIN, TIMEOUT, homeEnv, makeToken, run, softhsmModule, source, startService, version }
  from './fixtures.mjs';

const firefox = '/usr/bin/firefox-esr';
const NICKNAME = 'tokenbridge local CA';
// Between the service's looks for new profiles: short, so that a test waits little.
const TRUST_CHECK_MS = 300;

let work;
let home;
let profiles;  // the folder of profiles.ini, where Firefox put the profile it made
let service;
let port;
let foreign;   // an HTTPS server of another origin, its certificate from a test CA
let browser;   // Firefox on the profile it made itself

// Firefox as a new user starts it: it makes its profile, takes a shot of a blank page and ends.
function firstStart() {
  const shot = path.join(work, 'first.png');
  const done = spawnSync(firefox, ['--headless', '--screenshot', shot, 'about:blank'],
    { env: homeEnv(home), encoding: 'utf8', timeout: TIMEOUT });
  assert.equal(done.status, 0, done.stderr);
  return profileDirs()[0];
}

// The profile folders profiles.ini lists, in the order listed.
function profileDirs() {
  const ini = readFileSync(path.join(profiles, 'profiles.ini'), 'utf8');
  return [...ini.matchAll(/^Path=(.+)$/gm)].map((match) => path.join(profiles, match[1].trim()));
}

function holdsLocalCA(dir) {
  const listed = spawnSync('certutil', ['-L', '-d', `sql:${dir}`], { encoding: 'utf8' }).stdout || '';
  return listed.split('\n').some((line) => line.startsWith(NICKNAME) && line.trimEnd().endsWith('C,,'));
}

// A CA of the test and a certificate for 127.0.0.1 it signed, as a site developer would have.
function testCertificate() {
  const dir = path.join(work, 'test-ca');
  mkdirSync(dir);
  const file = (name) => path.join(dir, name);
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-keyout', file('ca.key'), '-out', file('ca.crt'), '-subj', '/CN=tokenbridge browser test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', file('site.key'),
    '-out', file('site.csr'), '-subj', '/CN=127.0.0.1']);
  const extensions = file('site.ext');
  run('sh', ['-c', `printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ${extensions}`]);
  run('openssl', ['x509', '-req', '-in', file('site.csr'), '-CA', file('ca.crt'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '1', '-extfile', extensions, '-out', file('site.crt')]);
  return { ca: file('ca.crt'), cert: readFileSync(file('site.crt')), key: readFileSync(file('site.key')) };
}

// A site on another origin that signs with the demo token through the client library.
async function foreignSite(tls) {
  const library = readFileSync(path.join(source, 'web/tokenbridge.js'));
  const html = `<!doctype html><button id="go">sign</button><pre id="out"></pre>
<script type="module">
import { TokenBridge } from '/tokenbridge.js';
document.getElementById('go').addEventListener('click', async () => {
  const out = document.getElementById('out');
  try {
    const client = await TokenBridge.connect({ url: 'wss://127.0.0.1:SERVICE_PORT/' });
    const module = '${softhsmModule}';
    const [certificate] = await client.listCertificates({ module, pin: '${PIN}' });
    const { signature } = await client.sign({ module, certificateSerial: certificate.serial, pin: '${PIN}',
      data: new TextEncoder().encode('signed in Firefox') });
    out.textContent = 'signed ' + signature.length + ' bytes with ' + certificate.label;
  } catch (error) {
    out.textContent = error.name + ' ' + error.code + ': ' + error.message;
  }
});
</script>`;
  const server = https.createServer({ cert: tls.cert, key: tls.key }, (request, response) => {
    const script = request.url === '/tokenbridge.js';
    response.setHeader('Content-Type', script ? 'text/javascript' : 'text/html');
    response.end(script ? library : html.replace('SERVICE_PORT', String(port)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

function launch(profile) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: firefox,
    protocol: 'webDriverBiDi',
    headless: true,
    acceptInsecureCerts: false,
    userDataDir: profile,
    env: homeEnv(home),
    timeout: TIMEOUT,
  });
}

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tb-firefox-'));
  home = path.join(work, 'home');
  mkdirSync(home);
  profiles = path.join(home, '.config/mozilla/firefox');
  const profile = firstStart();
  const tls = testCertificate();
  // The developer trusts the test CA in Firefox, as the site's own CA.
  run('certutil', ['-A', '-d', `sql:${profile}`, '-n', 'test CA', '-t', 'C,,', '-i', tls.ca]);
  const softhsmConf = makeToken(path.join(work, 'token'));
  foreign = await foreignSite(tls);
  ({ service, port } = await startService({ home, cwd: work, softhsmConf, settings: {
    TOKENBRIDGE_TRUST_CHECK_MS: String(TRUST_CHECK_MS),
    TOKENBRIDGE_ALLOWED_ORIGINS: `https://127.0.0.1:${foreign.address().port}` } }));
  assert.ok(holdsLocalCA(profile), 'trust reached the profile in the XDG place');
  browser = await launch(profile);
});

after(async () => {
  await browser?.close();
  foreign?.close();
  service?.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});

test('the service page loads trusted in the profile Firefox made, lists and signs', { timeout: 4 * TIMEOUT }, async () => {
  const page = await browser.newPage();
  try {
    const response = await page.goto(`https://127.0.0.1:${port}/`);
    assert.equal(response.status(), 200);
    const status = await page.$eval('#status', (e) => e.textContent);
    assert.ok(status.includes(`tokenbridge ${version} is running.`), status);
    await page.waitForSelector('#token-rows tr', { timeout: TIMEOUT });
    await page.type('#pin', PIN);
    await page.click('#list');
    await page.waitForSelector('#certificate-rows tr', { timeout: TIMEOUT });
    const certificate = await page.$$eval('#certificate-rows tr td', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(certificate.slice(1, 3), [CERT_LABEL, 'CN=Name, O=Org, C=CN']);
    await page.click('#sign');
    await page.waitForSelector('#sign-result.ok, #sign-result.bad', { timeout: TIMEOUT });
    assert.match(await page.$eval('#sign-result', (e) => e.textContent), /^Signature valid/);
    const checks = await page.$$eval('#check-rows tr',
      (rows) => rows.map((row) => `${row.cells[0].textContent}=${row.cells[1].textContent}`));
    assert.deepEqual(checks.slice(0, 2), ['service=ok', 'certificate=ok']);
  } finally {
    await page.close();
  }
});

test('a page of another origin, allowed by the list, signs through the client library', { timeout: 4 * TIMEOUT }, async () => {
  const page = await browser.newPage();
  try {
    await page.goto(`https://127.0.0.1:${foreign.address().port}/`);
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('out').textContent !== '', { timeout: TIMEOUT });
    assert.equal(await page.$eval('#out', (e) => e.textContent), `signed 256 bytes with ${CERT_LABEL}`);
  } finally {
    await page.close();
  }
});

test('a profile made after trust is trusted after the service\'s next look', { timeout: 4 * TIMEOUT }, async () => {
  run(firefox, ['--headless', '-CreateProfile', 'later'], homeEnv(home));
  const later = profileDirs().find((dir) => dir.endsWith('.later'));
  assert.ok(later, profileDirs().join());
  const deadline = Date.now() + TIMEOUT;
  while (!holdsLocalCA(later)) {
    assert.ok(Date.now() < deadline, 'the service did not trust the new profile');
    await new Promise((resolve) => setTimeout(resolve, TRUST_CHECK_MS));
  }
  const second = await launch(later);
  try {
    const page = await second.newPage();
    const response = await page.goto(`https://127.0.0.1:${port}/`);
    assert.equal(response.status(), 200);
    // Nothing else is trusted there: the test CA's site fails as any untrusted one would.
    await assert.rejects(page.goto(`https://127.0.0.1:${foreign.address().port}/`), /SEC_ERROR_UNKNOWN_ISSUER|MOZILLA_PKIX/);
  } finally {
    await second.close();
  }
});
