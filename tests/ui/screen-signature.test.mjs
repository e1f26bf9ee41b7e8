// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enterCard, tick } from './lib/stage.mjs';
import { SKINS, shown, gate, railSig } from './lib/screen.mjs';

test('a manifest whose signature fails is never called verified', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      manifests: { client: { refuse: 'manifest: signature verification FAILED' } },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' }, ragexe: { state: 'uptodate' } } }],
    });
    try {
      await enterCard(rig, 'g1');
      const text = await shown(rig);
      assert.match(text, /signature verification FAILED/, skin);
      assert.doesNotMatch(text, /✓\s*verified|(?<!not )verified ·|status\s+verified|sha256 ✓/i, `${skin}: a failed signature reads verified`);
      assert.equal(await railSig(rig), false, `${skin}: the rail's signature tick`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
