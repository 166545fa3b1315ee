// The service's page and a foreign page in Debian's chromium, driven headless by playwright-core:
// run with `node --test tests/browser/` (TB_BUILD_DIR names the build, default build/).
// Each browser runs with HOME set to a fresh directory in which `tokenbridge cert` and
// `tokenbridge trust` ran, and with no flag that ignores certificate errors.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { X509Certificate, verify } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

import {
  CERT_LABEL, PIN, TIMEOUT, build, launchChromium, makeToken, scriptedPrompt, softhsmModule, source, startService, version,
} from './fixtures.mjs';

let work;      // temporary directory of the whole file
let home;      // the browsers' HOME, holding the trusted local CA
let service;   // the tokenbridge process
let port;      // its port
let prompt;    // the scripted pinentry the service asks the user through: { scenario, record }

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tb-browser-'));
  home = path.join(work, 'home');
  mkdirSync(home);
  const softhsmConf = makeToken(path.join(work, 'token'));
  prompt = scriptedPrompt(path.join(work, 'prompt'));
  ({ service, port } = await startService({ home, cwd: work, softhsmConf,
    settings: { TOKENBRIDGE_ALLOWED_ORIGINS: 'ask', TOKENBRIDGE_PROMPT: prompt.program } }));
});

after(() => {
  service?.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});

// A browser of its own (fresh profile), seeing the HOME that trusts the local CA.
function browser(extraArgs = []) {
  return launchChromium(chromium, work, home, extraArgs);
}

