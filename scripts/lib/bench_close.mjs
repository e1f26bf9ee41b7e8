// The close benchmark's work (scripts/bench_close.sh runs it under a private
// session bus): quillarc started afresh on a new gate against a local mirror,
// then, right after a job, a check or a refusal, its window closed by the
// title bar's close button. Prints per run how long after the click the
// program had ended and how long until its WebKit processes had ended too,
// and the median and the largest of each per case. Never fails on them.
//
// node scripts/lib/bench_close.mjs
// Environment: QX_BUILD_DIR (the build with quillarc and qx-publish),
// QX_BENCH_RUNS (runs per case, default 3).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { startXvfb, startAttached, openSession, until, tempDir, cleanup, childProcesses, processStat } from '../../tests/desktop/lib/rig.mjs';
import { publish, testMainKey, startNginx } from '../../tests/desktop/lib/mirror.mjs';

const RUNS = Number(process.env.QX_BENCH_RUNS || 3);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint() / 1000000n);
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// A process counts as ended once it is gone or only a zombie waiting to be reaped.
const alive = (pid) => { const p = processStat(pid); return p !== null && p.state !== 'Z'; };

// What each case does through the page's interface before the close.
const CASES = {
  async install(s) {
    await s.run(() => window.__QX_SHELL__.invoke('start_sync', { product: 'client', takeUpdates: false }));
    await until(async () => (await s.run(() => window.__phases)).some((p) => ['complete', 'error'].includes(p.state)),
      300000, 'the install to end');
  },
  async check(s) {
    await s.run(() => window.__QX_SHELL__.invoke('status', { product: 'client' }));
  },
  async refusal(s) {
    await s.run(() => window.__QX_SHELL__.invoke('status', { product: 'client' }).then(() => 'answered', (e) => String(e)));
  },
};

const work = tempDir('qx-bench-close-');
const src = join(work, 'src');
mkdirSync(join(src, 'data'), { recursive: true });
for (let i = 0; i < 4; i++) writeFileSync(join(src, 'data', `pack${i}.dat`), randomBytes(3 << 20));
publish(['v1', '--src', src, '--out', join(work, 'mirror'), '--product', 'client', '--version', '1', '--title', 'Close client']);
// The refusal's mirror: the same client signed with a key the build does not trust.
const seed = join(work, 'other.seed');
publish(['keygen', '--out', seed]);
publish(['v1', '--src', src, '--out', join(work, 'refusing'), '--product', 'client', '--version', '1', '--key', `@${seed}`]);
const good = await startNginx(join(work, 'mirror'), join(work, 'nginx-good'));
const refusing = await startNginx(join(work, 'refusing'), join(work, 'nginx-refusing'));

const results = {};
try {
  for (const [name, step] of Object.entries(CASES)) {
    for (let run = 0; run < RUNS; run++) {
      const x = await startXvfb(1920, 1080);
      const home = tempDir('qx-bench-close-home-');
      const gate = join(work, `gate-${name}-${run}`);
      mkdirSync(gate);
      const base = name === 'refusal' ? refusing.base : good.base;
      const env = { ...process.env, DISPLAY: x.display, XDG_CONFIG_HOME: home, QUILLARC_MIRRORS: base, NO_AT_BRIDGE: '1',
        QX_TEST_FOLDER_ANSWER: gate };
      const app = await startAttached(env, ['--main-key', testMainKey()]);
      try {
        const s = await openSession(app.driver);
        await until(() => s.run(() => !!document.querySelector('.titlebar .wb-close')), 60000, 'the close button');
        await s.run(() => window.__QX_SHELL__.invoke('create_instance', { name: null }));
        await s.run(() => {
          window.__phases = [];
          return window.__QX_SHELL__.listen('qx://phase', (e) => window.__phases.push(e.payload)).then(() => true);
        });
        await step(s);
        const helpers = childProcesses(app.child.pid).map((p) => p.pid);
        const exited = new Promise((r) => (app.child.exitCode !== null ? r() : app.child.on('exit', r)));
        const clicked = now();
        s.run(() => { document.querySelector('.titlebar .wb-close').click(); return true; }).catch(() => {});
        await exited;
        const programMs = now() - clicked;
        while (helpers.some(alive) && now() - clicked < 60000) await sleep(10);
        const allMs = now() - clicked;
        (results[name] ||= []).push({ programMs, allMs });
        console.log(`${name} run ${run + 1}: program ended ${programMs} ms after the click, its WebKit processes ${allMs} ms (load ${loadavg()})`);
      } finally {
        await app.stop().catch(() => {});
        await x.stop();
        cleanup(home);
      }
    }
  }
} finally {
  await good.stop();
  await refusing.stop();
  cleanup(work);
}
const median = (list) => { const s = [...list].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
for (const [name, runs] of Object.entries(results)) {
  const program = runs.map((r) => r.programMs), all = runs.map((r) => r.allMs);
  console.log(`${name}: program median ${median(program)} ms, largest ${Math.max(...program)} ms; with WebKit median ${median(all)} ms, largest ${Math.max(...all)} ms`);
}
process.exit(0);
