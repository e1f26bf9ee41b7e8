// Failures land where the player looks: a self-update that fails after
// "restarting", a refused new or adopted gate, a refused verify or sync.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { gateWorld, enterCard, clickButton, text } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const visible = (rig, sel) => rig.page.$eval(sel, (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');

test('a self-update that fails after "restarting" keeps its card with the reason', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    await rig.emit('qx://selfupdate', { state: 'restarting', latest: '1.0.14', forced: false });
    assert.match(await text(rig, '.su-pop .su-status'), /restarting/);
    await rig.emit('qx://selfupdate', { state: 'error', latest: '1.0.14', message: 'could not start the new program', forced: false });
    assert.ok(await visible(rig, '.su-pop'), 'the card stays');
    assert.match(await text(rig, '.su-pop .su-status'), /update failed: could not start the new program/);
    await rig.page.click('.su-pop');
    assert.ok(!(await visible(rig, '.su-pop')), 'a click puts it away');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a refused new or adopted gate shows the core\'s text in the hall; the next try clears it', async () => {
  const rig = await openPage(browser, { mode: 'app', world: { settings: { skin: 'realm' } } });
  try {
    const refusal = 'That folder is already the gate <b>Main</b>';
    await rig.fake('override', 'create_instance', { error: refusal });
    await rig.page.click('#gates [data-act="install"]');
    await rig.idle();
    assert.ok(await visible(rig, '#gates .gh-err'));
    assert.equal(await text(rig, '#gates .gh-err'), `Couldn't create the gate: ${refusal}`);
    await rig.fake('override', 'adopt_folder', { error: 'the folder cannot be written' });
    await rig.page.click('#gates [data-act="adopt"]');
    await rig.idle();
    assert.equal(await text(rig, '#gates .gh-err'), "Couldn't add the folder: the folder cannot be written");
    assert.deepEqual(await rig.page.$$eval('#gates .gcard[data-id]', (els) => els.length), 0);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a refused verify or sync is said on the stage, in every skin', async () => {
  for (const skin of ['cosmic', 'realm', 'minimal']) {
    const rig = await openPage(browser, {
      mode: 'app',
      world: gateWorld({ settings: { skin }, gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] }),
    });
    try {
      await enterCard(rig, 'g1');
      await rig.fake('override', 'start_verify', { error: 'a client download is already running' });
      await rig.page.evaluate(() => {
        const b = Array.from(document.querySelectorAll('#controls button, #r-side button, #m-actions button'))
          .find((x) => x.getClientRects().length > 0 && /^verify/i.test(x.textContent.trim()));
        b.click();
      });
      await rig.idle();
      assert.ok(await visible(rig, '#topnote'), skin);
      assert.equal(await text(rig, '#topnote'), 'Verify not started: a client download is already running', skin);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

test('while one era installs the other is not offered, and the panel says why', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: gateWorld({
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true, products: { client: { state: 'uptodate' } } }],
    }),
  });
  try {
    await enterCard(rig, 'g1');
    await rig.page.evaluate(() => qx.ui.selectBuild('lang', 'lang'));
    await rig.idle();
    // The panel's check keeps a short beat before it offers INSTALL.
    await rig.page
      .waitForFunction(() => Array.from(document.querySelectorAll('#lp-actions button')).some((x) => x.textContent === 'INSTALL'), null, { timeout: 15000 })
      .catch(async () => assert.fail(`no INSTALL offered; the panel says ${await text(rig, '#lp-meta')}`));
    await rig.page.evaluate(() => {
      const b = Array.from(document.querySelectorAll('#lp-actions button')).find((x) => x.textContent === 'INSTALL');
      b.click();
    });
    await rig.idle();
    assert.equal((await rig.calls('lang_install')).length, 1);
    await rig.emit('qx://lang', { kind: 'phase', phase: 'downloading' });
    const asked = (await rig.calls('lang_status')).length;

    await rig.page.evaluate(() => qx.ui.selectBuild('lang', 'lang-prere'));
    await rig.idle();
    assert.equal(await rig.page.evaluate(() => qx.state.selected.lang), 'lang', 'the running era stays chosen');
    assert.equal((await rig.calls('lang_status')).length, asked, 'nothing asked for the other era');
    assert.match(await text(rig, '#lp-meta'), /one translation at a time · the Renewal install is running/);
    await rig.page.click('#sel-lang');
    const other = await rig.page.$eval('#dd-lang .stop[data-ch="lang-prere"]', (e) => e.textContent);
    assert.match(other, /waits · one translation at a time/);
    assert.equal((await rig.calls('lang_install')).length, 1);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a finished repair is named in every skin; the rail carries one signature tick while downloading', async () => {
  for (const skin of ['cosmic', 'realm', 'minimal']) {
    const rig = await openPage(browser, {
      mode: 'app',
      world: gateWorld({ settings: { skin }, gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] }),
    });
    try {
      await enterCard(rig, 'g1');
      await rig.phase('client', 'verifying');
      await rig.phase('client', 'downloading');
      if (skin === 'cosmic') {
        const rail = await rig.page.evaluate(() => document.querySelector('.rail').innerText);
        assert.equal(rail.split('ed25519').length - 1, 1, `one signature tick on the rail: ${rail}`);
      }
      await rig.phase('client', 'complete', 'VELKOR28 Full Client · release 2026-07-02');
      // Cosmic finishes its completion beat before it shows the settled screen.
      await rig.page
        .waitForFunction(() => /repaired/i.test(document.body.innerText), null, { timeout: 15000 })
        .catch(async () => assert.fail(`${skin}: no repair named; the page shows ${await rig.page.evaluate(() => document.body.innerText)}`));
      await rig.phase('client', 'checking');
      await rig.phase('client', 'uptodate');
      assert.doesNotMatch(await rig.page.evaluate(() => document.body.innerText), /repaired/i, `${skin}: a later sync is no repair`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
