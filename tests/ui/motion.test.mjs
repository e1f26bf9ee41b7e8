// Stillness: a settled screen draws nothing (no running animation, no canvas
// frame), work on show moves, a hidden window and reduced motion draw no
// frame; and a page loaded again under a running job stays on the job.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { gateWorld, text, enterCard, tick, MIRRORS } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CLOCK = { time: '2026-12-16T09:30:00Z' };
const upToDate = (skin = 'cosmic') =>
  gateWorld({
    settings: { skin },
    gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }],
  });

const frames = (rig) => rig.page.evaluate(() => qx.state.canvasFrames);
const running = (rig) =>
  rig.page.evaluate(() =>
    document.getAnimations().filter((a) => a.playState === 'running' && a.effect && a.effect.getTiming().iterations === Infinity)
      .map((a) => `${a.animationName} on ${a.effect.target && a.effect.target.className}`));
// Frames drawn over 5 s of the page's (faked) clock.
const framesOver5s = async (rig) => {
  const from = await frames(rig);
  await rig.page.clock.runFor(5000);
  return (await frames(rig)) - from;
};
const setHidden = (rig, hidden) =>
  rig.page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

for (const skin of ['cosmic', 'realm', 'minimal']) {
  test(`${skin}: the up-to-date screen settles and draws nothing; a download moves; a hidden window draws nothing`, async () => {
    const rig = await openPage(browser, { mode: 'app', world: upToDate(skin), clock: CLOCK });
    try {
      await enterCard(rig, 'g1');
      await rig.page.clock.runFor(4000); // the water eases to its level
      assert.equal(await text(rig, '#verb'), 'UP TO DATE');
      assert.ok(!(await rig.bodyClasses()).includes('motion'));
      assert.deepEqual(await running(rig), [], 'no endless animation runs on a settled screen');
      assert.equal(await framesOver5s(rig), 0, 'no canvas frame on a settled screen');

      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ done_bytes: 30, total_bytes: 100, rate_mbps: 20 }));
      assert.ok((await rig.bodyClasses()).includes('motion'));
      assert.deepEqual(await running(rig), [], 'a download moves on the motion clock, not the browser\'s');
      const steps = await rig.page.evaluate(() => qx.state.motionSteps);
      assert.ok((await framesOver5s(rig)) > 0, 'the sparkline (and in Cosmic the water) draws while the rate moves');
      assert.ok((await rig.page.evaluate(() => qx.state.motionSteps)) > steps, 'a download on show moves');

      await setHidden(rig, true);
      assert.equal(await framesOver5s(rig), 0, 'a hidden window draws no frame');
      await setHidden(rig, false);
      assert.ok((await framesOver5s(rig)) > 0, 'shown again, it draws');
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  });
}

// A download of a client of 6,000 files ticked as the core ticks it (every
// 400 ms of the page's clock), its rate moving, five mirrors delivering,
// then its end.
async function downloadMany(rig, ticks) {
  await rig.phase('client', 'downloading');
  for (let i = 1; i <= ticks; i += 50) {
    await rig.page.evaluate(({ from, n, mirrors }) => {
      const MB = 1048576;
      for (let k = from; k < from + 50 && k <= n; k++) {
        window.__QX_FAKE__.emit('qx://progress', {
          product: 'client', done_bytes: k * 10 * MB, total_bytes: n * 10 * MB, verifying: false, verify_done: 0, verify_total: 0,
          verify_what: '', stalls: 0, last_stall: '', done_units: k * (6000 / n), total_units: 6000, rate_mbps: 30 + (k % 17),
          current: `data/d${k % 60}/f${k}.bin`, paused: false, extracting: false, extract_done: 0, extract_total: 0, mirrors,
        });
      }
    }, { from: i, n: ticks, mirrors: MIRRORS });
    await rig.idle();
    await rig.page.clock.runFor(50 * 400);
  }
  await rig.phase('client', 'complete');
}

// What the page does over 5 s of its (faked) clock: canvas frames, changes
// to the document, and the browser's style passes and layouts.
async function workOver5s(rig) {
  const cdp = await rig.context.newCDPSession(rig.page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  // A transition started by the last paint runs on the browser's own clock,
  // not the page's faked one: its frames are the last paint's, not idling.
  await rig.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'),
    null, { polling: 100, timeout: 10000 });
  // Style and layout brought up to date first, so the window counts only
  // passes that something in it asked for.
  await rig.page.evaluate(() => document.body.offsetWidth);
  const from = { frames: await frames(rig), ...(await metrics()) };
  const changes = await changesDuring(rig, () => rig.page.clock.runFor(5000));
  const to = { frames: await frames(rig), ...(await metrics()) };
  await cdp.detach();
  return {
    frames: to.frames - from.frames, changes,
    styles: to.RecalcStyleCount - from.RecalcStyleCount, layouts: to.LayoutCount - from.LayoutCount,
  };
}

