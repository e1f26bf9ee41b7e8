// Screenshots for a person to look at (tests/ui/out/, not committed) and the
// fixed heights of the window's frame, under reduced motion at the window's
// design size of 1360 x 760.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, INTRO_VERSION } from './lib/rig.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function frameHeights(rig) {
  return rig.page.evaluate(() => {
    const h = (sel) => {
      const el = document.querySelector(sel);
      return el ? Math.round(el.getBoundingClientRect().height * 100) / 100 : null;
    };
    return { titlebar: h('.titlebar'), rail: h('.rail'), credit: h('.credit') };
  });
}
const FRAME = { titlebar: 40, rail: 42, credit: 20 };

test('standalone Cosmic download state', async () => {
  const rig = await openPage(browser, {
    mode: 'standalone',
    reducedMotion: 'reduce',
    storage: { 'qx.skin': 'cosmic', 'qx.seenIntro': INTRO_VERSION },
    clock: { time: '2026-12-16T09:30:00Z' },
  });
  try {
    assert.equal(await rig.global('qx.state.tabState.client'), 'downloading');
    assert.equal((await rig.page.textContent('#verb')).trim(), 'DOWNLOADING');
    assert.deepEqual(await frameHeights(rig), FRAME);
    await rig.screenshot('standalone-cosmic-downloading.png');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

const SKINS = [
  ['realm', ['realm']],
  ['cosmic', []],
  ['minimal-dark', ['minimal']],
  ['minimal-light', ['minimal', 'minimal-light']],
];

for (const [skin, classes] of SKINS) {
  test(`application install state, ${skin} skin`, async (t) => {
    const world = {
      settings: { skin },
      gates: [
        {
          id: 'g1',
          name: 'Main',
          path: '/games/main',
          state: 'install',
          installed: false,
          products: { client: { state: 'install' }, ragexe: { state: 'install' } },
        },
      ],
      active: 'g1',
    };
    const rig = await openPage(browser, {
      mode: 'app',
      world,
      reducedMotion: 'reduce',
      storage: { 'qx.skin': skin, 'qx.seenIntro': INTRO_VERSION },
      fixedTime: '2026-12-16T09:30:00Z',
    });
    try {
      // Through the gate hall when the page has one; a page without it
      // still gets its install screen photographed, drawn straight.
      const entered = await rig.page.evaluate(() => {
        const card = document.querySelector('#gates .gcard[data-id="g1"]');
        if (card) card.click();
        else qx.ui.setState('install');
        return !!card;
      });
      if (!entered) t.diagnostic('no gate hall on the page: install state set directly');
      await rig.idle();
      assert.equal(await rig.global('qx.state.tabState.client'), 'install');
      const skinClasses = (await rig.bodyClasses()).filter((c) => ['realm', 'minimal', 'minimal-light'].includes(c));
      assert.deepEqual(skinClasses, classes);
      assert.deepEqual(await frameHeights(rig), FRAME);
      await rig.screenshot(`app-install-${skin}.png`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  });
}
