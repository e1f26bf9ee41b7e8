// One name for a build and one rate per frame, in every skin: the build the
// catalog dates is named by its date everywhere on the screen, the release in
// the folder keeps its own name while a newer one downloads, the mirrors'
// shares add up to the total shown, and a mirror benched for the run or
// missing one file is not called off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tick } from './lib/stage.mjs';
import { SKINS, shown, readRates } from './lib/screen.mjs';
import { wireGate, enter, waitShown, mirrorWords } from './lib/truth.mjs';

const DATED = {
  catalog: { clients: [{ date: '2027-02-01', name: 'VELKOR28 Full Client', channel: 'client', status: 'available' }], ragexes: [] },
  manifests: { client: { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 2, bytes: 8 * 1048576 } },
};

const row = (host, city, over) =>
  Object.assign({ host, city, state: 'up', up: true, reason: null, latency_ms: 30, rate_mbps: 0, total_mb: 0, excluded: false }, over);

async function download(rig, ticks) {
  await rig.page.evaluate(() => window.__QX_FAKE__.state.busy.add('client'));
  await rig.fake('phase', 'client', 'downloading');
  for (const t of ticks) await rig.fake('emit', 'qx://progress', tick(t));
  await rig.idle();
}

test('the build the folder holds and the build the mirrors offer each keep one name on the screen', async () => {
  const cases = {
    'up to date': { client: { state: 'uptodate', held: '3' }, says: /up to date/i, installed: '2027-02-01' },
    'updating from release 2': { client: { state: 'update', held: '2', plan_bytes: 1048576 }, says: /update/i, installed: '2', download: true },
  };
  for (const [name, c] of Object.entries(cases)) {
    for (const skin of SKINS) {
      const rig = await wireGate(skin, c.client, DATED);
      const where = `${skin} ${name}`;
      try {
        await enter(rig);
        await waitShown(rig, c.says, where);
        if (c.download) await download(rig, [{ done_bytes: 1048576, total_bytes: 8 * 1048576, rate_mbps: 2, mirrors: [row('m1.example', 'Dallas', { rate_mbps: 2 })] }]);
        const text = await shown(rig);
        // Release 3 is the catalog's 2027-02-01: never named by its number.
        assert.doesNotMatch(text, /\b(build|INSTALLED|release)\s*3\b/i, `${where}: release 3 named by its number`);
        if (skin === 'realm') {
          const node = await rig.page.$eval('#r-lineage .r-lnode:not(.latest) .val', (e) => e.textContent);
          assert.equal(node, c.installed, `${where}: INSTALLED`);
        }
        assert.deepEqual(rig.pageErrors, [], where);
      } finally {
        await rig.close();
      }
    }
  }
});

test('the mirrors that deliver show shares that add up to the one total of the frame', async () => {
  const cases = {
    'one mirror delivers': { rate: 9.96, rows: [['Dallas', 9.96], ['New York', 0]] },
    'three share the total': { rate: 9.96, rows: [['Dallas', 3.32], ['New York', 3.32], ['Chicago', 3.32]] },
    'rates past ten': { rate: 25.5, rows: [['Dallas', 12.75], ['New York', 12.75]] },
  };
  for (const [name, c] of Object.entries(cases)) {
    for (const skin of SKINS) {
      const rig = await wireGate(skin, { state: 'update', held: '2', plan_bytes: 1048576 }, DATED);
      const where = `${skin} ${name}`;
      try {
        await enter(rig);
        await waitShown(rig, /update/i, where);
        const mirrors = c.rows.map(([city, r], i) => row(`m${i}.example`, city, { rate_mbps: r }));
        await download(rig, [{ done_bytes: 2 * 1048576, total_bytes: 8 * 1048576, rate_mbps: c.rate, mirrors }]);
        const got = await rig.page.evaluate(readRates);
        assert.ok(got.total, `${where}: no total shown`);
        const parts = got.parts.filter((p) => p.n > 0);
        assert.equal(parts.length, c.rows.filter(([, r]) => r > 0).length, `${where}: ${JSON.stringify(got.parts)}`);
        const sum = parts.reduce((a, p) => a + p.n, 0);
        assert.ok(Math.abs(sum - got.total.n) < 1e-6, `${where}: shares ${parts.map((p) => p.text)} add up to ${sum}, the total reads ${got.total.text}`);
        // The rail, where the skin shows it, reads the same total.
        const rail = await rig.page.$eval('#rail-rate', (e) => (e.getClientRects().length ? e.textContent : ''));
        if (rail) assert.equal(parseFloat(rail), got.total.n, `${where}: the rail reads ${rail}`);
        assert.deepEqual(rig.pageErrors, [], where);
      } finally {
        await rig.close();
      }
    }
  }
});

test('a mirror benched for the run or missing one file is not called off', async () => {
  for (const skin of SKINS) {
    const rig = await wireGate(skin, { state: 'update', held: '2', plan_bytes: 1048576 }, DATED);
    try {
      await enter(rig);
      await waitShown(rig, /update/i, skin);
      const mirrors = [
        row('m0.example', 'Dallas', { rate_mbps: 4 }),
        row('m1.example', 'New York', { state: 'stalled', reason: 'stalled' }),
        row('m2.example', 'Chicago', { state: 'failing', reason: 'not found' }),
        row('m3.example', 'Amsterdam', { state: 'down', up: false, latency_ms: 0 }),
      ];
      await download(rig, [{ done_bytes: 2 * 1048576, total_bytes: 8 * 1048576, rate_mbps: 4, mirrors }]);
      const words = await mirrorWords(rig);
      assert.equal(words.length, 4, `${skin}: ${words}`);
      assert.match(words[1], /benched/i, `${skin}: the benched mirror reads ${words[1]}`);
      assert.match(words[2], /not found/i, `${skin}: the mirror missing a file reads ${words[2]}`);
      assert.match(words[3], /^(off|OFFLINE)$/, `${skin}: the mirror that did not answer reads ${words[3]}`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});
