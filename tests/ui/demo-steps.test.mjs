// The demo driver's steps (scripts/lib/demo_steps.mjs) against the fake
// native side, with answers as late as a busy machine gives them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { gateWorld, enterCard, clickButton } from './lib/stage.mjs';
import { clickStageButton, pressInstall, finishedShown, pageReport } from '../../scripts/lib/demo_steps.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The demo's `run`: a self-contained function evaluated in the page.
const runner = (rig) => (fn, ...args) => rig.page.evaluate(`(${fn}).apply(null, ${JSON.stringify(args)})`);

test('the demo presses INSTALL and answers a runtime check that opens late: exactly one sync starts', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld({ runtimes: { present: [] } }) });
  try {
    await enterCard(rig, 'g1');
    await rig.fake('hold', 'check_runtimes');
    const pressed = pressInstall(runner(rig), 10000);
    // The check's answer comes only after the demo has looked a few times.
    while (!(await rig.fake('held', 'check_runtimes'))) await rig.idle();
    await new Promise((r) => setTimeout(r, 600));
    await rig.fake('release', 'check_runtimes');
    await pressed;
    await rig.idle();
    assert.deepEqual((await rig.calls('start_sync')).map((c) => c.args), [{ product: 'client', takeUpdates: false }]);
    const report = await runner(rig)(pageReport);
    assert.equal(report.runtimeDialogOpen, false);
    assert.equal(report.state, 'checking');
    assert.ok(report.console.at(-1).endsWith('sync started · client'));
  } finally {
    await rig.close();
  }
});

test('with the runtimes present the demo goes on once the check answers, with no dialog', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    await enterCard(rig, 'g1');
    await rig.fake('hold', 'check_runtimes');
    const pressed = pressInstall(runner(rig), 10000);
    while (!(await rig.fake('held', 'check_runtimes'))) await rig.idle();
    await rig.fake('release', 'check_runtimes');
    await pressed;
    assert.equal((await rig.calls('start_sync')).length, 1);
  } finally {
    await rig.close();
  }
});

// The hall stays up with the gate card's own "Install" (which only enters the
// gate) until the core has answered the gate switch; only the stage's INSTALL
// starts the install.
for (const skin of ['realm', 'cosmic']) {
  test(`the demo presses the ${skin} stage's INSTALL, never the gate card's, however late the gate opens`, async () => {
    const rig = await openPage(browser, { mode: 'app', world: gateWorld({ settings: { skin } }) });
    try {
      await rig.fake('hold', 'set_active_instance');
      await rig.page.click('#gates .gcard[data-id="g1"] .gc-title');
      while (!(await rig.fake('held', 'set_active_instance'))) await rig.idle();
      // A look while the hall still shows the card presses nothing.
      assert.equal(await runner(rig)(clickStageButton, 'INSTALL'), false);
      await rig.idle();
      assert.equal(await rig.fake('held', 'set_active_instance'), 1, 'no second gate switch');
      const pressed = pressInstall(runner(rig), 10000);
      await rig.fake('unhold', 'set_active_instance');
      await rig.fake('release', 'set_active_instance');
      await pressed;
      await rig.idle();
      assert.equal((await rig.calls('set_active_instance')).length, 1, 'the card was pressed once, by the player');
      assert.deepEqual((await rig.calls('start_sync')).map((c) => c.args), [{ product: 'client', takeUpdates: false }]);
    } finally {
      await rig.close();
    }
  });
}

test('the demo takes its picture only once the page has ended its completion on "up to date"', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld(), clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const run = runner(rig);
    await enterCard(rig, 'g1');
    await clickButton(rig, 'INSTALL');
    await rig.phase('client', 'downloading');
    assert.equal(await run(finishedShown), false);
    await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
    assert.equal(await run(finishedShown), false, 'still finishing');
    await rig.page.clock.runFor(2300);
    await rig.idle();
    assert.equal(await run(finishedShown), true);
    assert.equal((await run(pageReport)).headline, 'UP TO DATE');
  } finally {
    await rig.close();
  }
});

// A picture with the headline on "up to date" but the tray beside it still on
// the download ("DOWNLOADING · 0%" on the rail between the builds) is not the
// finished screen: the demo waits for both.
test('the demo waits for the Realm tray beside the headline to read up to date too', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld({ settings: { skin: 'realm' } }), clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const run = runner(rig);
    await enterCard(rig, 'g1');
    await clickButton(rig, 'INSTALL');
    await rig.phase('client', 'downloading');
    await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
    await rig.page.clock.runFor(2300);
    await rig.idle();
    assert.equal(await run(finishedShown), true);
    const stale = [
      ['#r-lineage .mid', 'downloading · 0%'],
      ['#r-state', 'Downloading'],
      ['#r-lens .r-small', 'DOWNLOADING'],
    ];
    for (const [selector, text] of stale) {
      const before = await rig.page.$eval(selector, (el, t) => { const was = el.textContent; el.textContent = t; return was; }, text);
      assert.equal(await run(finishedShown), false, `${selector} reading "${text}"`);
      await rig.page.$eval(selector, (el, t) => { el.textContent = t; }, before);
      assert.equal(await run(finishedShown), true, `${selector} back to "${before}"`);
    }
  } finally {
    await rig.close();
  }
});