for (const skin of ['cosmic', 'realm', 'minimal', 'minimal-light']) {
  test(`${skin}: after a long download the up-to-date screen goes still: no frame, no endless animation, no change, no style pass`, async () => {
    const rig = await openPage(browser, { mode: 'app', world: gateWorld({ settings: { skin } }), clock: CLOCK });
    try {
      await enterCard(rig, 'g1');
      await downloadMany(rig, 600);
      // The finish's flash, its switch to "up to date" and the water's easing.
      await rig.page.clock.runFor(6000);
      await rig.idle();
      assert.equal(await rig.page.evaluate(() => qx.state.tabState.client), 'uptodate');
      assert.ok(!(await rig.bodyClasses()).includes('motion'));
      assert.deepEqual(await running(rig), [], 'no endless animation runs');
      assert.deepEqual(await workOver5s(rig), { frames: 0, changes: [], styles: 0, layouts: 0 });
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  });
}

// The document's changes while `fn` runs, as "kind attribute on element".
async function changesDuring(rig, fn) {
  await rig.page.evaluate(() => {
    const changes = [];
    const note = (list) => list.forEach((m) => changes.push(`${m.type} ${m.attributeName || ''} on ` +
      `${m.target.id || (m.target.parentElement && m.target.parentElement.id) || m.target.nodeName}`));
    const watch = new MutationObserver(note);
    watch.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    window.__stopWatch = () => { note(watch.takeRecords()); watch.disconnect(); return changes; };
  });
  await fn();
  return rig.page.evaluate(() => window.__stopWatch());
}

// Ticks of a download and of a check, each delivered twice: the second one
// says nothing new, so nothing on screen is written again.
const REPEATS = [
  ['downloading', tick({ done_bytes: 300 * 1048576, total_bytes: 6000 * 1048576, done_units: 300, total_units: 6000, rate_mbps: 41.5, current: 'data/d3/f300.bin', mirrors: MIRRORS })],
  ['verifying', tick({ done_bytes: 900 * 1048576, total_bytes: 6000 * 1048576, done_units: 900, total_units: 6000, current: 'data/d9/f900.bin', mirrors: MIRRORS })],
  ['checking', tick({ done_bytes: 100 * 1048576, total_bytes: 6000 * 1048576, done_units: 100, total_units: 6000 })],
];

for (const skin of ['cosmic', 'realm', 'minimal', 'minimal-light']) {
  test(`${skin}: a tick that repeats the last one writes nothing on screen, while downloading, verifying and checking`, async () => {
    const rig = await openPage(browser, { mode: 'app', world: gateWorld({ settings: { skin } }), clock: CLOCK });
    try {
      await enterCard(rig, 'g1');
      for (const [phase, t] of REPEATS) {
        await rig.phase('client', phase);
        await rig.emit('qx://progress', t);
        await rig.page.clock.runFor(400);
        assert.deepEqual(await changesDuring(rig, () => rig.emit('qx://progress', t)), [], `${skin} ${phase}`);
      }
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  });
}

test('under reduced motion no frame is drawn over 5 s, during a download included; a new rate draws the sparkline once', async () => {
  const rig = await openPage(browser, { mode: 'app', world: upToDate(), reducedMotion: 'reduce', clock: CLOCK });
  try {
    await enterCard(rig, 'g1');
    assert.equal(await framesOver5s(rig), 0, 'settled');
    await rig.page.click('#controls button');
    await rig.idle();
    await rig.phase('client', 'downloading');
    await rig.emit('qx://progress', tick({ done_bytes: 30, total_bytes: 100, rate_mbps: 20 }));
    assert.equal(await framesOver5s(rig), 0, 'downloading, between changes');
    const from = await frames(rig);
    await rig.emit('qx://progress', tick({ done_bytes: 30, total_bytes: 100, rate_mbps: 25 }));
    assert.equal((await frames(rig)) - from, 1, 'the same level and a new rate: the sparkline alone draws');
    assert.deepEqual(await running(rig), []);
  } finally {
    await rig.close();
  }
});

// A job of the page's earlier document is downloading: its status answers
// busy, whichever of it and the gate list lands first.
for (const first of ['status', 'list_instances']) {
  test(`loaded again under a running job (${first} answered first): the hall stays shut, and the active gate's card leads back without a switch`, async () => {
    const rig = await openPage(browser, { mode: 'app', world: gateWorld({ holds: ['status', 'list_instances'] }), clock: CLOCK });
    try {
      const { page } = rig;
      await page.evaluate(() => { window.__QX_FAKE__.state.busy.add('client'); window.__QX_FAKE__.state.phases.client = 'downloading'; });
      const release = async (cmd) => {
        while (await rig.fake('held', cmd)) {
          await rig.fake('release', cmd);
          await rig.idle();
        }
      };
      await release(first);
      await release(first === 'status' ? 'list_instances' : 'status');
      // The start-up asks the statuses once the gates are known, so a status
      // may only now be waiting.
      await release('status');
      await rig.fake('unhold', 'status');
      await rig.fake('unhold', 'list_instances');
      await rig.emit('qx://progress', tick({ done_bytes: 30, total_bytes: 100, rate_mbps: 20 }));
      assert.ok(!(await rig.bodyClasses()).includes('view-gates'), 'the hall is shut');
      assert.equal(await text(rig, '#verb'), 'DOWNLOADING');

      await page.evaluate(() => qx.hooks.openGateHall());
      await rig.idle();
      assert.ok((await rig.bodyClasses()).includes('view-gates'));
      await enterCard(rig, 'g1');
      assert.deepEqual(await rig.calls('set_active_instance'), [], 'no gate switch asked');
      assert.ok(!(await rig.bodyClasses()).includes('view-gates'), 'the hall closed');
      assert.equal(await text(rig, '#verb'), 'DOWNLOADING');
      assert.ok(!(await rig.consoleLines()).some((l) => l.includes('gate switch refused')));
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  });
}
