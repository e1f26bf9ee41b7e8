// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, UI_DIR, ORIGIN, PAGE_URL } from './lib/rig.mjs';
import { gateWorld, enterCard, tick } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SKINS = ['realm', 'cosmic', 'minimal-dark', 'minimal-light'];
const MB = 1048576;

// Only what is on screen: hidden skins and views are left out.
const shown = (rig) => rig.page.evaluate(() => document.body.innerText);

async function gate(skin, extra = {}) {
  return openPage(browser, { mode: 'app', world: gateWorld(Object.assign({ settings: { skin } }, extra)) });
}

// The total rate as the skin writes it, and the rate of each mirror it draws.
function readRates() {
  const vis = (q) => Array.from(document.querySelectorAll(q)).filter((e) => e.getClientRects().length > 0);
  const num = (t) => {
    const m = /(<?)(\d+(?:\.\d+)?)\s*MB\/s/.exec(t || '');
    return m ? { less: m[1] === '<', n: Number(m[2]), text: m[0] } : null;
  };
  const body = document.body.classList;
  let total, parts;
  if (body.contains('realm')) {
    total = num(document.querySelector('#r-main .r-note')?.textContent);
    parts = vis('#realm .r-mcell .r').map((e) => num(e.textContent));
  } else if (body.contains('minimal')) {
    total = num(document.getElementById('m-sub')?.textContent);
    parts = vis('#m-legend .mm-rate').map((e) => num(e.textContent));
  } else {
    total = num(document.getElementById('rail-rate').textContent);
    parts = vis('.constellation .node .rate').map((e) => num(e.textContent.replace('MB/s', ' MB/s')));
  }
  return { total, parts: parts.filter(Boolean), text: document.body.innerText };
}


const DATED = {
  catalog: {
    clients: [{ date: '2027-02-01', name: 'VELKOR28 Full Client', channel: 'client', status: 'available' }],
    ragexes: [{ date: '2027-01-20', name: 'Ragexe', channel: 'ragexe', status: 'available' }],
  },
  manifests: {
    client: { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 2, bytes: 3 * MB },
    ragexe: { schema: 2, version: '4', title: 'Ragexe', files: 1, bytes: MB },
  },
};



const railSig = (rig) => rig.page.$eval('#rail-sig', (e) => getComputedStyle(e).visibility !== 'hidden' && e.getClientRects().length > 0);





// The markup as it stands before any script runs: the window may paint it
// while the page still loads.


const CONTRAST = fs.readFileSync(new URL('./lib/contrast.js', import.meta.url), 'utf8');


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
        // Cosmic writes its rail with one decimal; the whole-number skins round from 10 up.
        if (skin === 'cosmic' && c.rate >= 10) assert.equal(r.total.n, c.rate, where);
        else assert.equal(String(r.total.n), c.want, where);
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
