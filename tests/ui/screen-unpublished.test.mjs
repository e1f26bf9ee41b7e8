// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enterCard } from './lib/stage.mjs';
import { SKINS, shown, gate } from './lib/screen.mjs';

test('with nothing published the lists, the LANG tab and the notes claim nothing signed or available', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      catalog: { refuse: 'http: https://mirror1.quillarc.example/quillarc/catalog.json: HTTP 404' },
      manifests: { ragexe: { refuse: undefined } },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true,
        products: { client: { state: 'uptodate' }, ragexe: { state: 'unpublished' } } }],
      lang: { translation: { none: true } },
    });
    try {
      await enterCard(rig, 'g1');
      await rig.page.click('#sel-ragexe');
      const rag = await rig.page.textContent('#dd-ragexe');
      assert.doesNotMatch(rag, /VERIFIED|Available/i, `${skin}: ragexe list ${rag}`);
      await rig.page.evaluate(() => qx.ui.closeDD());
      await rig.page.evaluate(() => qx.ui.selectBuild('lang', 'lang'));
      await rig.idle();
      await rig.page.waitForFunction(() => !/Checking/i.test(document.body.innerText), null, { timeout: 5000 }).catch(() => {});
      await rig.page.click('#sel-lang');
      const langDD = await rig.page.textContent('#dd-lang');
      assert.doesNotMatch(langDD, /\bSIGNED\b|Available/, `${skin}: lang list ${langDD}`);
      await rig.page.evaluate(() => qx.ui.closeDD());
      assert.doesNotMatch(await shown(rig), /✓ verified|Verified · Ed25519|\bAvailable\b/i, `${skin}: the LANG tab`);
      await rig.page.click('.titlebar .tab[data-tab="changelog"]');
      await rig.idle();
      const notes = await rig.page.$eval('#log-list', (e) => ({ entries: e.querySelectorAll('.log-entry').length, text: e.textContent }));
      assert.equal(notes.entries, 0, `${skin}: notes nobody published: ${notes.text.slice(0, 80)}`);
      assert.match(notes.text, /no release notes|unavailable/i, skin);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
