// Work on show costs little: in every skin, while a download, a verification
// or a check runs, no endless animation runs on its own; over 5 s of the
// core's ticks (one every 400 ms of the page's faked clock) the page draws
// and restyles only when a tick, a step of its motion clock or a sparkline
// sample asks, while its decoration still moves; between those it does no
// work at all; and a hidden window takes no step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { gateWorld, enterCard, tick, MIRRORS } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CLOCK = { time: '2026-12-16T09:30:00Z' };
const MB = 1048576;
const TICKS = 12;
const TICK_MS = 400;

// Tick k of each job, its figures moving on.
const JOBS = {
  downloading: (k) => tick({
    done_bytes: (300 + 10 * k) * MB, total_bytes: 6000 * MB, done_units: 300 + k, total_units: 6000,
    rate_mbps: 30 + (k % 7), current: `data/d3/f${300 + k}.bin`, mirrors: MIRRORS,
  }),
  verifying: (k) => tick({
    done_bytes: (900 + 20 * k) * MB, total_bytes: 6000 * MB, done_units: 900 + k, total_units: 6000,
    current: `data/d9/f${900 + k}.bin`, mirrors: MIRRORS,
  }),
  checking: (k) => tick({ done_bytes: (100 + 5 * k) * MB, total_bytes: 6000 * MB, done_units: 100 + k, total_units: 6000 }),
};

// The endless animations that run on the browser's own clock.
const running = (rig) =>
  rig.page.evaluate(() =>
    document.getAnimations().filter((a) => a.playState === 'running' && a.effect && a.effect.getTiming().iterations === Infinity)
      .map((a) => `${a.animationName} on ${a.effect.target && a.effect.target.className}`));

// Where the title bar's swirl is in its turn (every skin shows it).
const swirlAt = (rig) =>
  rig.page.evaluate(() => {
    const a = document.getAnimations().find((x) => x.animationName === 'brandswirl');
    return a ? Number(a.currentTime) : null;
  });

async function counters(rig, cdp) {
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  const page = await rig.page.evaluate(() => ({ frames: qx.state.canvasFrames, steps: qx.state.motionSteps || 0 }));
  return { ...page, styles: m.RecalcStyleCount, layouts: m.LayoutCount };
}

const diff = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, b[k] - a[k]]));

// What the page does over TICKS ticks of `job`, TICK_MS apart on its clock.
async function duringTicks(rig, cdp, job) {
  const from = await counters(rig, cdp);
  for (let k = 2; k < 2 + TICKS; k++) {
    await rig.emit('qx://progress', JOBS[job](k));
    await rig.page.clock.runFor(TICK_MS);
  }
  return diff(from, await counters(rig, cdp));
}

// What the page does while its faked clock stands still and the browser's
// own runs on for half a second: animations and transitions on the
// browser's clock would draw there; the page's own work would not.
// A one-off transition of the last change of state (a colour, a fade) ends
// first.
async function betweenTicks(rig, cdp) {
  await rig.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'),
    null, { polling: 100, timeout: 10000 });
  await rig.page.evaluate(() => document.body.offsetWidth);
  const from = await counters(rig, cdp);
  await new Promise((r) => setTimeout(r, 500));
  return diff(from, await counters(rig, cdp));
}

const setHidden = (rig, hidden) =>
  rig.page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

for (const skin of ['cosmic', 'realm', 'minimal', 'minimal-light']) {
  test(`${skin}: a download, a verification and a check draw only at the pace of their ticks and of the motion clock`, async () => {
    const rig = await openPage(browser, { mode: 'app', world: gateWorld({ settings: { skin } }), clock: CLOCK });
    const cdp = await rig.context.newCDPSession(rig.page);
    try {
      await cdp.send('Performance.enable');
      await enterCard(rig, 'g1');
      for (const job of Object.keys(JOBS)) {
        await rig.phase('client', job);
        await rig.emit('qx://progress', JOBS[job](1));
        assert.ok((await rig.bodyClasses()).includes('motion'), `${job}: work on show`);
        assert.deepEqual(await running(rig), [], `${job}: no endless animation runs on the browser's clock`);

        const swirl = await swirlAt(rig);
        const w = await duringTicks(rig, cdp, job);
        assert.ok(w.steps > 0 && (await swirlAt(rig)) > swirl, `${job}: the decoration still moves (${JSON.stringify(w)})`);
        // One canvas frame at most per tick, per step and per sparkline
        // sample (one every 384 ms); one or two style passes per change.
        const events = TICKS + w.steps + Math.ceil((TICKS * TICK_MS) / 384);
        assert.ok(w.frames <= events, `${job}: canvas frames ${w.frames} for ${events} changes`);
        assert.ok(w.styles <= 2 * events, `${job}: style passes ${w.styles} for ${events} changes`);
        assert.ok(w.layouts <= 2 * events, `${job}: layouts ${w.layouts} for ${events} changes`);
        assert.deepEqual(await running(rig), [], `${job}: still none running after its ticks`);

        // At most the one style pass that closes a finished transition.
        const idle = await betweenTicks(rig, cdp);
        assert.ok(idle.styles <= 1, `${job}: nothing between two ticks (${JSON.stringify(idle)})`);
        assert.deepEqual({ ...idle, styles: 0 }, { frames: 0, steps: 0, styles: 0, layouts: 0 }, `${job}: nothing between two ticks`);
      }

      await setHidden(rig, true);
      const hidden = await duringTicks(rig, cdp, 'downloading');
      assert.equal(hidden.steps, 0, 'a hidden window takes no step');
      assert.equal(hidden.frames, 0, 'a hidden window draws no canvas frame');
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await cdp.detach().catch(() => {});
      await rig.close();
    }
  });
}
