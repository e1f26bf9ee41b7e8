// Nothing says verified, latest, up to date, published or not published
// without an answer that says so, in any skin: the translation with every
// mirror off or signed with another key, an empty gate, and the frame before
// the page's scripts have heard anything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { UI_DIR, ORIGIN, PAGE_URL } from './lib/rig.mjs';
import { SKINS, shown, browser } from './lib/screen.mjs';
import { wireGate, enter, waitShown } from './lib/truth.mjs';

async function langScreen(rig) {
  await rig.page.evaluate(() => qx.ui.selectBuild('lang', 'lang'));
  await rig.idle();
  await rig.page.waitForFunction(() => !/checking/i.test(document.getElementById('rail-file').textContent), null, { timeout: 8000 });
  await rig.page.evaluate(() => window.__QX_FAKE__.settle());
  return { text: await shown(rig), rail: await rig.page.textContent('#rail-file') };
}

test('an installed translation is neither latest nor up to date with the mirrors off, nor uninstalled when its release is refused', async () => {
  const installed = { translation: { version: '2026-10-01', applied: true } };
  const cases = {
    'mirrors off': { offline: true },
    'signed with another key': { lang: { translation: { refuse: 'signature: translation manifest is not signed with the translation key' } } },
  };
  for (const [name, extra] of Object.entries(cases)) {
    for (const skin of SKINS) {
      const rig = await wireGate(skin, { state: 'uptodate', held: '3' }, Object.assign({ gate: { lang: installed } }, extra));
      const where = `${skin} ${name}`;
      try {
        await enter(rig);
        const { text, rail } = await langScreen(rig);
        assert.doesNotMatch(text, /INSTALLED · LATEST|up to date|Signed translation/i, `${where}: claims the newest translation`);
        assert.doesNotMatch(text, /not installed|no translation published|publish no translation|none published/i, `${where}: the installed translation`);
        assert.doesNotMatch(rail, /not installed|nothing published/, `${where}: the rail reads ${rail}`);
        if (name === 'signed with another key') assert.match(text, /refused/i, where);
        assert.deepEqual(rig.pageErrors, [], where);
      } finally {
        await rig.close();
      }
    }
  }
});

test('an empty gate never reads verified', async () => {
  for (const skin of SKINS) {
    const rig = await wireGate(skin, { state: 'install' }, { gate: { installed: false } });
    try {
      await enter(rig);
      await waitShown(rig, /ready to install/i, skin);
      assert.doesNotMatch(await shown(rig), /✓\s*Verified|Verified · Ed25519|status\s+verified/i, skin);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

// The frames the window may paint between the markup and the scripts that
// follow it: the document with its style, the skin's pre-paint and the
// shell's interface, but none of the page's scripts.
test('before the page has heard an answer the rail claims no signature', async () => {
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const scripts = html.match(/<script>[\s\S]*?<\/script>/g);
  // The first inline script is the pre-paint; the second the main script.
  const bare = html.replace(scripts[1], '').replace('<script src="bridge.js"></script>', '');
  for (const skin of SKINS) {
    const context = await browser.newContext({ viewport: { width: 1360, height: 760 } });
    try {
      await context.addInitScript((k) => {
        window.__QX_SHELL__ = {};
        localStorage.setItem('qx.skin', k);
      }, skin);
      await context.route('**/*', (route) => {
        const url = new URL(route.request().url());
        if (url.origin !== ORIGIN) return route.abort();
        return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: bare });
      });
      const page = await context.newPage();
      await page.goto(PAGE_URL);
      const sig = await page.$eval('#rail-sig', (e) => getComputedStyle(e).visibility !== 'hidden' && e.getClientRects().length > 0);
      assert.equal(sig, false, `${skin}: the first frame's signature tick`);
    } finally {
      await context.close();
    }
  }
});
