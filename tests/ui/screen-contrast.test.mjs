// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './lib/rig.mjs';
import { gateWorld, enterCard } from './lib/stage.mjs';
import { browser, SKINS, CONTRAST } from './lib/screen.mjs';

test('text in the hall and the panels reads at 4.5:1 or better in every skin', async () => {
  const gates = [
    { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', era: 'Renewal', client_build: '2026-07-02', server: 'Aesir', installed: true,
      products: { client: { state: 'uptodate' } } },
    { id: 'g2', name: 'Second', path: '/games/two', state: 'update', era: 'Pre-Renewal', products: { client: { state: 'update' } } },
    { id: 'g3', name: 'Third', path: '/games/three', state: 'install' },
  ];
  for (const skin of SKINS) {
    // Nothing published; then a translation in place with an update waiting.
    for (const [lang, mine] of [[{ none: true }, null], [{ latest: '2026-11-01' }, { version: '2026-10-01', applied: true }]]) {
      const withLang = gates.map((g, i) => (i === 0 && mine ? Object.assign({}, g, { lang: { translation: mine } }) : g));
      // Reduced motion: the lens's fading words are decoration in between.
      const rig = await openPage(browser, { mode: 'app', reducedMotion: 'reduce',
        world: gateWorld({ settings: { skin }, gates: withLang, lang: { translation: lang }, quill: { latest: { sha: 'abcdef1234567' } } }) });
      try {
        await rig.page.addScriptTag({ content: CONTRAST });
        const low = [];
        low.push(...(await rig.page.evaluate(() => window.__qxContrast(['#gates']))).map((x) => ['hall', x]));
        await enterCard(rig, 'g1');
        for (const kind of ['lang', 'quill']) {
          await rig.page.evaluate((k) => qx.ui.selectBuild(k, k), kind);
          await rig.idle();
          await rig.page.waitForFunction(() => !/checking/i.test(document.body.innerText), null, { timeout: 5000 });
          low.push(...(await rig.page.evaluate(() => window.__qxContrast(['#lang-panel', '#quill-panel', '#realm']))).map((x) => [kind, x]));
        }
        assert.deepEqual(low.map(([w, x]) => `${w}: "${x.text}" ${x.ratio}:1 (${x.fg} on ${x.bg})`), [], `${skin}, ${JSON.stringify(lang)}`);
      } finally {
        await rig.close();
      }
    }
  }
});
