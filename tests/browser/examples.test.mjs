// examples/sign.html as a site would serve it (beside a copy of tokenbridge.js, on an origin the
// service allows), driven in Debian's chromium by playwright-core; the signature it shows is
// checked against the token's certificate here.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createPublicKey, createVerify, X509Certificate } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = path.join(process.env.TB_BUILD_DIR || path.join(source, 'build'), 'tokenbridge');
const PIN = '123456';
const TIMEOUT = 60000;

let work; let home; let service; let site; let page; let context; let tokenDir;

function run(command, args, env = process.env) {
  const done = spawnSync(command, args, { env, encoding: 'utf8' });
  assert.equal(done.status, 0, `${command} ${args.join(' ')}:\n${done.stdout}${done.stderr}`);
  return done.stdout;
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

async function freePort() {
  const probe = net.createServer();
  const port = await listen(probe);
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function waitForPort(port) {
  for (const deadline = Date.now() + TIMEOUT; Date.now() < deadline;) {
    assert.equal(service.exitCode, null, 'tokenbridge exited while starting');
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`tokenbridge did not listen on ${port}`);
}

// The site: the example page and the library, as a site developer copies them.
function exampleSite() {
  const files = { '/sign.html': ['text/html', path.join(source, 'examples/sign.html')],
    '/tokenbridge.js': ['text/javascript', path.join(source, 'web/tokenbridge.js')] };
  return http.createServer((request, response) => {
    const file = files[new URL(request.url, 'http://x').pathname];
    if (file === undefined) { response.statusCode = 404; response.end(); return; }
    response.setHeader('Content-Type', file[0]);
    response.end(readFileSync(file[1]));
  });
}

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tb-example-'));
  home = path.join(work, 'home');
  mkdirSync(home);
  tokenDir = path.join(work, 'token');
  run(path.join(source, 'scripts/softhsm-token'), [tokenDir, '--pin', PIN]);
  const env = { ...process.env, HOME: home, TOKENBRIDGE_DATA_DIR: '', XDG_DATA_HOME: '' };
  run(binary, ['cert'], env);
  run(binary, ['trust'], env);
  site = exampleSite();
  const sitePort = await listen(site);
  const port = await freePort();
  const data = path.join(home, '.local/share/tokenbridge');
  service = spawn(binary, [], {
    cwd: work,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...env, TOKENBRIDGE_ADDRESS: '127.0.0.1', TOKENBRIDGE_PORT: String(port), TOKENBRIDGE_TRACE: '0',
      TOKENBRIDGE_CERT: path.join(data, 'localhost.crt'), TOKENBRIDGE_KEY: path.join(data, 'localhost.key'),
      TOKENBRIDGE_ALLOWED_ORIGINS: `http://127.0.0.1:${sitePort}`,
      SOFTHSM2_CONF: path.join(tokenDir, 'softhsm2.conf') },
  });
  await waitForPort(port);
  context = await chromium.launchPersistentContext(mkdtempSync(path.join(work, 'profile-')), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    timeout: TIMEOUT,
  });
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(`http://127.0.0.1:${sitePort}/sign.html?service=wss://127.0.0.1:${port}/`);
});

after(async () => {
  await context?.close();
  site?.close();
  service?.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});

async function click(button, pin) {
  await page.fill('#pin', pin);
  await page.evaluate(() => { document.getElementById('message').textContent = ''; });
  await page.click(button);
  await page.waitForFunction(() => !['', 'Reading the token...', 'Signing...']
    .includes(document.getElementById('message').textContent), null, { timeout: TIMEOUT });
  return page.textContent('#message');
}

test('the example page lists, refuses a wrong PIN, and signs what the certificate verifies', { timeout: 4 * TIMEOUT }, async () => {
  assert.match(await click('#list', '000000'), /^No certificate found/);
  assert.equal(await page.isDisabled('#sign'), true);

  assert.equal(await click('#list', PIN), '1 certificate(s).');
  assert.match(await page.textContent('#certificates'), /signer: CN=Name, O=Org, C=CN/);

  assert.equal(await click('#sign', '000000'), 'Wrong PIN: try again.');
  assert.equal(await click('#sign', PIN), 'Signed.');
  const signature = Buffer.from(await page.textContent('#signature'), 'base64');
  const key = createPublicKey(new X509Certificate(readFileSync(path.join(tokenDir, 'signer.crt'))).publicKey
    .export({ type: 'spki', format: 'pem' }));
  assert.ok(createVerify('sha256').update('text to sign').verify(key, signature), 'the signature verifies');
});

test('a service that is not running is named as such', { timeout: 2 * TIMEOUT }, async () => {
  const url = new URL(page.url());
  url.searchParams.set('service', `wss://127.0.0.1:${await freePort()}/`);
  await page.goto(url.href);
  assert.match(await click('#list', PIN), /^tokenbridge is not running, or this browser does not trust it/);
});
