// One table of command contracts (tests/contracts/commands.json), held
// against both native sides the page can meet: the browser rig's fake
// (lib/fake-shell.js, run here on its own) and the real application core
// through quillarc-headless. The core is checked for every command it has;
// a command it answers "command … not found" is reported as skipped, so it is
// checked as soon as the core grows it.
//
// The headless part runs when the driver is built: QX_HEADLESS names it, else
// build/app/quillarc-headless under the source root is used when present.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(here, '../..');
const CONTRACT = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests/contracts/commands.json'), 'utf8'));
const FAKE_SRC = fs.readFileSync(path.join(here, 'lib/fake-shell.js'), 'utf8');
const HEADLESS = process.env.QX_HEADLESS || path.join(ROOT, 'build/app/quillarc-headless');

const T = CONTRACT.texts;
const fill = (tpl, vars) => tpl.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? vars[k] : m));
const invalidArgs = (cmd, key, reason) => fill(T.invalidArgs, { cmd, key, reason });
const notFound = (cmd) => fill(T.unknownCommand, { cmd });

// ---------------------------------------------------------------- cases

// Argument decoding, derived from each command's declared kinds: every
// argument of the wrong JSON type, and every required one left out, with the
// others valid. The body never runs, so these are safe on any command.
const GOOD = { text: 'client', bool: true, uint: 4 };
const BAD = { text: [7, 'unsigned integer'], bool: ['yes', 'string'], uint: [-3, 'integer'] };

function decodeCases() {
  const out = [];
  for (const c of CONTRACT.commands) {
    const keys = Object.entries(c.args);
    if (!keys.length) continue;
    const steps = [];
    const valid = (except) => {
      const a = {};
      for (const [k, kind] of keys) if (k !== except) a[k] = GOOD[kind.replace('?', '')];
      return a;
    };
    for (const [k, kind] of keys) {
      const base = kind.replace('?', '');
      const [value, got] = BAD[base];
      steps.push({
        cmd: c.name,
        args: Object.assign(valid(k), { [k]: value }),
        err: invalidArgs(c.name, k, fill(T.wrongType, { got, want: T.want[base] })),
      });
      if (!kind.endsWith('?')) steps.push({ cmd: c.name, args: valid(k), err: invalidArgs(c.name, k, T.missing) });
    }
    out.push({ title: `argument decoding of ${c.name}`, steps });
  }
  return out;
}

const ALL_CASES = CONTRACT.cases.concat(decodeCases());

function substitute(v, saved) {
  if (typeof v === 'string') {
    return v.replace(/\{(\w+)\.(\w+)\}/g, (m, name, key) => (saved[name] ? String(saved[name][key]) : m));
  }
  if (Array.isArray(v)) return v.map((x) => substitute(x, saved));
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, substitute(x, saved)]));
  return v;
}

function checkAnswer(step, r, where) {
  if ('err' in step) {
    assert.deepEqual(r, { err: step.err }, where);
    return;
  }
  assert.ok(!('err' in r), `${where}: refused with ${JSON.stringify(r.err)}`);
  if ('ok' in step) assert.deepEqual(r.ok, step.ok, where);
  if (step.like) for (const [k, v] of Object.entries(step.like)) assert.deepEqual(r.ok[k], v, `${where}: ${k}`);
  if (step.keys) assert.deepEqual(Object.keys(r.ok).sort(), step.keys.slice().sort(), `${where}: keys`);
  // The keys of every row of a list in the answer.
  for (const [list, keys] of Object.entries(step.rowKeys || {})) {
    assert.ok(Array.isArray(r.ok[list]) && r.ok[list].length > 0, `${where}: ${list} has rows`);
    for (const row of r.ok[list]) assert.deepEqual(Object.keys(row).sort(), keys.slice().sort(), `${where}: ${list} row keys`);
  }
}

