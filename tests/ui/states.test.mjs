// The display state machine in the application: a "complete" phase runs the
// completion sequence, and its last step at 2,300 ms moves only the tab that
// completed, and only while that tab is still finishing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const WORLD = {
  settings: { skin: 'cosmic' },
  gates: [
    {
      id: 'g1',
      name: 'Main',
      path: '/games/main',
      state: 'update',
      installed: true,
      products: { client: { state: 'update', plan_bytes: 52428800 }, ragexe: { state: 'install' } },
    },
  ],
  active: 'g1',
};

const verb = async (rig) => (await rig.page.textContent('#verb')).trim();

// The display state machine itself, as the application paints it: entering
// "complete" always runs the sequence, and only its 2,300 ms step ends it.
test('qx.ui.setState("complete") finishes at 2,300 ms while its tab is still shown', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    assert.equal(await rig.global('qx.state.activeTab'), 'client');
    await rig.page.evaluate(() => qx.ui.setState('complete'));
    assert.equal(await rig.global('qx.state.tabState.client'), 'complete');
    assert.equal(await rig.global('qx.state.completing'), true);
    assert.equal(await verb(rig), 'FINISHING');
    await rig.page.clock.runFor(1500);
    assert.equal(await rig.page.evaluate(() => document.getElementById('portal').classList.contains('bright')), true);
    await rig.page.clock.runFor(799);
    assert.equal(await rig.global('qx.state.tabState.client'), 'complete', 'still finishing at 2,299 ms');
    await rig.page.clock.runFor(1);
    assert.equal(await rig.global('qx.state.tabState.client'), 'uptodate');
    assert.equal(await rig.global('qx.state.completing'), false);
    assert.equal(await verb(rig), 'UP TO DATE');

    // A newer state within the 2,300 ms wins; the late step does nothing.
    await rig.page.evaluate(() => qx.ui.setState('complete'));
    await rig.page.clock.runFor(1000);
    await rig.page.evaluate(() => qx.ui.setState('error'));
    await rig.page.clock.runFor(1500);
    assert.equal(await rig.global('qx.state.tabState.client'), 'error');
    assert.equal(await verb(rig), 'DOWNLOAD FAILED');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a tab switched away during the sequence is stored "uptodate"; the shown tab keeps its state', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    await rig.page.evaluate(() => qx.ui.setState('complete'));
    await rig.page.clock.runFor(1000);
    await rig.page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
    await rig.idle();
    assert.equal(await rig.global('qx.state.activeTab'), 'ragexe');
    const ragexeBefore = await rig.global('qx.state.tabState.ragexe');
    const verbBefore = await verb(rig);
    await rig.page.clock.runFor(1300);
    await rig.idle();
    assert.equal(await rig.global('qx.state.tabState.client'), 'uptodate', 'completed tab stored as uptodate');
    assert.equal(await rig.global('qx.state.completing'), false);
    assert.equal(await rig.global('qx.state.activeTab'), 'ragexe');
    assert.equal(await rig.global('qx.state.tabState.ragexe'), ragexeBefore, 'shown tab untouched');
    assert.equal(await verb(rig), verbBefore, 'the stage still shows the Ragexe tab as it was');
  } finally {
    await rig.close();
  }
});

// The app on the client tab of gate g1, with the page's timers faked.
async function onClientTab() {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, clock: { time: '2026-12-16T09:30:00Z' } });
  await rig.page.evaluate(() => {
    const card = document.querySelector('#gates .gcard[data-id="g1"]');
    if (!card) throw new Error('no gate card');
    card.click();
  });
  await rig.idle();
  assert.equal(await rig.global('qx.state.activeTab'), 'client');
  assert.equal(await rig.global('qx.state.tabState.client'), 'install', 'an update shows the install state');
  // The job runs: checking, downloading, then the native side finishes it
  // (the fake's folder now reads current).
  await rig.fake('phase', 'client', 'checking', 'comparing local files against manifest 2026-07-02 · signature ✓');
  await rig.fake('phase', 'client', 'downloading', '');
  await rig.idle();
  await rig.page.evaluate(() => {
    window.__QX_FAKE__.state.folders['/games/main'].products.client = { state: 'uptodate' };
  });
  return rig;
}

test('a "complete" phase runs the completion sequence and ends "uptodate" at 2,300 ms', async () => {
  const rig = await onClientTab();
  try {
    await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
    assert.equal(await rig.global('qx.state.tabState.client'), 'complete');
    assert.equal(await rig.global('qx.state.completing'), true);
    assert.equal(await verb(rig), 'FINISHING');
    await rig.page.clock.runFor(2299);
    await rig.idle();
    assert.equal(await rig.global('qx.state.tabState.client'), 'complete', 'still finishing at 2,299 ms');
    await rig.page.clock.runFor(1);
    await rig.idle();
    assert.equal(await rig.global('qx.state.tabState.client'), 'uptodate');
    assert.equal(await rig.global('qx.state.completing'), false);
    assert.equal(await verb(rig), 'UP TO DATE');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a "complete" phase, then a switch to another tab: the finished tab is stored "uptodate"', async () => {
  const rig = await onClientTab();
  try {
    await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
    await rig.page.clock.runFor(1000);
    await rig.page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
    await rig.idle();
    assert.equal(await rig.global('qx.state.activeTab'), 'ragexe');
    const ragexeBefore = await rig.global('qx.state.tabState.ragexe');
    await rig.page.clock.runFor(1400);
    await rig.idle();
    assert.equal(await rig.global('qx.state.tabState.client'), 'uptodate', 'completed tab stored as uptodate');
    assert.equal(await rig.global('qx.state.activeTab'), 'ragexe');
    assert.equal(await rig.global('qx.state.tabState.ragexe'), ragexeBefore, 'shown tab untouched');
    assert.notEqual(await verb(rig), 'UP TO DATE', 'the stage still shows the Ragexe tab');
  } finally {
    await rig.close();
  }
});

test('a phase that lands within 2,300 ms replaces "complete" and the last step does nothing', async () => {
  const rig = await onClientTab();
  try {
    await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
    await rig.page.clock.runFor(1000);
    await rig.phase('client', 'error', 'io: /games/main/data.grf: No space left on device');
    assert.equal(await rig.global('qx.state.tabState.client'), 'error');
    await rig.page.clock.runFor(1500);
    await rig.idle();
    assert.equal(await rig.global('qx.state.tabState.client'), 'error', 'the late step left the newer phase alone');
    assert.equal(await verb(rig), 'DOWNLOAD FAILED');
  } finally {
    await rig.close();
  }
});

test('a complete phase on a tab in the background is stored "uptodate" at once, never replayed', async () => {
  const rig = await onClientTab();
  try {
    await rig.page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
    await rig.idle();
    await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
    assert.equal(await rig.global('qx.state.tabState.client'), 'uptodate');
    assert.equal(await rig.global('qx.state.activeTab'), 'ragexe');
  } finally {
    await rig.close();
  }
});
