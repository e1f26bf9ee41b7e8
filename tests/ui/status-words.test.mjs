// What each skin says about a folder: damage under the current release is a
// repair, not an update; a product the mirrors don't publish is not a
// connection failure; the release named is the mirror's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { gateWorld, enterCard } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SKINS = ['cosmic', 'realm', 'minimal'];
const shown = (rig) => rig.page.evaluate(() => document.body.innerText);
const visibleButtons = (rig) =>
  rig.page.evaluate(() =>
    Array.from(document.querySelectorAll('#controls button, #r-side button, #m-actions button'))
      .filter((b) => b.getClientRects().length > 0)
      .map((b) => b.textContent.trim().toUpperCase())
  );

async function openGate(skin, client, manifests, catalog) {
  const rig = await openPage(browser, {
    mode: 'app',
    world: gateWorld({
      settings: { skin },
      catalog,
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: client.state, products: { client } }],
      manifests,
    }),
  });
  await enterCard(rig, 'g1');
  return rig;
}

test('the current release with damaged files asks for a verify, never for an update', async () => {
  for (const skin of SKINS) {
    const rig = await openGate(skin, { state: 'repair', plan_bytes: 3 * 1048576 });
    try {
      const text = await shown(rig);
      assert.doesNotMatch(text, /newer build|update available|update ready|UPDATE\b/i, skin);
      assert.match(text, /repair/i, skin);
      assert.match(text, /3\.0 MB/, skin);
      const btns = await visibleButtons(rig);
      assert.ok(btns.some((b) => b.startsWith('VERIFY')), `${skin}: ${btns}`);
      assert.ok(!btns.some((b) => /^(UPDATE|INSTALL)/.test(b)), `${skin}: ${btns}`);
      const before = (await rig.calls('start_verify')).length;
      await rig.page.evaluate(() => {
        const b = Array.from(document.querySelectorAll('#controls button, #r-side button, #m-actions button'))
          .find((x) => x.getClientRects().length > 0 && /^verify/i.test(x.textContent.trim()));
        b.click();
      });
      await rig.idle();
      assert.equal((await rig.calls('start_verify')).length, before + 1, skin);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

test('a product the mirrors do not publish reads as such, beside the mirror that answered', async () => {
  for (const skin of SKINS) {
    const rig = await openGate(skin, { state: 'unpublished' });
    try {
      const text = await shown(rig);
      assert.doesNotMatch(text, /couldn.t reach|check your internet|no mirrors reachable/i, skin);
      assert.match(text, /not published/i, skin);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

test('without a signed catalog the release named is the mirror\'s, not the built-in catalog\'s', async () => {
  for (const skin of SKINS) {
    const rig = await openGate(skin, { state: 'uptodate' }, { client: { version: '2031-01-09', title: 'VELKOR28 Full Client', files: 3, bytes: 100 } },
      { refuse: 'no mirrors reachable' });
    try {
      const text = await shown(rig);
      assert.match(text, /2031-01-09/, skin);
      assert.match(await rig.page.textContent('#sel-client'), /2031-01-09/, skin);
      assert.doesNotMatch(await rig.page.textContent('#sel-client'), /2025-07-16/, skin);
    } finally {
      await rig.close();
    }
  }
});

test('translation and patcher answers with nothing to offer settle; no "Checking…" stays', async () => {
  for (const skin of ['cosmic', 'realm']) {
    const rig = await openPage(browser, {
      mode: 'app',
      clock: { time: new Date('2026-12-01T10:00:00Z') },
      world: gateWorld({
        settings: { skin },
        gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }],
        lang: { translation: { none: true } },
        quill: {},
      }),
    });
    try {
      await enterCard(rig, 'g1');
      for (const [kind, ch, words] of [['lang', 'lang', /no (release|translation)/i], ['quill', 'quill', /no commit/i]]) {
        await rig.page.evaluate(([k, c]) => qx.ui.selectBuild(k, c), [kind, ch]);
        await rig.idle();
        await rig.page.clock.runFor(3000);
        await rig.idle();
        const text = await shown(rig);
        assert.doesNotMatch(text, /Checking|checking the mirrors|checking GitHub|checking for the translation/i, `${skin} ${kind}`);
        assert.match(text, words, `${skin} ${kind}`);
        assert.doesNotMatch(text, /\bavailable\b/i, `${skin} ${kind}: nothing is available`);
      }
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
