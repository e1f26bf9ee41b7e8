// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enterCard, tick } from './lib/stage.mjs';
import { SKINS, MB, gate } from './lib/screen.mjs';

test('each tab\'s rail speaks of its own product; a reset and a finished update leave no stale mark', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'update', installed: true,
        products: { client: { state: 'update', plan_bytes: MB }, ragexe: { state: 'uptodate' } } }],
      lang: { translation: { none: true } },
      quill: {},
    });
    try {
      await enterCard(rig, 'g1');
      // An update runs to its end: the rail keeps the product's status.
      await rig.page.evaluate(() => qx.ui.selectBuild('client', 'client'));
      await rig.idle();
      await rig.fake('override', 'start_sync', { value: null });
      await rig.page.evaluate(() => {
        const b = Array.from(document.querySelectorAll('#controls button, #r-side button, #m-actions button'))
          .find((x) => x.getClientRects().length > 0 && /^update/i.test(x.textContent.trim()));
        b.click();
      });
      await rig.idle();
      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ done_bytes: MB, total_bytes: MB, rate_mbps: 3 }));
      await rig.phase('client', 'complete');
      assert.match(await rig.page.textContent('#rail-file'), /status/, `${skin}: the rail right after the update`);
      await rig.page.waitForFunction(() => qx.state.tabState.client === 'uptodate', null, { timeout: 15000 });
      assert.match(await rig.page.textContent('#rail-file'), /status\s+verified/, `${skin}: the rail once up to date`);

      for (const [kind, ch] of [['lang', 'lang'], ['quill', 'quill']]) {
        await rig.page.evaluate(([k, c]) => qx.ui.selectBuild(k, c), [kind, ch]);
        await rig.idle();
        const rail = await rig.page.evaluate(() => document.querySelector('.rail').innerText);
        assert.doesNotMatch(rail, /sha256|build 20|manifest ed25519/i, `${skin} ${kind}: ${rail}`);
      }

      // A reset with no gate left: no step stays marked done.
      await rig.page.click('#rail-settings');
      await rig.page.click('#sp-reset');
      await rig.page.click('#m-confirm');
      await rig.idle();
      const badges = await rig.page.$$eval('.sel-step, #gc-step', (b) => b.map((x) => x.textContent));
      assert.ok(!badges.includes('✓'), `${skin}: ${badges}`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