// Runs a case's steps against one native side: call(cmd, args) -> {ok}|{err},
// pick(name|null). Gives back the commands found missing and those checked.
async function runCase(c, side) {
  const saved = {};
  const missing = new Set();
  const checked = new Set();
  for (const [i, step] of c.steps.entries()) {
    const where = `${c.title}, step ${i + 1}`;
    if ('pick' in step) {
      await side.pick(step.pick);
      continue;
    }
    if (missing.has(step.cmd)) continue;
    const r = await side.call(step.cmd, substitute(step.args, saved));
    if (side.mayMiss && r.err === notFound(step.cmd)) {
      missing.add(step.cmd);
      continue;
    }
    checkAnswer(step, r, `${where} (${step.cmd})`);
    checked.add(step.cmd);
    if (step.save) saved[step.save] = r.ok;
  }
  return { missing, checked };
}

// ------------------------------------------------------------ the fake

// The fake delivers through a MessageChannel; here each delivery is its own
// macrotask as well, without a port that keeps node alive.
class TaskChannel {
  constructor() {
    const port1 = { onmessage: null };
    this.port1 = port1;
    this.port2 = { postMessage: () => setImmediate(() => port1.onmessage && port1.onmessage({})) };
  }
}

function fakeSide(world) {
  const ctx = { MessageChannel: TaskChannel, atob, console };
  ctx.window = ctx;
  ctx.window.top = ctx;
  vm.createContext(ctx);
  vm.runInContext(FAKE_SRC, ctx);
  ctx.__qxInstallFakeShell(JSON.parse(JSON.stringify(world || {})));
  const shell = ctx.__QX_SHELL__;
  const fake = ctx.__QX_FAKE__;
  const plain = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  return {
    fake,
    shell,
    call: (cmd, args) =>
      shell.invoke(cmd, args).then(
        (ok) => ({ ok: plain(ok) }),
        (err) => ({ err: String(err) })
      ),
    pick: (name) => fake.pick(name === null ? null : `/tmp/qx-contract/${name}`),
  };
}

test('the fake native side keeps every command contract', async (t) => {
  assert.equal(CONTRACT.commands.length, 33);
  for (const c of ALL_CASES) {
    await t.test(c.title, async () => {
      await runCase(c, fakeSide(c.world));
    });
  }
  for (const c of CONTRACT.commands) {
    const r = await fakeSide({}).call(c.name, {});
    assert.notEqual(r.err, notFound(c.name), `the fake lacks ${c.name}`);
  }
  const r = await fakeSide({}).call('App_version');
  assert.deepEqual(r, { err: notFound('App_version') }, 'names are matched exactly');
});

test('the fake emits the events with the payload keys of the table', async () => {
  const side = fakeSide({});
  const got = [];
  await side.shell.listen('qx://phase', (e) => got.push(e));
  side.fake.phase('client', 'error', 'cancelled', null);
  await side.fake.settle();
  await side.fake.settle();
  assert.equal(got.length, 1);
  assert.deepEqual(Object.keys(got[0].payload), CONTRACT.events['qx://phase']);
});

test('the fake: a channel switch refused while a self-update runs stores nothing', async () => {
  const side = fakeSide({});
  assert.deepEqual(await side.call('self_update_start'), { ok: null });
  assert.deepEqual(await side.call('switch_update_channel', { channel: 'beta' }), { err: 'an update is already running' });
  assert.equal((await side.call('get_settings')).ok.update_channel, 'stable');
  assert.equal(side.fake.state.settingsSaves, 0);
});

test('the fake: status is busy only while the product runs; one era ending frees only that era', async () => {
  const side = fakeSide({ gates: [{ id: 'g1', name: 'G', path: '/g' }], active: 'g1' });
  assert.deepEqual(await side.call('start_sync', { product: 'client' }), { ok: null });
  let s = await side.call('status', { product: 'client' });
  assert.deepEqual(s.ok, { state: 'checking', busy: true, dir: '/g' }, 'busy as soon as the job runs');
  side.fake.phase('client', 'downloading');
  assert.equal((await side.call('status', { product: 'client' })).ok.state, 'downloading');
  side.fake.phase('client', 'error', 'cancelled');
  s = await side.call('status', { product: 'client' });
  assert.ok(!s.ok.busy, 'a finished job leaves no busy status');

  assert.deepEqual(await side.call('lang_install', { variant: 'translation' }), { ok: null });
  assert.deepEqual(await side.call('lang_install', { variant: 'prere' }), { ok: null });
  side.fake.emit('qx://lang', { kind: 'done', version: 'v', conflicts: [] }, 'translation');
  assert.deepEqual(await side.call('lang_install', { variant: 'prere' }), { err: 'a translation-prere download is already running' });
  assert.deepEqual(await side.call('lang_install', { variant: 'translation' }), { ok: null });
});

