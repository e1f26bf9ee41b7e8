// The real window under test: a private X server (Xvfb), WebKitWebDriver, and
// quillarc started by the driver with automation on. A small WebDriver
// client over fetch; no browser download, no npm package.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BUILD = process.env.QX_BUILD_DIR || new URL('../../../build', import.meta.url).pathname;
export const SOURCE = new URL('../../..', import.meta.url).pathname;
export const QUILLARC = join(BUILD, 'quillarc');

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Stops a child by its own PID and waits for it.
async function stopChild(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await done;
  clearTimeout(timer);
}

// An X server of its own, `width` x `height`, on a display it picks itself.
export async function startXvfb(width, height) {
  const child = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-nocursor'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    child.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return { display, stop: () => stopChild(child) };
}

// One WebKitWebDriver for a test; every session starts a fresh quillarc.
export async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
    { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(base + '/status');
      if (r.ok) break;
    } catch { /* not up yet */ }
    await sleep(100);
  }
  return { base, log: () => log, stop: () => stopChild(child) };
}

async function call(base, method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await r.json();
  if (!r.ok) {
    const v = json.value || {};
    throw new Error(`webdriver ${method} ${path}: ${v.error} ${v.message}`);
  }
  return json.value;
}

// A WebDriver session on window "main" of a quillarc that the driver starts
// with `args` (after --automation).
export async function openSession(driver, args = []) {
  const value = await call(driver.base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: QUILLARC, args: ['--automation', ...args] } } },
  });
  const id = value.sessionId;
  const s = {
    id,
    call: (method, path, body) => call(driver.base, method, `/session/${id}${path}`, body),
    // Runs `fn` (a function's source) in the page with `args`; its promise's
    // value is the answer.
    async run(fn, ...args) {
      const script = `const done = arguments[arguments.length - 1];
        Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
          .then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message ? e.message : e) }));`;
      const r = await s.call('POST', '/execute/async', { script, args });
      if (r && 'err' in r) throw new Error(r.err);
      return r ? r.ok : r;
    },
    async close() {
      try { await call(driver.base, 'DELETE', `/session/${id}`); } catch { /* already gone */ }
    },
  };
  await s.call('POST', '/timeouts', { script: 120000 });
  return s;
}

// Waits until `check` answers something truthy, looking every `every` ms, or
// throws after `ms` with `what` and the last value or error seen.
export async function until(check, ms = 20000, what = 'condition', every = 150) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) { last = e; }
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what}: ${last}`);
}

export function x11(tool, args, display) {
  return execFileSync(tool, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}
