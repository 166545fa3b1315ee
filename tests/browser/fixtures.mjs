// What every browser test needs: the built service on a free port with the demo token of
// scripts/softhsm-token, in a fresh HOME where `tokenbridge cert` and `tokenbridge trust` ran.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const build = process.env.TB_BUILD_DIR || path.join(source, 'build');
export const binary = path.join(build, 'tokenbridge');
export const softhsmModule = '/usr/lib/softhsm/libsofthsm2.so';
export const version = /project\(tokenbridge VERSION (\S+)/.exec(readFileSync(path.join(source, 'CMakeLists.txt'), 'utf8'))[1];
export const PIN = '123456';
// The certificate's label is markup: the page must show it as text and never run it.
export const CERT_LABEL = '<img src=x onerror=window.pwned=1>signer';
export const TIMEOUT = 60000;

export function run(command, args, env = process.env) {
  const done = spawnSync(command, args, { env, encoding: 'utf8' });
  assert.equal(done.status, 0, `${command} ${args.join(' ')}:\n${done.stdout}${done.stderr}`);
  return done.stdout;
}

// The token of scripts/softhsm-token ("tokenbridge-test": an RSA key pair and a certificate
// C=CN, O=Org, CN=Name sharing one CKA_ID), its objects labelled CERT_LABEL.
export function makeToken(dir) {
  run(path.join(source, 'scripts/softhsm-token'), [dir, '--pin', PIN, '--object-label', CERT_LABEL]);
  return path.join(dir, 'softhsm2.conf');
}

export function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
}

export async function waitForPort(wanted, process) {
  const deadline = Date.now() + TIMEOUT;
  while (Date.now() < deadline) {
    assert.equal(process.exitCode, null, 'tokenbridge exited while starting');
    const open = await new Promise((resolve) => {
      const socket = net.connect(wanted, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`tokenbridge did not listen on ${wanted}`);
}

// The environment of a user whose HOME is `home`, with the data and configuration folders in it.
export function homeEnv(home) {
  const env = { ...process.env, HOME: home };
  for (const name of ['TOKENBRIDGE_DATA_DIR', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME']) delete env[name];
  return env;
}

export const dataDir = (home) => path.join(home, '.local/share/tokenbridge');

// `tokenbridge cert` and `tokenbridge trust`, then the service in `cwd` on a free port with the
// demo token's module and the data directory's certificate; `settings` are added to its environment.
export async function startService({ home, cwd, softhsmConf, settings = {} }) {
  const env = homeEnv(home);
  run(binary, ['cert'], env);
  run(binary, ['trust'], env);
  const data = dataDir(home);
  const port = await freePort();
  const service = spawn(binary, [], {
    cwd,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...env, TOKENBRIDGE_ADDRESS: '127.0.0.1', TOKENBRIDGE_PORT: String(port),
      TOKENBRIDGE_CERT: path.join(data, 'localhost.crt'), TOKENBRIDGE_KEY: path.join(data, 'localhost.key'),
      TOKENBRIDGE_MODULE: softhsmModule, SOFTHSM2_CONF: softhsmConf, TOKENBRIDGE_PROMPT: 'none', ...settings },
  });
  await waitForPort(port, service);
  return { service, port };
}

// tests/support/scripted_pinentry behind a wrapper that names its scenario (the answers, one a
// line, written by the tests) and its record (what it was shown, one JSON object a line).
export function scriptedPrompt(dir) {
  mkdirSync(dir);
  const scripted = { program: path.join(dir, 'pinentry'), scenario: path.join(dir, 'scenario'), record: path.join(dir, 'record') };
  writeFileSync(scripted.program, `#!/bin/sh\nTB_PINENTRY_SCENARIO='${scripted.scenario}' TB_PINENTRY_RECORD='${scripted.record}' `
    + `exec '${path.join(source, 'tests/support/scripted_pinentry')}' "$@"\n`);
  chmodSync(scripted.program, 0o700);
  writeFileSync(scripted.scenario, '');
  return scripted;
}

// Debian's chromium, headless on a fresh profile in `work`, seeing the HOME that trusts the local CA;
// no flag ignores certificate errors.
export function launchChromium(chromium, work, home, extraArgs = []) {
  return chromium.launchPersistentContext(mkdtempSync(path.join(work, 'profile-')), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
    timeout: TIMEOUT,
  });
}
