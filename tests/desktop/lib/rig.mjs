// The real window under test: a private X server (Xvfb), WebKitWebDriver, and
// quillarc started by the driver with automation on. A small WebDriver
// client over fetch; no browser download, no npm package.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

// What the window under test runs with, on top of the test's own: Xvfb has
// no GPU, so WebKit's GPU drawing goes through Mesa's software GL, and its
// Skia GPU painting threads now and then crash inside Mesa there (a
// segmentation fault in swrast_dri.so, mid-walk, under load). Painting on
// the CPU avoids them and shows the same page.
function windowEnv(env) {
  return { ...env, WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' };
}

// One WebKitWebDriver for a test; every session starts a fresh quillarc,
// unless `target` names the inspector address of a running one (below).
export async function startDriver(env, target = null) {
  const port = await freePort();
  const args = [`--port=${port}`, '--host=127.0.0.1', ...(target ? [`--target=${target}`] : [])];
  const child = spawn('WebKitWebDriver', args, { env: windowEnv(env), stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  try {
    await until(async () => (await fetch(base + '/status', { signal: AbortSignal.timeout(2000) })).ok || child.exitCode !== null,
      30000, 'WebKitWebDriver to answer /status', 100);
  } catch (e) {
    await stopChild(child);
    throw e;
  }
  if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}: ${log}`);
  return { base, pid: child.pid, attached: !!target, log: () => log, stop: () => stopChild(child) };
}

// quillarc started by the test itself (automation on, its remote inspector on
// a free loopback port, QX_REPORT_SHELL's lines collected) with a
// WebKitWebDriver attached to it. WebKitWebDriver ends a session when the
// page's web process ends; here a new session finds the same program again.
export async function startAttached(env, args = [], program = QUILLARC) {
  const inspector = `127.0.0.1:${await freePort()}`;
  const child = spawn(program, ['--automation', ...args],
    { env: { ...windowEnv(env), WEBKIT_INSPECTOR_SERVER: inspector, QX_REPORT_SHELL: '1' }, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const lines = (prefix) => out.split('\n').filter((l) => l.startsWith(prefix));
  await until(() => lines('load-finished ').length > 0 || child.exitCode !== null, 30000, 'the first load of the page');
  if (child.exitCode !== null) throw new Error(`quillarc ended with ${child.exitCode}`);
  const driver = await startDriver(env, inspector);
  return {
    driver, child, lines,
    async stop() {
      await driver.stop();
      await stopChild(child);
    },
  };
}

// How long a WebDriver call may take before the test gives up on it: a lost
// session or a driver that hangs fails the test here, naming the call,
// instead of running into ctest's limit. A script may run for SCRIPT_MS (the
// session's script timeout) and the driver then answers; a new session also
// starts quillarc and loads its page. Generous, for a loaded machine.
const CALL_MS = 60000;
const SCRIPT_MS = 120000;
const SESSION_MS = 120000;

function callBound(method, path) {
  if (method === 'POST' && path === '/session') return SESSION_MS;
  if (/\/execute\/(a)?sync$/.test(path)) return SCRIPT_MS + CALL_MS;
  return CALL_MS;
}

async function call(base, method, path, body) {
  const what = `webdriver ${method} ${path}`;
  const ms = callBound(method, path);
  let r, json;
  try {
    r = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ms),
    });
    json = await r.json();
  } catch (e) {
    if (e.name === 'TimeoutError') throw new Error(`${what}: no answer within ${ms / 1000} s`);
    throw new Error(`${what}: ${e.message}`);
  }
  if (!r.ok) {
    const v = json.value || {};
    // WebKitWebDriver ends a session when the page's web process ends.
    const gone = v.error === 'invalid session id' ? ' (the window closed or its web process ended)' : '';
    throw new Error(`${what}: ${v.error} ${v.message}${gone}`);
  }
  return json.value;
}

// A WebDriver session on window "main" of a quillarc that the driver starts
// with `args` (after --automation), or of the one it is attached to.
export async function openSession(driver, args = []) {
  const capabilities = driver.attached ? {}
    : { alwaysMatch: { 'webkitgtk:browserOptions': { binary: QUILLARC, args: ['--automation', ...args] } } };
  const value = await call(driver.base, 'POST', '/session', { capabilities });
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
  await s.call('POST', '/timeouts', { script: SCRIPT_MS });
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

// A process as /proc/<pid>/stat has it: its name (at most 15 characters),
// parent, and CPU time so far in clock ticks (user plus system); null once
// it is gone.
export function processStat(pid) {
  let text;
  try { text = readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { return null; }
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  return { pid: Number(pid), comm: text.slice(text.indexOf('(') + 1, close), state: fields[0], ppid: Number(fields[1]),
    ticks: Number(fields[11]) + Number(fields[12]), startTicks: Number(fields[19]) };
}

// The processes whose parent is `pid`, a zombie included.
export function childProcesses(pid) {
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(processStat)
    .filter((p) => p && p.ppid === pid);
}

// The WebKit web process of a program's page (WebKitGTK starts it as the
// program's child), or null.
export function webProcessOf(pid) {
  const found = childProcesses(pid).filter((p) => p.comm.startsWith('WebKitWebProces') && p.state !== 'Z');
  return found.length ? found[0].pid : null;
}

export function x11(tool, args, display) {
  return execFileSync(tool, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}

// The id of quillarc's main window on `display`, or null.
export function windowId(display) {
  const line = x11('xwininfo', ['-root', '-tree'], display).split('\n').find((l) => /"QUILLARC": \("quillarc"/.test(l));
  return line ? line.trim().split(/\s+/)[0] : null;
}

// What quillarc's main window shows, as a PNG, read from the X server. The
// web view's own snapshot (WebDriver's screenshot) can bring down its web
// process on a loaded machine; the X server only copies pixels.
export function grabWindow(display) {
  const id = windowId(display);
  if (!id) throw new Error('no quillarc window to grab');
  return execFileSync('import', ['-window', id, 'png:-'], { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
}

// Where the window tests keep their screenshots.
export const OUT = new URL('../out/', import.meta.url).pathname;

// Resolves once the page has drawn two more frames: a screenshot shows the
// last frame drawn, which can lag the page's state under load.
export const drawn = (s) => s.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));

// The window as drawn now, kept as OUT/<file>; returns the PNG.
export async function screenshot(s, display, file) {
  mkdirSync(OUT, { recursive: true });
  await drawn(s);
  const png = grabWindow(display);
  writeFileSync(join(OUT, file), png);
  return png;
}

// Clicks the visible button `label` among `sel`.
export async function clickButton(s, sel, label) {
  const clicked = await s.run((q, want) => {
    const b = Array.from(document.querySelectorAll(q)).find((e) => e.getClientRects().length > 0 && e.textContent.trim() === want);
    if (b) b.click();
    return !!b;
  }, sel, label);
  assert.ok(clicked, `a "${label}" button`);
}

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}
