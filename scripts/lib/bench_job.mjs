// The job benchmark's work (scripts/bench_job.sh runs it under a private
// session bus): the CPU of the window while a job runs, in every skin. A
// client of a few large files and many small ones is published to two local
// mirrors serving the same folder, one at full speed and one held to a slow
// rate per connection, so a download lasts well past the measured window.
// Per skin, quillarc started afresh in that skin:
//   download  an empty gate, INSTALL pressed as a player would, the slow
//             mirror; measured once the page shows the download;
//   check     the installed gate, its VERIFY pressed again each time the
//             last check ended (checks back to back), the fast mirror;
//   repair    the installed gate with its large files damaged, VERIFY
//             pressed, the slow mirror; measured once the page shows the
//             repair downloading.
// Prints per run the CPU of the page's web process and of the whole program
// (its WebKit processes included) as a share of one core, with the load
// average of the machine beside it.
//
// node scripts/lib/bench_job.mjs
// Environment: QX_BUILD_DIR (the build with quillarc and qx-publish),
// QX_BENCH_RUNS (runs per skin and job, default 1), QX_BENCH_WINDOW_S (the
// measured window, default 10), QX_BENCH_SETTLE_S (the wait after the job
// shows, default 2), QX_BENCH_RATE (the slow mirror's rate per answer after
// its first 384 kB, default 128k), QX_BENCH_SKINS and QX_BENCH_JOBS (comma lists, default all).
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, readdirSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
  startXvfb, startAttached, openSession, until, tempDir, cleanup, processStat, childProcesses, webProcessOf,
} from '../../tests/desktop/lib/rig.mjs';
import { publish, testMainKey, startNginx } from '../../tests/desktop/lib/mirror.mjs';
import { TICKS_PER_S, sleep, loadavg, tree, closeApp } from './bench_window.mjs';
import { pressInstall, pageReport } from './demo_steps.mjs';

const list = (v, all) => (v ? v.split(',').map((s) => s.trim()).filter(Boolean) : all);
const SKINS = list(process.env.QX_BENCH_SKINS, ['realm', 'cosmic', 'minimal-dark', 'minimal-light']);
const JOBS = list(process.env.QX_BENCH_JOBS, ['download', 'check', 'repair']);
const RUNS = Number(process.env.QX_BENCH_RUNS || 1);
const WINDOW_S = Number(process.env.QX_BENCH_WINDOW_S || 10);
const SETTLE_S = Number(process.env.QX_BENCH_SETTLE_S || 2);
const RATE = process.env.QX_BENCH_RATE || '128k';
const BIG_FILES = 4;
const BIG_MB = 24;
const SMALL_FILES = 2000;


// CPU over the window as a share of one core: the web process `web` and the
// whole tree under `pid`. `during` runs meanwhile (it must end by itself).
async function jobCpu(pid, web, during) {
  const before = new Map(tree(pid).map((p) => [p.pid, p.ticks]));
  const load = loadavg();
  const t0 = Date.now();
  const stop = { at: t0 + WINDOW_S * 1000 };
  const work = during ? during(stop) : sleep(WINDOW_S * 1000);
  await sleep(WINDOW_S * 1000);
  const after = tree(pid);
  const seconds = (Date.now() - t0) / 1000;
  await work;
  const share = (ticks) => (100 * ticks) / TICKS_PER_S / seconds;
  let total = 0, webTicks = 0;
  for (const p of after) {
    const used = p.ticks - (before.get(p.pid) ?? 0);
    total += used;
    if (p.pid === web) webTicks = used;
  }
  return { web: share(webTicks), total: share(total), load };
}

