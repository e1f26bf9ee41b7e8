// The idle benchmark's work (scripts/bench_idle.sh runs it under a private
// session bus): a small client installed once from a local mirror, then, per
// skin, quillarc started afresh, driven to the up-to-date screen of that
// gate and left alone, beside a bare WebKitGTK window showing a static page.
// Prints per run the CPU used while idle by the program and its WebKit
// processes, whether the page's web process lived through the window, and
// the time from start to the first contentful paint and to load-finished.
// With QX_BENCH_FILES the client has that many files, and each skin is also
// measured on the same screen after a job: quillarc started afresh on a new
// gate, INSTALL pressed as a player would, the up-to-date screen awaited.
//
// node scripts/lib/bench_idle.mjs
// Environment: QX_BUILD_DIR (the build with quillarc, webkit_bare and
// qx-publish), QX_BENCH_RUNS (runs per skin, default 1), QX_BENCH_WINDOW_S
// (the measured window, default 10), QX_BENCH_SETTLE_S (the wait before it,
// default 5), QX_BENCH_FILES (the client's files; unset, two files and no
// job measured).
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
  startXvfb, startAttached, openSession, until, tempDir, cleanup, processStat, childProcesses, webProcessOf, BUILD,
} from '../../tests/desktop/lib/rig.mjs';
import { publish, testMainKey, startNginx } from '../../tests/desktop/lib/mirror.mjs';
import { TICKS_PER_S, sleep, loadavg, tree, closeApp } from './bench_window.mjs';
import { finishedShown, pressInstall, pageReport } from './demo_steps.mjs';

const SKINS = ['realm', 'cosmic', 'minimal-dark', 'minimal-light'];
const RUNS = Number(process.env.QX_BENCH_RUNS || 1);
const WINDOW_S = Number(process.env.QX_BENCH_WINDOW_S || 10);
const SETTLE_S = Number(process.env.QX_BENCH_SETTLE_S || 5);
const FILES = Number(process.env.QX_BENCH_FILES || 0);
// A local install of a few thousand small files takes well under a minute.
const INSTALL_MS = 600000;
const BARE = join(BUILD, 'bench', 'webkit_bare');


// CPU of `pid` and its descendants over the window, as a share of one core,
// in total and by process name; and whether `web` (a web process) lived
// through it.
async function idleCpu(pid, web) {
  const before = new Map(tree(pid).map((p) => [p.pid, p]));
  await sleep(WINDOW_S * 1000);
  const after = tree(pid);
  const share = (ticks) => (100 * ticks) / TICKS_PER_S / WINDOW_S;
  const byName = {};
  let total = 0;
  for (const p of after) {
    const used = p.ticks - (before.get(p.pid)?.ticks ?? 0);
    total += used;
    byName[p.comm] = (byName[p.comm] || 0) + used;
  }
  const stat = web ? processStat(web) : null;
  return {
    total: share(total),
    parts: Object.entries(byName).map(([name, ticks]) => `${name} ${share(ticks).toFixed(1)}`).join(', '),
    webAlive: !!stat && stat.state !== 'Z' && webProcessOf(pid) === web,
  };
}

function line(name, cpu, paintMs, loadMs) {
  const alive = cpu.webAlive ? 'yes' : 'NO';
  return `${name.padEnd(16)} idle ${cpu.total.toFixed(1).padStart(6)} % of a core  (${cpu.parts})\n` +
    `${''.padEnd(16)} web process alive at the end: ${alive}; first paint ${(paintMs / 1000).toFixed(2)} s, ` +
    `load-finished ${(loadMs / 1000).toFixed(2)} s after start`;
}

// The page's first contentful paint as wall-clock milliseconds.
function firstPaint() {
  const e = performance.getEntriesByName('first-contentful-paint')[0];
  return e ? performance.timeOrigin + e.startTime : null;
}

