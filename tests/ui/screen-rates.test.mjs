// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enterCard, tick } from './lib/stage.mjs';
import { SKINS, MB, shown, gate, readRates } from './lib/screen.mjs';

test('a rate that flows never reads 0, and the mirrors\' shares never add up past the total shown', async () => {
  const cases = [
    // total, the two mirrors' rates, the total as written
    { rate: 0.12, mirrors: [0.07, 0.05], want: '0.1' },
    { rate: 0.04, mirrors: [0.03, 0.01], want: '0.04' },
    { rate: 1.2, mirrors: [0.6, 0.6], want: '1.2' },
    { rate: 12.4, mirrors: [6.2, 6.2], want: '12' },
  ];
  for (const skin of SKINS) {
    const rig = await gate(skin);
    try {
      await enterCard(rig, 'g1');
      await rig.phase('client', 'downloading');
      for (const c of cases) {
        const mirrors = c.mirrors.map((r, i) => ({ host: `m${i}.example`, city: `City${i}`, up: true, latency_ms: 20, rate_mbps: r, total_mb: 1 }));
        await rig.emit('qx://progress', tick({ done_bytes: 640000, total_bytes: 1.3 * MB, rate_mbps: c.rate, mirrors }));
        const r = await rig.page.evaluate(readRates);
        const where = `${skin} at ${c.rate} MB/s`;
        assert.doesNotMatch(r.text, /(^|[^\d.<])0(\.0+)? MB\/s/, `${where}: a flowing rate reads 0`);
        assert.ok(r.total, `${where}: no total rate shown`);
        // One rate per frame: every skin, the rail included, rounds from 10 up.
        assert.equal(String(r.total.n), c.want, where);
        assert.equal(r.parts.length, 2, `${where}: ${JSON.stringify(r.parts)}`);
        const sum = r.parts.reduce((a, p) => a + (p.less ? 0 : p.n), 0);
        assert.ok(sum <= r.total.n + 1e-9, `${where}: shares ${r.parts.map((p) => p.text)} add up past ${r.total.text}`);
        for (const p of r.parts) assert.ok(p.less || p.n > 0, `${where}: a share reads ${p.text}`);
      }
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