async function started(env) {
  const app = await startAttached(env, ['--main-key', testMainKey()]);
  const s = await openSession(app.driver);
  await until(() => s.run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');
  return { app, s };
}

// Sets the skin the next start comes up in; given a folder, also makes an
// empty gate there and answers its id.
async function chooseSkin(env, skin, folder = null) {
  const { app, s } = await started(folder ? { ...env, QX_TEST_FOLDER_ANSWER: folder } : env);
  try {
    await s.run(async (k) => {
      await window.__QX_SHELL__.invoke('set_settings', { skin: k });
      localStorage.setItem('qx.skin', k);
      return true;
    }, skin);
    const made = folder ? await s.run(() => window.__QX_SHELL__.invoke('create_instance', { name: null }).then((g) => g.id)) : null;
    await sleep(1500); // local storage reaches the disk behind the page
    return made;
  } finally {
    await closeApp(app, s);
  }
}

// quillarc started afresh, past its intro, gate `gate` entered from the hall;
// then `fn(session, app)`.
async function inGate(env, skin, gate, fn) {
  const { app, s } = await started(env);
  try {
    const skinNow = await s.run(() => window.__QX_SHELL__.invoke('get_settings').then((c) => c.skin));
    if (skinNow !== skin) throw new Error(`the page came up in skin ${skinNow}, not ${skin}`);
    await until(() => s.run(() => {
      const go = document.querySelector('.intro-go');
      if (go && go.offsetParent !== null) go.click();
      return !go || go.offsetParent === null;
    }), 15000, 'the intro');
    // The start-up opens the hall once it has the gate list.
    await until(() => s.run(() => document.body.classList.contains('view-gates')), 30000, 'the gate hall').catch(() => {});
    await until(() => s.run((id) => {
      if (!document.body.classList.contains('view-gates')) return true;
      const card = document.querySelector(`.gcard[data-id="${id}"]`);
      if (card && card.offsetParent !== null) card.click();
      return false;
    }, gate), 30000, 'the gate in the hall', 500);
    return await fn(s, app);
  } finally {
    await s.run(() => window.__QX_SHELL__.invoke('cancel_job', { product: 'client' }).catch(() => null)).catch(() => {});
    await closeApp(app, s);
  }
}

// The page's state of the client tab, and whether the page has its ticks.
function tabState() {
  const st = window.qx && window.qx.state;
  return st ? st.tabState[st.activeTab] : null;
}

// Clicks the stage's verify button ("VERIFY" or "Verify files") when one is
// on show; true when it did.
function clickVerify() {
  const found = [...document.querySelectorAll('#r-side button, #controls button, #m-actions button')]
    .find((b) => b.offsetParent !== null && b.textContent.trim().toUpperCase().startsWith('VERIFY'));
  if (!found) return false;
  found.click();
  return true;
}

const settled = (state) => state === 'uptodate' || state === 'complete';

// The window's CPU, and the page's state at its start and end.
async function measure(s, app, during) {
  await sleep(SETTLE_S * 1000);
  const web = webProcessOf(app.child.pid);
  const from = await s.run(tabState);
  const out = await jobCpu(app.child.pid, web, during);
  return { ...out, note: `${from} to ${await s.run(tabState)}` };
}

const JOB_RUNS = {
  async download(env, skin, ctx) {
    const folder = join(ctx.gates, '..', `dl-${skin}-${ctx.run}`);
    mkdirSync(folder);
    const gate = await chooseSkin(ctx.slow, skin, folder);
    return inGate(ctx.slow, skin, gate, async (s, app) => {
      await pressInstall((fn, ...args) => s.run(fn, ...args));
      await until(() => s.run(tabState).then((st) => st === 'downloading'), 60000, 'the download on show');
      return measure(s, app);
    });
  },
  async check(env, skin, ctx) {
    await chooseSkin(ctx.fast, skin);
    return inGate(ctx.fast, skin, ctx.installed, async (s, app) => {
      await until(() => s.run(tabState).then(settled), 120000, 'the up-to-date screen');
      let checks = 0;
      const loop = async (stop) => {
        while (Date.now() < stop.at) {
          if (settled(await s.run(tabState)) && await s.run(clickVerify)) checks++;
          await sleep(100);
        }
      };
      await s.run(clickVerify);
      await until(() => s.run(tabState).then((st) => !settled(st)), 20000, 'the check on show', 20);
      const out = await measure(s, app, loop);
      return { ...out, note: `${checks + 1} checks, ${out.note}` };
    });
  },
  async repair(env, skin, ctx) {
    await chooseSkin(ctx.slow, skin);
    damage(ctx.installedDir);
    return inGate(ctx.slow, skin, ctx.installed, async (s, app) => {
      await until(() => s.run(clickVerify), 120000, 'the verify button').catch(async (e) => {
        throw new Error(`${e.message}; the page shows ${JSON.stringify(await s.run(pageReport).catch(() => null))}, ` +
          `body ${await s.run(() => document.body.className + ' buttons ' + [...document.querySelectorAll('button')].filter((b) => b.offsetParent).map((b) => b.textContent.trim()).join('|'))}`);
      });
      await until(() => s.run(tabState).then((st) => st === 'downloading' || st === 'repairing'), 120000, 'the repair on show');
      return measure(s, app);
    });
  },
};

// The client: a program, BIG_FILES large packs and SMALL_FILES small files.
function writeClient(src) {
  mkdirSync(join(src, 'data'), { recursive: true });
  writeFileSync(join(src, 'client.exe'), randomBytes(512 * 1024));
  for (let i = 0; i < BIG_FILES; i++) writeFileSync(join(src, 'data', `pack${i}.grf`), randomBytes(BIG_MB * 1048576));
  for (let i = 0; i < SMALL_FILES; i++) {
    const dir = join(src, 'data', `d${String(Math.floor(i / 100)).padStart(3, '0')}`);
    if (i % 100 === 0) mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `f${i}.bin`), randomBytes(2048 + (i % 8) * 512));
  }
}

