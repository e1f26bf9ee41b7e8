// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKINS, MB, shown, gate } from './lib/screen.mjs';

test('a gate whose listing row carries the repair mark reads as a repair in the hall, never as an update', async () => {
  const gates = [
    { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } },
    { id: 'g2', name: 'Broken', path: '/games/broken', state: 'update', repair: true, products: { client: { state: 'repair', plan_bytes: 2 * MB } } },
    { id: 'g3', name: 'Older', path: '/games/older', state: 'update', products: { client: { state: 'update' } } },
  ];
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates });
    try {
      const card = (id) => rig.page.$eval(`#gates .gcard[data-id="${id}"]`, (c) => ({
        state: c.querySelector('.gc-state').textContent,
        first: c.querySelector('.gc-act button').textContent,
      }));
      assert.deepEqual(await card('g2'), { state: 'Files need repair', first: 'Repair' }, skin);
      assert.deepEqual(await card('g3'), { state: 'Update ready', first: 'Update' }, skin);
      const count = await rig.page.textContent('#gates .gh-count');
      assert.match(count, /1 update ready/, skin);
      assert.match(count, /1 needs repair/, skin);
      await rig.page.click('#gate-chip');
      const tags = await rig.page.$$eval('#gate-dd .stop[data-id]', (s) => s.map((x) => [x.getAttribute('data-id'), x.querySelector('.tag').textContent]));
      assert.deepEqual(tags.find((t) => t[0] === 'g2'), ['g2', 'Needs repair'], skin);
      await rig.page.keyboard.press('Escape');
      await rig.page.click('#gates .gcard[data-id="g2"] .gc-act button');
      await rig.idle();
      assert.match(await shown(rig), /repair/i, `${skin}: the gate's own view`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