// The client installed into a gate once; the gate stays active for the runs.
async function install(env) {
  const app = await startAttached(env, ['--main-key', testMainKey()]);
  const s = await openSession(app.driver);
  try {
    await until(() => s.run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');
    const gate = await s.run(async () => {
      const made = await window.__QX_SHELL__.invoke('create_instance', { name: null });
      await window.__QX_SHELL__.invoke('set_active_instance', { id: made.id });
      await window.__QX_SHELL__.invoke('start_sync', { product: 'client', takeUpdates: false });
      return made.id;
    });
    await until(() => s.run(async () => {
      const answer = await window.__QX_SHELL__.invoke('status', { product: 'client' });
      return answer && !answer.busy && answer.state === 'uptodate';
    }), INSTALL_MS, 'the install', 500);
    return gate;
  } finally {
    await closeApp(app, s);
  }
}

// quillarc started afresh in `skin`, past its intro, with gate `gate` entered
// from the hall; `fn(session, app)` then does the run's work.
async function inGate(env, skin, gate, fn) {
  const started = Date.now();
  const app = await startAttached(env, ['--main-key', testMainKey()]);
  const loadMs = Number(app.lines('load-finished ')[0].split(' ')[1]) / 1e6 - started;
  const s = await openSession(app.driver);
  try {
    await until(() => s.run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');
    const skinNow = await s.run(() => window.__QX_SHELL__.invoke('get_settings').then((c) => c.skin));
    if (skinNow !== skin) throw new Error(`the page came up in skin ${skinNow}, not ${skin}`);
    const paintMs = (await until(() => s.run(firstPaint), 10000, 'the first paint')) - started;
    await until(() => s.run(() => {
      const go = document.querySelector('.intro-go');
      if (go && go.offsetParent !== null) go.click();
      return !go || go.offsetParent === null;
    }), 15000, 'the intro');
    // A click that lands while the hall is still being drawn may be lost:
    // the card is clicked again until the hall has closed.
    await until(() => s.run((id) => {
      if (!document.body.classList.contains('view-gates')) return true;
      const card = document.querySelector(`.gcard[data-id="${id}"]`);
      if (card && card.offsetParent !== null) card.click();
      return false;
    }, gate), 30000, 'the gate in the hall', 500);
    return { ...(await fn(s, app)), paintMs, loadMs };
  } finally {
    await closeApp(app, s);
  }
}

// The idle window on the settled up-to-date screen of a started program
// (a start checks every file of the gate first: with thousands, a while).
async function settledCpu(s, app, ms = 120000) {
  await until(() => s.run(finishedShown), ms, 'the up-to-date screen').catch(async (e) => {
    const page = await s.run(pageReport).catch(() => null);
    throw new Error(`${e.message}; the page shows ${JSON.stringify(page)}`);
  });
  await sleep(SETTLE_S * 1000);
  const web = webProcessOf(app.child.pid);
  return { cpu: await idleCpu(app.child.pid, web) };
}

// One measured run of quillarc in `skin` on the installed gate's up-to-date
// screen, with no job run since the start.
function runSkin(env, skin, gate) {
  return inGate(env, skin, gate, (s, app) => settledCpu(s, app));
}

// One measured run of quillarc in `skin` on the up-to-date screen after it
// installed the client into the empty gate `gate`, INSTALL pressed in the page.
function runJob(env, skin, gate) {
  return inGate(env, skin, gate, async (s, app) => {
    const t0 = Date.now();
    await pressInstall((fn, ...args) => s.run(fn, ...args));
    const out = await settledCpu(s, app, INSTALL_MS);
    return { ...out, jobS: (Date.now() - t0) / 1000 };
  });
}

// Sets the skin the next start comes up in (the native setting and the
// page's pre-paint key); given a folder, also makes an empty gate there and
// answers its id.
async function chooseSkin(env, skin, folder = null) {
  const app = await startAttached(folder ? { ...env, QX_TEST_FOLDER_ANSWER: folder } : env, ['--main-key', testMainKey()]);
  const s = await openSession(app.driver);
  try {
    await until(() => s.run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');
    await s.run(async (k) => {
      await window.__QX_SHELL__.invoke('set_settings', { skin: k });
      localStorage.setItem('qx.skin', k);
      return true;
    }, skin);
    const made = folder ? await s.run(() => window.__QX_SHELL__.invoke('create_instance', { name: null }).then((g) => g.id)) : null;
    // Local storage reaches the disk behind the page.
    await sleep(1500);
    return made;
  } finally {
    await closeApp(app, s);
  }
}

async function runBare(env, page) {
  const started = Date.now();
  const child = spawn(BARE, [page], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const field = (name) => out.split('\n').find((l) => l.startsWith(name + ' '))?.split(' ')[1];
  try {
    await until(() => field('first-contentful-paint'), 30000, 'the bare window\'s first paint');
    await sleep(SETTLE_S * 1000);
    const web = webProcessOf(child.pid);
    const cpu = await idleCpu(child.pid, web);
    return { cpu, paintMs: Number(field('first-contentful-paint')) - started, loadMs: Number(field('load-finished')) / 1e6 - started };
  } finally {
    if (child.exitCode === null) {
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await done;
    }
  }
}

// The client's files: with QX_BENCH_FILES that many small ones in folders of
// 100, else a program and one pack.
function writeClient(src) {
  mkdirSync(join(src, 'data'), { recursive: true });
  writeFileSync(join(src, 'client.exe'), randomBytes(512 * 1024));
  if (!FILES) {
    writeFileSync(join(src, 'data', 'pack.grf'), randomBytes(2 * 1024 * 1024));
    return;
  }
  for (let i = 1; i < FILES; i++) {
    const dir = join(src, 'data', `d${String(Math.floor(i / 100)).padStart(3, '0')}`);
    if (i === 1 || i % 100 === 0) mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `f${i}.bin`), randomBytes(4096 + (i % 8) * 1024));
  }
}

// Every skin's runs: the up-to-date screen with no job run, and with
// QX_BENCH_FILES the same screen after an install of the client.
async function measureSkins(env, gate) {
  console.log('quillarc (with its WebKit processes), up-to-date screen of each skin; the page under WebDriver automation:');
  for (const skin of SKINS) {
    for (let run = 1; run <= RUNS; run++) {
      const name = RUNS > 1 ? `${skin} #${run}` : skin;
      await chooseSkin(env, skin);
      const r = await runSkin(env, skin, gate);
      console.log(line(FILES ? `${name}, no job` : name, r.cpu, r.paintMs, r.loadMs));
      if (!FILES) continue;
      const folder = join(env.QX_TEST_FOLDER_ANSWER, '..', `job-${skin}-${run}`);
      mkdirSync(folder);
      const j = await runJob(env, skin, await chooseSkin(env, skin, folder));
      console.log(line(`${name}, after the install (${j.jobS.toFixed(0)} s)`, j.cpu, j.paintMs, j.loadMs));
    }
  }
}

const work = tempDir('qx-bench-idle-');
const x = await startXvfb(1920, 1080);
let nginx;
try {
  const src = join(work, 'src');
  writeClient(src);
  publish(['v1', '--src', src, '--out', join(work, 'mirror'), '--product', 'client', '--version', '1', '--title', 'Idle client']);
  nginx = await startNginx(join(work, 'mirror'), join(work, 'nginx'));
  const gates = join(work, 'gate');
  mkdirSync(gates);
  const env = {
    ...process.env, DISPLAY: x.display, NO_AT_BRIDGE: '1', XDG_CONFIG_HOME: join(work, 'home'),
    QUILLARC_MIRRORS: nginx.base, QX_TEST_FOLDER_ANSWER: gates,
  };
  const page = join(work, 'static.html');
  writeFileSync(page, '<!doctype html><meta charset="utf-8"><title>static</title>' +
    '<body style="margin:0;background:#101820;color:#dde;font:16px sans-serif"><h1>A static page</h1><p>Nothing moves here.</p>');

  const gate = await install(env);
  console.log(`idle CPU over ${WINDOW_S} s, ${SETTLE_S} s after the screen settled; ` +
    `start to first contentful paint and to load-finished; ${TICKS_PER_S} ticks/s; load average ${loadavg()}` +
    (FILES ? `; a client of ${FILES} files` : ''));
  await measureSkins(env, gate);
  console.log('bare WebKitGTK window (bench/webkit_bare, with its WebKit processes), a static page:');
  for (let run = 1; run <= RUNS; run++) {
    const r = await runBare({ ...env, XDG_DATA_HOME: join(work, 'bare-data'), XDG_CACHE_HOME: join(work, 'bare-cache') }, page);
    console.log(line(RUNS > 1 ? `bare #${run}` : 'bare', r.cpu, r.paintMs, r.loadMs));
  }
  console.log(`load average at the end ${loadavg()}`);
} finally {
  if (nginx) await nginx.stop();
  await x.stop();
  cleanup(work);
}
