// What the service's page shows beside the main path, in Debian's chromium driven headless by
// playwright-core: a slot without an initialised token is an empty slot, not a token; the page
// loads without a 404 (its icon included); and once the service stops, the page says so instead
// of "Connected". Run with `node --test tests/browser/` (TB_BUILD_DIR names the build).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { TIMEOUT, binary, freePort, homeEnv, launchChromium, run, source } from './fixtures.mjs';

let work;
let home;
let service;
let port;
let stopped;

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'tb-page-state-'));
  home = path.join(work, 'home');
  mkdirSync(home);
  // SoftHSM2 offers one more slot, without an initialised token, beside every token it holds.
  run(path.join(source, 'scripts/softhsm-token'), [path.join(work, 'token'), '--label', 'page-state']);
  const env = homeEnv(home);
  run(binary, ['cert'], env);
  run(binary, ['trust'], env);
  port = await freePort();
  // Started in the work directory, which has no certificate: the data directory's is used.
  service = spawn(binary, [], {
    cwd: work,
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...env, TOKENBRIDGE_PORT: String(port), TOKENBRIDGE_PROMPT: 'none', TOKENBRIDGE_MODULE: '/usr/lib/softhsm/libsofthsm2.so',
      SOFTHSM2_CONF: path.join(work, 'token/softhsm2.conf') },
  });
  stopped = new Promise((resolve) => service.on('exit', resolve));
  let log = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line:\n${log}`)), TIMEOUT);
    service.stdout.on('data', (chunk) => {
      log += chunk;
      if (log.includes(`listening on https://127.0.0.1:${port}/`)) { clearTimeout(timer); resolve(); }
    });
  });
});

after(() => {
  service?.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});

test('empty slots are shown as such, nothing is missing, and a stopped service is noticed', { timeout: 4 * TIMEOUT }, async () => {
  const context = await launchChromium(chromium, work, home);
  try {
    const page = context.pages()[0] ?? await context.newPage();
    const missing = [];
    page.on('response', (response) => { if (response.status() >= 400) missing.push(response.url()); });
    await page.goto(`https://127.0.0.1:${port}/`);
    await page.waitForSelector('#connection.ok', { timeout: TIMEOUT });
    await page.waitForFunction(() => document.querySelectorAll('#token-rows tr').length >= 2, null, { timeout: TIMEOUT });
    const rows = await page.$$eval('#token-rows tr', (trs) => trs.map((tr) => ({
      empty: tr.classList.contains('empty'), label: tr.cells[1].textContent, serial: tr.cells[2].textContent })));
    assert.deepEqual(rows.filter((row) => !row.empty).map((row) => row.label), ['page-state']);
    assert.ok(rows.some((row) => row.empty && row.label === '(empty slot)' && row.serial === '–'), JSON.stringify(rows));
    assert.equal(await page.textContent('#tokens-note'), '');
    const icon = await page.evaluate(async () => (await fetch('/favicon.ico')).headers.get('content-type'));
    assert.match(icon, /^image\/svg\+xml/);
    assert.deepEqual(missing, []);

    service.kill('SIGTERM');
    assert.equal(await stopped, 0);
    await page.waitForSelector('#connection.bad', { timeout: TIMEOUT });
    assert.match(await page.textContent('#connection'), /has stopped/);
  } finally {
    await context.close();
  }
});
