// The page's cost on a settled screen, before any job and after a
// 6,000-file install (6,000 progress ticks, as the core sends them once a
// second, delivered as fast as the page takes them), in each skin: the
// renderer's main-thread task time per second of wall time over a quiet
// spell, from Chromium's own counters. A benchmark, not a test: it prints
// figures and judges nothing. Run by scripts/bench_page_idle.sh.
import { launchBrowser, openPage } from '../lib/rig.mjs';
import { gateWorld, enterCard } from '../lib/stage.mjs';

const SPELL_MS = Number(process.env.QX_IDLE_SPELL_MS || 10000);
const TICKS = 6000;
const MB = 1048576;
const skins = ['cosmic', 'realm', 'minimal-dark'];

async function busyShare(rig) {
  const cdp = await rig.context.newCDPSession(rig.page);
  await cdp.send('Performance.enable');
  const read = async () => {
    const m = (await cdp.send('Performance.getMetrics')).metrics;
    return Object.fromEntries(m.map((x) => [x.name, x.value]));
  };
  const a = await read();
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, SPELL_MS));
  const b = await read();
  const wall = (Date.now() - t0) / 1000;
  return {
    task: (b.TaskDuration - a.TaskDuration) / wall,
    script: (b.ScriptDuration - a.ScriptDuration) / wall,
    layouts: (b.LayoutCount - a.LayoutCount) / wall,
    styles: (b.RecalcStyleCount - a.RecalcStyleCount) / wall,
  };
}

// The page's own script time per second over a spell, from a sampling
// profile: every sample outside the idle, program and collector buckets.
async function pageScript(rig) {
  const cdp = await rig.context.newCDPSession(rig.page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.start');
  await new Promise((r) => setTimeout(r, SPELL_MS));
  const { profile } = await cdp.send('Profiler.stop');
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  let own = 0;
  profile.samples.forEach((id, k) => {
    const name = byId.get(id).callFrame.functionName;
    if (!/^\((idle|program|garbage collector|root)\)$/.test(name)) own += profile.timeDeltas[k] || 0;
  });
  return own / 1000 / SPELL_MS;
}

function fmt(x) {
  return `${(100 * x.task).toFixed(1)} % busy (script ${(100 * x.script).toFixed(1)} %), ${x.layouts.toFixed(1)} layouts/s, ${x.styles.toFixed(1)} style passes/s`;
}

const browser = await launchBrowser();
try {
  for (const skin of skins) {
    const rig = await openPage(browser, { mode: 'app', world: gateWorld({ settings: { skin }, manifests: { client: { schema: 2, version: '3', title: 'Client', files: 6000, bytes: 6000 * MB } } }) });
    await enterCard(rig, 'g1');
    const before = await busyShare(rig);
    await rig.page.evaluate(async ({ n, mb }) => {
      const f = window.__QX_FAKE__;
      f.phase('client', 'downloading');
      for (let i = 1; i <= n; i++) {
        f.emit('qx://progress', { product: 'client', done_bytes: i * mb, total_bytes: n * mb, verifying: false, verify_done: 0, verify_total: 0,
          verify_what: '', stalls: 0, last_stall: '', done_units: i, total_units: n, rate_mbps: 40 + (i % 7), current: 'file' + i,
          paused: false, extracting: false, extract_done: 0, extract_total: 0, mirrors: [] });
        if (i % 200 === 0) await f.settle();
      }
      f.phase('client', 'complete');
      await f.settle();
    }, { n: TICKS, mb: MB });
    await rig.idle();
    // The finish's flash and its switch to "up to date" take 2.3 s.
    await new Promise((r) => setTimeout(r, 3000));
    const after = await busyShare(rig);
    const later = await busyShare(rig);
    const own = await pageScript(rig);
    const head = await rig.page.evaluate(() => document.body.innerText.match(/up to date/i)?.[0] || 'not up to date');
    console.log(`${skin.padEnd(13)} before any job: ${fmt(before)}`);
    console.log(`${' '.repeat(13)} after ${TICKS} ticks (${head}): ${fmt(after)}`);
    console.log(`${' '.repeat(13)} one spell later: ${fmt(later)}; the page's own script: ${(100 * own).toFixed(2)} %`);
    await rig.close();
  }
} finally {
  await browser.close();
}