// Overwrites every large pack, so a verify downloads them all again.
function damage(dir) {
  const packs = readdirSync(dir, { recursive: true }).filter((n) => n.endsWith('.grf'));
  if (packs.length !== BIG_FILES) throw new Error(`the installed gate holds ${packs.length} packs`);
  for (const name of packs) {
    const fd = openSync(join(dir, name), 'r+');
    for (let mb = 0; mb < BIG_MB; mb++) writeSync(fd, randomBytes(1048576), 0, 1048576, mb * 1048576);
    closeSync(fd);
  }
}

// The installed gate mended through the fast mirror after a repair that was
// cut short, so the next skin finds it whole.
async function heal(env, gate) {
  const { app, s } = await started(env);
  try {
    await s.run(async (id) => {
      await window.__QX_SHELL__.invoke('set_active_instance', { id });
      await window.__QX_SHELL__.invoke('start_verify', { product: 'client' });
      return true;
    }, gate);
    await until(() => s.run(async () => {
      const a = await window.__QX_SHELL__.invoke('status', { product: 'client' });
      return a && !a.busy && a.state === 'uptodate';
    }), 600000, 'the gate mended', 500);
  } finally {
    await closeApp(app, s);
  }
}

// The client installed through the fast mirror into a gate of its own.
async function install(env) {
  const { app, s } = await started(env);
  try {
    const made = await s.run(async () => {
      const g = await window.__QX_SHELL__.invoke('create_instance', { name: null });
      await window.__QX_SHELL__.invoke('set_active_instance', { id: g.id });
      await window.__QX_SHELL__.invoke('start_sync', { product: 'client', takeUpdates: false });
      return g;
    });
    await until(() => s.run(async () => {
      const a = await window.__QX_SHELL__.invoke('status', { product: 'client' });
      return a && !a.busy && a.state === 'uptodate';
    }), 600000, 'the install', 500);
    return made;
  } finally {
    await closeApp(app, s);
  }
}

const work = tempDir('qx-bench-job-');
const x = await startXvfb(1920, 1080);
const mirrors = [];
try {
  const src = join(work, 'src');
  writeClient(src);
  publish(['v1', '--src', src, '--out', join(work, 'mirror'), '--product', 'client', '--version', '1', '--title', 'Job client']);
  mirrors.push(await startNginx(join(work, 'mirror'), join(work, 'nginx-fast')));
  mirrors.push(await startNginx(join(work, 'mirror'), join(work, 'nginx-slow'), { limitRate: RATE, limitRateAfter: '384k' }));
  const gates = join(work, 'gates', 'first');
  mkdirSync(gates, { recursive: true });
  const base = {
    ...process.env, DISPLAY: x.display, NO_AT_BRIDGE: '1', XDG_CONFIG_HOME: join(work, 'home'), QX_TEST_FOLDER_ANSWER: gates,
  };
  const ctx = {
    gates,
    fast: { ...base, QUILLARC_MIRRORS: mirrors[0].base },
    slow: { ...base, QUILLARC_MIRRORS: mirrors[1].base },
  };
  const made = await install(ctx.fast);
  ctx.installed = made.id;
  ctx.installedDir = gates;
  console.log(`CPU while a job runs, over ${WINDOW_S} s, ${SETTLE_S} s after the page shows it; % of one core; ` +
    `a client of ${BIG_FILES} x ${BIG_MB} MB and ${SMALL_FILES} small files; slow mirror ${RATE}/s per answer after its first 384 kB; ` +
    `${TICKS_PER_S} ticks/s; CPUs allowed ${execFileSync('nproc', { encoding: 'utf8' }).trim()}`);
  for (const skin of SKINS) {
    for (const job of JOBS) {
      for (let run = 1; run <= RUNS; run++) {
        ctx.run = run;
        const name = `${skin} ${job}${RUNS > 1 ? ` #${run}` : ''}`;
        try {
          const r = await JOB_RUNS[job](base, skin, ctx).finally(() => (job === 'repair' ? heal(ctx.fast, ctx.installed) : null));
          console.log(`${name.padEnd(26)} web process ${r.web.toFixed(1).padStart(6)} %   program ${r.total.toFixed(1).padStart(6)} %` +
            `   load ${r.load}${r.note ? `   (${r.note})` : ''}`);
        } catch (e) {
          console.log(`${name.padEnd(26)} not measured: ${e.message}`);
        }
      }
    }
  }
  console.log(`load average at the end ${loadavg()}`);
} finally {
  for (const m of mirrors) await m.stop();
  await x.stop();
  cleanup(work);
}
