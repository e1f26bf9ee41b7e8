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


test('before its scripts run the page shows none of the demonstration\'s texts, and the title bar does not overflow', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1360, height: 760 } });
  try {
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort();
      const file = path.join(UI_DIR, url.pathname === '/' ? 'index.html' : url.pathname);
      if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
      const type = file.endsWith('.html') ? 'text/html; charset=utf-8' : file.endsWith('.js') ? 'text/javascript' : 'application/octet-stream';
      return route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) });
    });
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    const seen = await page.evaluate(() => {
      const bar = document.querySelector('.titlebar');
      const drawn = Array.from(bar.children).filter((c) => getComputedStyle(c).visibility !== 'hidden' && c.getClientRects().length);
      return {
        ver: Array.from(document.querySelectorAll('.ver, .bn-ver')).map((e) => e.textContent),
        dates: Array.from(document.querySelectorAll('#sel-client .sel-date, #sel-ragexe .sel-date')).map((e) => e.textContent),
        overflow: bar.scrollWidth > bar.clientWidth + 1,
        drawn: drawn.length,
      };
    });
    assert.deepEqual(seen.ver.filter(Boolean), [], 'a canned version');
    assert.deepEqual(seen.dates.filter(Boolean), [], 'a canned build date');
    assert.ok(!seen.overflow || seen.drawn === 0, 'the title bar overflows, drawn, before its first fit');
  } finally {
    await context.close();
  }
  // With its scripts, the demonstration still shows its figures.
  const rig = await openPage(browser, { mode: 'standalone' });
  try {
    assert.equal(await rig.page.textContent('.credit .ver'), 'v1.0.11');
    assert.equal(await rig.page.textContent('#sel-client .sel-date'), '2025-07-16');
  } finally {
    await rig.close();
  }
});
