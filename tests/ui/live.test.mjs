// The live model against the fake native side: cancels and errors, stale
// answers, refused starts, the gate-less Ragexe and the stage's buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { GIB, TAG, QUOTES, gateWorld, text, buttons, clickButton, enterCard, tick } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('only an "error" phase whose message is exactly "cancelled" is a cancel; a held status is dropped once outdated', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    await enterCard(rig, 'g1');
    await clickButton(rig, 'INSTALL');
    await rig.phase('client', 'downloading');
    await clickButton(rig, 'PAUSE');
    await clickButton(rig, 'CANCEL');
    assert.deepEqual((await rig.calls('cancel_job')).map((c) => c.args), [{ product: 'client' }]);
    const lines = await rig.consoleLines();
    assert.ok(lines.some((l) => l.endsWith('client: cancelled - partial download saved, resumes where it left off')));
    assert.equal(await text(rig, '#verb'), 'READY TO INSTALL', 'a cancel re-checks and shows the remainder');

    for (const message of ['download cancelled by the disk', 'Cancelled', 'disk full']) {
      await rig.phase('client', 'downloading');
      await rig.phase('client', 'error', message);
      assert.equal(await text(rig, '#verb'), 'DOWNLOAD FAILED', message);
      assert.equal(await text(rig, '#eta'), message);
      assert.deepEqual(await buttons(rig), ['RETRY', 'VIEW LOG']);
      assert.ok((await rig.consoleLines()).at(-1).endsWith(`client: error - ${message}`));
      await clickButton(rig, 'RETRY');
      assert.deepEqual((await rig.calls('start_sync')).at(-1).args, { product: 'client', takeUpdates: false });
    }

    // A status asked before a phase event lands after it: dropped, never painted.
    await rig.phase('client', 'uptodate');
    await rig.fake('hold', 'status');
    await rig.page.click('#gate-chip');
    await rig.page.click('#gate-dd .stop[data-hall]');
    await rig.idle();
    await enterCard(rig, 'g1');
    await rig.fake('unhold', 'status');
    await rig.phase('client', 'downloading');
    while (await rig.fake('release', 'status')) await rig.idle();
    await rig.idle();
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('client: status ignored, it outlived its moment')));
    assert.equal(await text(rig, '#verb'), 'DOWNLOADING');
  } finally {
    await rig.close();
  }
});

test('a refused start puts the stage back and logs the refusal', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    await enterCard(rig, 'g1');
    await rig.fake('override', 'start_sync', { error: 'a client download is already running' });
    await clickButton(rig, 'INSTALL');
    assert.ok((await rig.consoleLines()).at(-1).endsWith('sync refused: a client download is already running'));
    assert.equal(await text(rig, '#verb'), 'READY TO INSTALL');
  } finally {
    await rig.close();
  }
});

test('the notes above the stage read as one sentence: bold words keep the spacing of the text around them', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    await enterCard(rig, 'g1');
    // innerText follows the layout: a word laid out as a box of its own
    // would come out on a line of its own.
    const shown = () => rig.page.$eval('#topnote', (e) => e.innerText.trim());
    assert.equal(await shown(), 'existing files are verified & adopted, not re-downloaded');
  } finally {
    await rig.close();
  }
});

test('the Ragexe on its own: warned once, a folder asked once, then the sync', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: { settings: { skin: 'cosmic' }, dialogs: { pick_dir: [null, '/games/rx'] } },
  });
  try {
    const { page } = rig;
    await page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
    await rig.idle();
    assert.equal(await text(rig, '#verb'), 'READY TO DOWNLOAD');
    assert.match(await text(rig, '#topnote'), /^On its own · /);
    await clickButton(rig, 'DOWNLOAD');
    assert.equal(await text(rig, '.gate-del-bg.open .gd-title'), 'The Ragexe on its own');
    await page.click('.gate-del-bg.open .gd-confirm');
    await rig.idle();
    // A cancelled picker starts nothing.
    assert.deepEqual(await rig.calls('start_sync'), []);
    await clickButton(rig, 'DOWNLOAD');
    assert.equal(await page.$('.gate-del-bg.open'), null, 'the warning is shown once per run');
    assert.deepEqual((await rig.calls('pick_dir')).map((c) => c.args), [{ product: 'ragexe' }, { product: 'ragexe' }]);
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('ragexe: standalone folder /games/rx')));
    assert.deepEqual((await rig.calls('start_sync')).map((c) => c.args), [{ product: 'ragexe', takeUpdates: false }]);
    assert.deepEqual(await rig.calls('check_runtimes'), [], 'no runtime check for the Ragexe');
  } finally {
    await rig.close();
  }
});

