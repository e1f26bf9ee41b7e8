// Screenshots of every skin in the hall, installing, downloading, up to date
// and error, for a person to review (tests/ui/out/skin-*.png; the reviewed
// copies live in baseline/), with the layout facts a review would otherwise
// have to catch by eye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { GIB, MIRRORS } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const world = (skin) => ({
  settings: { skin },
  gates: [
    { id: 'g1', name: 'Main', path: '/games/main', server: 'Valkyrie', era: 'Renewal', client_build: '2025-07-16', state: 'install', products: { client: { state: 'install' } } },
    { id: 'g2', name: 'Classic', path: '/games/two', state: 'uptodate', installed: true },
  ],
  active: 'g1',
  mirrors: MIRRORS,
});

function tick(over) {
  return Object.assign(
    {
      product: 'client', done_bytes: 0, total_bytes: 0, verifying: false, verify_done: 0, verify_total: 0,
      verify_what: '', stalls: 0, last_stall: '', done_units: 0, total_units: 0, rate_mbps: 0, current: '',
      paused: false, extracting: false, extract_done: 0, extract_total: 0, mirrors: MIRRORS,
    },
    over
  );
}

const inside = async (rig, sel) => {
  const b = await rig.page.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, right: r.right, bottom: r.bottom, w: r.width };
  });
  assert.ok(b.w > 0 && b.x >= 0 && b.y >= 0 && b.right <= 1360 && b.bottom <= 760, `${sel} inside the window: ${JSON.stringify(b)}`);
};

const SKINS = [
  ['realm', 'realm', '#r-side .r-btn.primary', '#r-tray'],
  ['cosmic', 'cosmic', '#controls button:first-child', '#stage .status'],
  ['minimal', 'minimal', '#m-actions .mbtn.primary', '#minimal .mcol'],
  ['light', 'minimal-light', '#m-actions .mbtn.primary', '#minimal .mcol'],
];

for (const [name, skin, start, main] of SKINS) {
  test(`the ${name} skin`, async () => {
    const rig = await openPage(browser, { mode: 'app', world: world(skin), reducedMotion: 'reduce', clock: { time: '2026-12-16T09:30:00Z' } });
    try {
      const { page } = rig;
      await rig.page.clock.runFor(7100); // the world site stays unreachable: the still shows
      await rig.idle();
      await rig.screenshot(`skin-${name}-hall.png`);
      await page.click('#gates .gcard[data-id="g1"] .gc-title');
      await rig.idle();
      await inside(rig, main);
      await rig.screenshot(`skin-${name}-install.png`);
      await page.click(start);
      await rig.idle();
      if (await page.$('#rt-bg.open, body.show-rt')) {
        await page.click('#rt-go');
        await rig.idle();
      }
      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ done_bytes: 1.62 * GIB, total_bytes: 4.08 * GIB, rate_mbps: 43.8, total_units: 980, done_units: 389, current: 'data/texture/prontera.gat' }));
      await inside(rig, main);
      await rig.screenshot(`skin-${name}-downloading.png`);
      await rig.phase('client', 'uptodate');
      await inside(rig, main);
      await rig.screenshot(`skin-${name}-uptodate.png`);
      await rig.phase('client', 'offline');
      await inside(rig, main);
      await rig.screenshot(`skin-${name}-error.png`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  });
}