test('the service page loads trusted and signs with the demo token, verified in the page', { timeout: 4 * TIMEOUT }, async () => {
  const context = await browser();
  try {
    const page = context.pages()[0] ?? await context.newPage();
    const response = await page.goto(`https://127.0.0.1:${port}/`);
    assert.equal(response.status(), 200);
    assert.match(await page.textContent('#status'), new RegExp(`tokenbridge ${version.replace(/\./g, '\\.')} is running\\.`));
    await page.waitForSelector('#token-rows tr', { timeout: TIMEOUT });
    assert.equal(await page.textContent('#module'), softhsmModule);
    const labels = await page.$$eval('#token-rows tr td:nth-child(2)', (cells) => cells.map((c) => c.textContent));
    assert.ok(labels.includes('tokenbridge-test'), labels.join());

    // The PIN field left empty, as the page suggests: the service's prompt supplies the PIN.
    writeFileSync(prompt.scenario, `pin ${PIN}\npin ${PIN}\n`);
    await page.click('#list');
    await page.waitForSelector('#certificate-rows tr', { timeout: TIMEOUT });
    const certificate = await page.$$eval('#certificate-rows tr td', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(certificate.slice(1, 3), [CERT_LABEL, 'CN=Name, O=Org, C=CN']);
    assert.equal(certificate[4], 'RSA');

    await page.click('#sign');
    await page.waitForSelector('#sign-result.ok, #sign-result.bad', { timeout: TIMEOUT });
    assert.match(await page.textContent('#sign-result'), /^Signature valid/);
    assert.ok((await page.textContent('#signature')).length > 300, 'an RSA-2048 signature in Base64');
    const asked = readFileSync(prompt.record, 'utf8').trim().split('\n').map((line) => JSON.parse(line))
      .filter((line) => line.command === 'SETDESC').map((line) => line.text);
    assert.deepEqual(asked, Array(2).fill(`https://127.0.0.1:${port} asks for the user PIN of the token "tokenbridge-test".`));
    writeFileSync(prompt.record, '');
    assert.equal(await page.isHidden('#origins'), false, 'the sites the user allowed, listed in ask mode');
    assert.equal(await page.evaluate(() => window.pwned), undefined, 'the label ran as markup');
    await page.screenshot({ path: path.join(build, 'browser-service-page.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

// A page on another port that Chromium treats as public, using the library it serves itself.
async function foreignPage() {
  const library = readFileSync(path.join(source, 'web/tokenbridge.js'));
  const html = `<!doctype html><button id="go">connect</button><pre id="out"></pre>
<script type="module">
import { TokenBridge } from '/tokenbridge.js';
document.getElementById('go').addEventListener('click', async () => {
  const out = document.getElementById('out');
  try {
    const client = await TokenBridge.connect({ url: 'wss://127.0.0.1:${port}/' });
    out.textContent = 'version ' + (await client.call('getServiceInfo')).version;
  } catch (error) {
    out.textContent = error.name + ' ' + error.code + ': ' + error.message;
  }
});
</script>`;
  const server = http.createServer((request, response) => {
    const script = request.url === '/tokenbridge.js';
    response.setHeader('Content-Type', script ? 'text/javascript' : 'text/html');
    response.end(script ? library : html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

test('a public page reaches the service only with the "loopback-network" permission', { timeout: 4 * TIMEOUT }, async () => {
  const server = await foreignPage();
  const origin = `http://127.0.0.1:${server.address().port}`;
  // The user allows the page once it reaches the service.
  writeFileSync(prompt.scenario, 'allow\n');
  try {
    for (const [setting, expected] of [['granted', `version ${version}`],
      ['denied', /^TokenBridgeError LOCAL_NETWORK_ACCESS: .*"loopback-network"/]]) {
      const context = await browser([`--ip-address-space-overrides=127.0.0.1:${server.address().port}=public`]);
      try {
        const page = context.pages()[0] ?? await context.newPage();
        const cdp = await context.newCDPSession(page);
        await cdp.send('Browser.setPermission', { permission: { name: 'loopback-network' }, setting, origin });
        await page.goto(`${origin}/`);
        await page.click('#go');
        await page.waitForFunction(() => document.getElementById('out').textContent !== '', null, { timeout: TIMEOUT });
        const out = await page.textContent('#out');
        if (typeof expected === 'string') assert.equal(out, expected, setting);
        else assert.match(out, expected, setting);
      } finally {
        await context.close();
      }
    }
    const shown = readFileSync(prompt.record, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(shown.filter((line) => line.command === 'SETDESC').map((line) => line.text),
      [`Allow ${origin} to use your security tokens?`], 'the user was asked once, naming the page\'s origin');
  } finally {
    server.close();
  }
});

// A site of its own origin (https://localhost on another port, with the local CA's certificate)
// signing through the client library without a PIN: the user allows the site and types the PIN in
// the service's prompt (the scripted pinentry), so the PIN is never in the page.
async function signingSite() {
  const data = path.join(home, '.local/share/tokenbridge');
  const library = readFileSync(path.join(source, 'web/tokenbridge.js'));
  const html = `<!doctype html><button id="sign">sign</button><pre id="out"></pre>
<script type="module">
import { TokenBridge } from '/tokenbridge.js';
document.getElementById('sign').addEventListener('click', async () => {
  const out = document.getElementById('out');
  try {
    const client = await TokenBridge.connect({ url: 'wss://127.0.0.1:${port}/' });
    const module = '${softhsmModule}';
    const [certificate] = await client.listCertificates({ module });
    const { signature } = await client.sign({ module, certificateSerial: certificate.serial, data: 'text to sign' });
    out.textContent = JSON.stringify({ der: TokenBridge.toBase64(certificate.der), signature: TokenBridge.toBase64(signature) });
    client.close();
  } catch (error) {
    out.textContent = 'failed: ' + error.code + ' ' + error.message;
  }
});
</script>`;
  const server = https.createServer({ cert: readFileSync(path.join(data, 'localhost.crt')),
    key: readFileSync(path.join(data, 'localhost.key')) }, (request, response) => {
    const script = request.url === '/tokenbridge.js';
    response.setHeader('Content-Type', script ? 'text/javascript' : 'text/html');
    response.end(script ? library : html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

test('a site signs with the PIN typed in the service\'s prompt, never in the page', { timeout: 4 * TIMEOUT }, async () => {
  const server = await signingSite();
  const origin = `https://localhost:${server.address().port}`;
  writeFileSync(prompt.scenario, `allow\npin ${PIN}\npin ${PIN}\n`);
  writeFileSync(prompt.record, '');
  const context = await browser();
  try {
    const page = context.pages()[0] ?? await context.newPage();
    const frames = [];
    page.on('websocket', (socket) => {
      socket.on('framesent', ({ payload }) => frames.push(String(payload)));
      socket.on('framereceived', ({ payload }) => frames.push(String(payload)));
    });
    await page.goto(`${origin}/`);
    await page.click('#sign');
    await page.waitForFunction(() => document.getElementById('out').textContent !== '', null, { timeout: 2 * TIMEOUT });
    const out = await page.textContent('#out');
    assert.ok(out.startsWith('{'), out);
    const { der, signature } = JSON.parse(out);
    const publicKey = new X509Certificate(Buffer.from(der, 'base64')).publicKey;
    assert.ok(verify('sha256', Buffer.from('text to sign'), publicKey, Buffer.from(signature, 'base64')));

    const shown = readFileSync(prompt.record, 'utf8').trim().split('\n').map((line) => JSON.parse(line))
      .filter((line) => line.command === 'SETDESC').map((line) => line.text);
    assert.deepEqual(shown, [`Allow ${origin} to use your security tokens?`,
      `${origin} asks for the user PIN of the token "tokenbridge-test".`,
      `${origin} asks for the user PIN of the token "tokenbridge-test".`]);
    // What the page sent and got: no PIN member, and the PIN nowhere.
    assert.ok(frames.some((frame) => frame.includes('"C_Login"')), frames.join('\n'));
    for (const frame of frames) {
      assert.ok(!frame.includes(PIN), frame);
      assert.ok(!/"(pPin|password)"/.test(frame), frame);
    }
    assert.ok(!(await page.content()).includes(PIN));
  } finally {
    await context.close();
    server.close();
  }
});
