// examples/sign.html as a site would serve it (beside a copy of tokenbridge.js, on an origin the
// service allows), driven in Debian's chromium by playwright-core; the signature it shows is
// checked against the token's certificate here.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { X509Certificate, verify } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { CERT_LABEL, PIN, TIMEOUT, freePort, launchChromium, makeToken, source, startService } from './fixtures.mjs';

let work; let service; let site; let page; let context; let tokenDir;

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
  const home = path.join(work, 'home');
  mkdirSync(home);
  tokenDir = path.join(work, 'token');
  const softhsmConf = makeToken(tokenDir);
  site = exampleSite();
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  let port;
  ({ service, port } = await startService({ home, cwd: work, softhsmConf, settings: {
    TOKENBRIDGE_TRACE: '0', TOKENBRIDGE_ALLOWED_ORIGINS: `http://127.0.0.1:${site.address().port}` } }));
  context = await launchChromium(chromium, work, home);
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(`http://127.0.0.1:${site.address().port}/sign.html?service=wss://127.0.0.1:${port}/`);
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
  assert.equal(await page.textContent('#certificates'), ` ${CERT_LABEL}: CN=Name, O=Org, C=CN`, 'the label shown as text');
  assert.equal(await page.evaluate(() => window.pwned), undefined, 'the label ran as markup');

  assert.equal(await click('#sign', '000000'), 'Wrong PIN: try again.');
  assert.equal(await click('#sign', PIN), 'Signed.');
  const signature = Buffer.from(await page.textContent('#signature'), 'base64');
  const { publicKey } = new X509Certificate(readFileSync(path.join(tokenDir, 'signer.crt')));
  assert.ok(verify('sha256', Buffer.from('text to sign'), publicKey, signature), 'the signature verifies');
});

test('a service that is not running is named as such', { timeout: 2 * TIMEOUT }, async () => {
  const url = new URL(page.url());
  url.searchParams.set('service', `wss://127.0.0.1:${await freePort()}/`);
  await page.goto(url.href);
  assert.match(await click('#list', PIN), /^tokenbridge is not running, or this browser does not trust it/);
});
