// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enterCard } from './lib/stage.mjs';
import { SKINS, shown, gate } from './lib/screen.mjs';

test('when the code host gave no commit the patcher\'s view claims nothing of its contents', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }], quill: {} });
    try {
      await enterCard(rig, 'g1');
      await rig.page.evaluate(() => qx.ui.selectBuild('quill', 'quill'));
      await rig.idle();
      await rig.page.waitForFunction(() => !/checking GitHub/i.test(document.body.innerText), null, { timeout: 5000 });
      const text = await shown(rig);
      assert.doesNotMatch(text, /found on GitHub|✓ Public source/i, skin);
      assert.match(text, /no commit/i, skin);
    } finally {
      await rig.close();
    }
  }
});