test('in the application no stage button paints a state by itself', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    const { page } = rig;
    const states = await page.evaluate(() => Object.keys(qx.state.STATES));
    for (const st of states) {
      const before = await page.evaluate((s) => {
        qx.ui.setState(s);
        return { n: window.__QX_FAKE__.calls.length, labels: Array.from(document.querySelectorAll('#controls button')).map((b) => b.textContent) };
      }, st);
      for (const label of before.labels) {
        const after = await page.evaluate(([s, l]) => {
          qx.ui.setState(s);
          const n = window.__QX_FAKE__.calls.length;
          const b = Array.from(document.querySelectorAll('#controls button')).find((x) => x.textContent === l);
          b.click();
          return { state: qx.state.tabState[qx.state.activeTab], sent: window.__QX_FAKE__.calls.length > n, console: document.body.classList.contains('show-console') };
        }, [st, label]);
        assert.ok(after.state === st || after.sent, `${st}/${label} changed the stage to ${after.state} without a command`);
        await page.evaluate(() => document.body.classList.remove('show-console'));
        await rig.idle();
        await rig.phase('client', 'uptodate');
      }
    }
  } finally {
    await rig.close();
  }
});

// A page that starts while a job runs (a reload mid-download) learns of the
// job from a busy status; the job's own phase events outrank that answer.
test('a page started mid-download shows the download from a busy status, and after the job\'s end nothing asks again or paints "checking"', async () => {
  const rig = await openPage(browser, {
    mode: 'app', world: gateWorld({ holds: ['status'] }), clock: { time: '2026-12-16T09:30:00Z' },
  });
  try {
    const { page } = rig;
    const clientStatusCalls = async () => (await rig.calls('status')).filter((c) => c.args.product === 'client').length;
    const busy = { value: { busy: true, state: 'downloading', dir: '/games/main' } };
    // The held start-up answers, in the order asked: the client's say a job
    // of the earlier page instance is downloading.
    for (;;) {
      const open = await page.evaluate(() =>
        window.__QX_FAKE__.calls.filter((c) => c.cmd === 'status' && !c.answered).map((c) => c.args.product));
      if (!open.length) break;
      await rig.fake('release', 'status', open[0] === 'client' ? busy : undefined);
      await rig.idle();
    }
    await rig.fake('unhold', 'status');
    await page.evaluate(() => window.__QX_FAKE__.state.busy.add('client'));
    assert.equal(await text(rig, '#verb'), 'DOWNLOADING', 'the busy answer shows what the job does');
    await rig.emit('qx://progress', tick({ done_bytes: 2 * GIB, total_bytes: 4 * GIB }));
    assert.equal(await text(rig, '#pct'), '50.0%');

    // The job ends; the answer that said "busy" is older than that end.
    await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
    const asked = await clientStatusCalls();
    await page.clock.runFor(1000);
    await rig.idle();
    assert.equal(await text(rig, '#verb'), 'FINISHING', 'the end stands; no re-check paints over it');
    await page.clock.runFor(5000);
    await rig.idle();
    assert.equal(await text(rig, '#verb'), 'UP TO DATE');
    assert.equal(await clientStatusCalls(), asked, 'nothing asks again once the job has spoken');
  } finally {
    await rig.close();
  }
});
