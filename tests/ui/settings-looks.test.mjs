// Screenshots of the settings popover, the confirm and reset dialogs, the
// self-update banner, card and forced gate, and the two reading views, in the
// Cosmic and Realm skins (tests/ui/out/more-<skin>-*.png; reviewed copies in
// baseline/), with the layout facts a review would otherwise check by eye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const NOTES = [
  { date: '2026-08-01', chips: ['QUILLARC v1.0.12', 'CURRENT'], title: 'Faster resumes', body: ['Resumes pick up <b>mid-segment</b> instead of restarting it.', 'The log clock follows your setting.'] },
  { date: '2026-07-02', chips: ['FULL CLIENT'], title: 'July kRO content update', body: ['<b>data.grf</b> rebuilt with the 2026-07-01 kRO patch content.'] },
  { date: '2026-06-05', chips: ['QUILLARC v1.0.0'], title: 'First release', body: ['Downloads stripe across all five mirrors with per-segment verification.'] },
];

async function box(rig, sel) {
  return rig.page.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
  });
}
function inside(b, what) {
  assert.ok(b.x >= 0 && b.y >= 0 && b.right <= 1360 && b.bottom <= 760, `${what} inside the window: ${JSON.stringify(b)}`);
}

for (const skin of ['cosmic', 'realm']) {
  test(`settings, self-update and reading views in the ${skin} skin`, async () => {
    const rig = await openPage(browser, {
      mode: 'app',
      world: {
        settings: { skin, workers: 8 },
        changelog: { 'changelog.json': NOTES },
        gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true, products: { client: { state: 'uptodate' } } }],
        active: 'g1',
      },
      reducedMotion: 'reduce',
      clock: { time: '2026-12-16T09:30:00Z' },
    });
    const shot = (name) => rig.screenshot(`more-${skin}-${name}.png`);
    try {
      const { page } = rig;
      await page.click('#gates .gcard[data-id="g1"] .gc-title');
      await rig.idle();

      await page.click('#rail-settings');
      const pop = await box(rig, '#settings-pop');
      inside(pop, 'the settings popover');
      assert.ok(pop.w >= 220);
      const link = await box(rig, '#rail-settings');
      assert.ok(pop.bottom <= link.y, `the popover stands above the SETTINGS link: ${JSON.stringify([pop, link])}`);
      await shot('settings');

      await page.click('#settings-pop [data-uc="beta"]');
      inside(await box(rig, '.era-modal'), 'the channel confirm');
      await shot('confirm');
      await page.click('.era-modal .e-cancel');

      await page.click('#rail-settings');
      await page.click('#sp-reset');
      const modal = await box(rig, '.modal');
      inside(modal, 'the reset dialog');
      assert.equal(Math.round(modal.w), 384);
      await shot('reset');
      await page.click('#m-cancel');

      await rig.emit('qx://selfupdate', { state: 'available', latest: '1.0.13', size: 6815744, forced: false });
      await shot('banner');
      await page.click('#banner-restart');
      await rig.idle();
      await rig.emit('qx://selfupdate', { state: 'downloading', done: 2, total: 3, latest: '1.0.13' });
      const card = await box(rig, '.su-pop');
      inside(card, 'the self-update card');
      assert.deepEqual([Math.round(card.w), Math.round(1360 - card.right), Math.round(760 - card.bottom)], [250, 14, 40]);
      await shot('card');

      await page.click('.titlebar .tab[data-tab="changelog"]');
      await rig.idle();
      const col = await box(rig, 'section.changelog');
      inside(col, 'the changelog');
      await shot('changelog');
      await page.click('[data-cl="beta"]');
      await rig.idle();
      await shot('changelog-beta');

      await page.click('.titlebar .tab[data-tab="faq"]');
      await rig.idle();
      // A long view scrolls inside its column; the rail stays put.
      const faq = await page.$eval('section.faq', (e) => [e.scrollHeight > e.clientHeight, getComputedStyle(e).overflowY]);
      assert.deepEqual(faq, [true, 'auto']);
      inside(await box(rig, '.rail'), 'the rail');
      await shot('faq');
      await page.$eval('section.faq', (e) => { e.scrollTop = 900; });
      await shot('faq-runtime');

      await rig.emit('qx://selfupdate', { state: 'available', latest: '1.1.0', size: 6815744, forced: true });
      await rig.emit('qx://selfupdate', { state: 'downloading', done: 2, total: 3, latest: '1.1.0' });
      const g = await box(rig, '.ug-card');
      inside(g, 'the forced gate');
      assert.ok(g.w <= 360);
      await shot('gate');
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  });
}