// ------------------------------------------------------- the real core

class Driver {
  constructor(dir) {
    const exe = path.join(dir, 'quillarc-headless');
    fs.copyFileSync(HEADLESS, exe);
    fs.chmodSync(exe, 0o755);
    this.dir = dir;
    this.nextId = 1;
    this.pending = new Map();
    this.proc = spawn(exe, [], {
      cwd: dir,
      env: Object.assign({}, process.env, {
        XDG_CONFIG_HOME: path.join(dir, 'config'),
        HOME: dir,
        QUILLARC_MIRRORS: 'http://127.0.0.1:9/a',
        QUILLARC_HEARTBEAT_SECS: '3600',
      }),
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let m;
      try {
        m = JSON.parse(line);
      } catch (e) {
        return;
      }
      if (m.id !== undefined && this.pending.has(m.id)) {
        this.pending.get(m.id)(m);
        this.pending.delete(m.id);
      }
    });
  }

  send(cmd, args) {
    const id = this.nextId++;
    const line = JSON.stringify(args === undefined ? { id, cmd } : { id, cmd, args });
    return new Promise((resolve) => {
      this.pending.set(id, (m) => resolve('err' in m ? { err: m.err } : { ok: m.ok }));
      this.proc.stdin.write(line + '\n');
    });
  }

  async close() {
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 20000);
    await this.exited;
    clearTimeout(t);
  }
}

function coreSide(driver) {
  return {
    mayMiss: true,
    call: (cmd, args) => driver.send(cmd, args),
    pick: async (name) => {
      let p = null;
      if (name !== null) {
        p = path.join(driver.dir, 'folders', name);
        fs.mkdirSync(p, { recursive: true });
      }
      const r = await driver.send('__pick', { path: p });
      assert.ok(!('err' in r), `__pick: ${r.err}`);
    },
  };
}

const haveCore = fs.existsSync(HEADLESS);

test('the real core keeps the contract of every command it has', { skip: haveCore ? false : `no driver at ${HEADLESS}` }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-contract-'));
  const missing = new Set();
  const checked = new Set();
  try {
    for (const [i, c] of ALL_CASES.entries()) {
      await t.test(c.title, async () => {
        const dir = path.join(root, String(i));
        fs.mkdirSync(dir);
        const driver = new Driver(dir);
        try {
          const r = await runCase(c, coreSide(driver));
          r.missing.forEach((m) => missing.add(m));
          r.checked.forEach((m) => checked.add(m));
        } finally {
          await driver.close();
        }
      });
    }
    t.diagnostic(`checked: ${Array.from(checked).join(', ')}`);
    if (missing.size) t.diagnostic(`not in this core yet: ${Array.from(missing).join(', ')}`);
    assert.ok(checked.has('app_version') && checked.has('status'), 'the core answers at least its first commands');
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('the real core emits a job phase with the payload keys of the table', { skip: haveCore ? false : `no driver at ${HEADLESS}` }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-contract-'));
  const driver = new Driver(dir);
  try {
    const side = coreSide(driver);
    await side.pick('gate');
    const made = await driver.send('create_instance', {});
    assert.ok(made.ok && made.ok.id, JSON.stringify(made));
    const wait = driver.send('__wait', { event: 'qx://phase', match: { product: 'client' }, timeout_ms: 30000 });
    assert.deepEqual(await driver.send('start_sync', { product: 'client' }), { ok: null });
    const ev = await wait;
    assert.ok(!('err' in ev), `no phase event: ${ev.err}`);
    const payload = ev.ok && ev.ok.payload !== undefined ? ev.ok.payload : ev.ok;
    assert.deepEqual(Object.keys(payload).sort(), CONTRACT.events['qx://phase'].slice().sort());
  } finally {
    await driver.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
