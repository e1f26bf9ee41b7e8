// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, UI_DIR, ORIGIN, PAGE_URL } from './lib/rig.mjs';
import { browser } from './lib/screen.mjs';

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
