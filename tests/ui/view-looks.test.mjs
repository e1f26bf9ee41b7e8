// Screenshots of one product's view in every skin, for a person to review
// (tests/ui/out/view-<skin>-<screen>.png; the reviewed half-size copies live
// in baseline/): downloading, checking with its counts, up to date, files
// needing repair and a manifest signed with another key. Each screen is also
// held to the words that make it that screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKINS, MB, shown, gate } from './lib/screen.mjs';
import { tick, enterCard, GIB, MIRRORS } from './lib/stage.mjs';

const MANIFEST = { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 6525, bytes: Math.round(4.1 * GIB) };
const one = (state, over = {}) => [Object.assign({ id: 'g1', name: 'Main', path: '/games/main', state, products: { client: Object.assign({ state }, over) } })];
const BOX = { realm: '#r-side', cosmic: '#controls', 'minimal-dark': '#m-actions', 'minimal-light': '#m-actions' };

const SCREENS = [
  ['downloading', { gates: one('install') }, async (rig, skin) => {
    await rig.page.click(`${BOX[skin]} [data-act="install"]`);
    await rig.idle();
    await rig.phase('client', 'downloading');
    for (let i = 0; i < 9; i++) {
      await rig.emit('qx://progress', tick({ done_bytes: Math.round((1.5 + i * 0.02) * GIB), total_bytes: MANIFEST.bytes, rate_mbps: 43.8,
        done_units: 19 + i, total_units: 58, current: 'data.grf', mirrors: MIRRORS }));
    }
  }, /Downloading|DOWNLOADING/],
  ['checking', { gates: one('uptodate') }, async (rig, skin) => {
    await rig.page.click(`${BOX[skin]} [data-act="verify"]`);
    await rig.idle();
    await rig.phase('client', 'verifying');
    await rig.emit('qx://progress', tick({ done_units: 2114, total_units: 6525, done_bytes: Math.round(1.33 * GIB), total_bytes: MANIFEST.bytes, mirrors: MIRRORS }));
  }, /2,114 \/ 6,525 files/],
  ['uptodate', { gates: one('uptodate') }, async () => {}, /Up to date|UP TO DATE/],
  ['repair', { gates: [Object.assign(one('update', { state: 'repair', plan_bytes: 12 * MB })[0], { repair: true })] }, async () => {}, /need repair|NEED REPAIR/i],
  ['refused', { gates: [Object.assign(one('unknown')[0], { installed: true })], manifests: { client: { refuse: 'signature: manifest signature does not verify' } } }, async () => {}, /not signed with this build's key/],
];

for (const [name, world, reach, words] of SCREENS) {
  test(`the ${name} screen in every skin`, async () => {
    for (const skin of SKINS) {
      const rig = await gate(skin, Object.assign({ mirrors: MIRRORS, manifests: { client: MANIFEST } }, world));
      try {
        await enterCard(rig, 'g1');
        await reach(rig, skin);
        assert.match(await shown(rig), words, `${skin} ${name}`);
        await rig.screenshot(`view-${skin}-${name}.png`);
        assert.deepEqual(rig.pageErrors, [], skin);
      } finally {
        await rig.close();
      }
    }
  });
}
