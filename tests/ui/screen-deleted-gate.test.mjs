// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enterCard, tick } from './lib/stage.mjs';
import { SKINS, shown, gate, railSig } from './lib/screen.mjs';

test('after the only gate is deleted nothing of it stays verified', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] });
    try {
      await enterCard(rig, 'g1');
      assert.match(await rig.page.textContent('#rail-file'), /verified/, skin);
      await rig.page.click('#gate-chip');
      await rig.page.click('#gate-dd .stop[data-hall]');
      await rig.idle();
      await rig.page.click('#gates .gcard[data-id="g1"] .gc-more');
      await rig.page.click('#gates .gcard[data-id="g1"] .gc-mi[data-act="delete"]');
      await rig.page.click('.gate-del-bg.open .gd-confirm');
      await rig.idle();
      assert.doesNotMatch(await rig.page.textContent('#rail-file'), /verified/, `${skin}: the rail after the delete`);
      assert.doesNotMatch(await rig.page.textContent('#rail-ver'), /✓/, skin);
      assert.equal(await railSig(rig), false, skin);
      assert.doesNotMatch(await shown(rig), /✓/, `${skin}: a tick with no gate left`);
    } finally {
      await rig.close();
    }
  }
});
