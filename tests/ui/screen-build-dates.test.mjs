// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enterCard } from './lib/stage.mjs';
import { SKINS, shown, gate, DATED } from './lib/screen.mjs';

test('builds are named by the signed catalog\'s date, by the manifest\'s version only where the catalog does not know them', async () => {
  const words = /\b(build|client|ragexe) [34]\b|\bthe [34] (build|ragexe)\b/i;
  for (const skin of SKINS) {
    const rig = await gate(skin, Object.assign({
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' }, ragexe: { state: 'install' } } }],
    }, DATED));
    try {
      await enterCard(rig, 'g1');
      assert.equal(await rig.page.textContent('#sel-client .sel-date'), '2027-02-01', skin);
      assert.equal(await rig.page.textContent('#sel-ragexe .sel-date'), '2027-01-20', skin);
      let text = await shown(rig);
      assert.doesNotMatch(text, words, `${skin}, client tab`);
      if (skin === 'realm') assert.match(text, /Build\s+2027-02-01/, skin);
      await rig.page.click('#sel-client');
      assert.equal(await rig.page.textContent('#dd-client .stop.selected .date'), '2027-02-01', skin);
      await rig.page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
      await rig.idle();
      text = await shown(rig);
      assert.doesNotMatch(text, words, `${skin}, ragexe tab`);
      assert.match(text, /the 2027-01-20 (build|Ragexe)/, skin);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
  // Without a signed catalog the mirror's release names the build, never the
  // page's built-in date.
  const rig = await gate('cosmic', Object.assign({}, DATED, { catalog: { refuse: 'no mirrors reachable' },
    gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] }));
  try {
    await enterCard(rig, 'g1');
    assert.equal(await rig.page.textContent('#sel-client .sel-date'), '3');
    assert.doesNotMatch(await shown(rig), /2025-07-16/);
  } finally {
    await rig.close();
  }
});
