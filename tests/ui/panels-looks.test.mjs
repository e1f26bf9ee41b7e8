// Screenshots of the translation and patcher panels, the era question and the
// walkthrough in Cosmic, and of the LANG and QUILL tabs in Realm
// (tests/ui/out/panels-*.png; the reviewed copies live in baseline/), with the
// layout facts a review would otherwise check by eye.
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

const SHA = 'a1b2c3d4e5f60718293a4b5c6d7e8f9012345678';
const OLD = '5e6f7a8b9c0d1e2f3a4b5c6d7e8f901234567890';
const world = (skin) => ({
  settings: { skin, install_dirs: { velkor28: '/opt/quill' } },
  gates: [
    { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true, era: 'Renewal',
      products: { client: { state: 'uptodate' } }, lang: { translation: { version: '2026-10-01', applied: true } } },
  ],
  active: 'g1',
  lang: { translation: { latest: '2026-11-28', commit: '9f3c2ab' }, 'translation-prere': { latest: '2026-11-20' } },
  quill: {
    latest: { sha: SHA, date: '2026-12-01T08:00:00Z', message: 'Resolution patch reads the monitor size once at start' },
    installed: { sha: OLD, date: '2026-11-12T10:00:00Z', message: 'Item description patch for the SystemEN files' },
  },
});

async function box(rig, sel) {
  return rig.page.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
  });
}
function inside(b, what) {
  assert.ok(b.x >= 0 && b.y >= 0 && b.right <= 1360 && b.bottom <= 760, `${what} inside the window: ${JSON.stringify(b)}`);
}
const settle = async (rig) => {
  await rig.idle();
  await rig.page.clock.runFor(600);
  await rig.idle();
};
const open = async (rig, kind, ch) => {
  await rig.page.click(`#sel-${kind}`);
  await rig.page.click(`#dd-${kind} .stop[data-ch="${ch}"]`);
  await settle(rig);
};

test('the panels, the era question and the walkthrough in Cosmic', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world('cosmic'), reducedMotion: 'reduce', clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const { page } = rig;
    await page.click('#gates .gcard[data-id="g1"] .gc-title');
    await settle(rig);

    await open(rig, 'lang', 'lang');
    assert.equal((await page.textContent('#lp-meta')).trim(), 'a newer translation is available');
    const lcard = await box(rig, '#lp-card');
    assert.equal(Math.round(lcard.w), 404);
    inside(await box(rig, '#lang-panel'), 'the translation panel');
    await rig.screenshot('panels-lang.png');

    await open(rig, 'lang', 'lang-prere');
    await page.click('#lp-actions button');
    await rig.idle();
    const modal = await box(rig, '.era-bg.show .era-modal');
    assert.equal(Math.round(modal.w), 410);
    inside(modal, 'the era question');
    await rig.screenshot('panels-era.png');
    await page.click('.era-modal .e-cancel');

    await open(rig, 'quill', 'quill');
    assert.equal((await page.textContent('#qp-meta')).trim(), 'a newer commit is available');
    assert.equal(Math.round((await box(rig, '#qp-card')).w), 404);
    const msg = await page.$eval('#qp-card .qp-msg', (e) => [e.getBoundingClientRect().width <= 310.5, getComputedStyle(e).textOverflow]);
    assert.deepEqual(msg, [true, 'ellipsis']);
    await rig.screenshot('panels-quill.png');

    await page.click('#quill-panel .qtut-q');
    const card = await box(rig, '#quill-tut .tut');
    inside(card, 'the walkthrough');
    assert.ok(card.w <= 680.5, `at most 680 px wide: ${card.w}`);
    await rig.screenshot('panels-walkthrough.png');
    for (let i = 0; i < 3; i++) await page.click('#qt-next');
    // Every picture at most its own size; the answer sheet without an inner scroll.
    const imgs = await page.$$eval('#quill-tut img', (els) => els.filter((e) => e.offsetParent).map((e) => [e.getBoundingClientRect().width, e.naturalWidth]));
    assert.ok(imgs.every(([w, n]) => w <= n + 0.5), JSON.stringify(imgs));
    assert.equal(await page.$eval('#quill-tut .slide.on .akey', (e) => e.scrollHeight <= e.clientHeight + 1), true);
    inside(await box(rig, '#quill-tut .tut'), 'the walkthrough on its tallest page');
    await rig.screenshot('panels-walkthrough-answers.png');
    await page.keyboard.press('Escape');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('the LANG and QUILL tabs in Realm', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world('realm'), reducedMotion: 'reduce', clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const { page } = rig;
    await page.click('#gates .gcard[data-id="g1"] .gc-title');
    await settle(rig);

    await open(rig, 'lang', 'lang');
    assert.equal((await page.textContent('#r-state')).trim(), 'Update ready');
    assert.equal(await page.$eval('#lang-panel', (e) => getComputedStyle(e).display), 'none', 'Realm paints the tab itself');
    // Under reduced motion the lens stands still on its first pair.
    assert.deepEqual([await page.textContent('#r-apKo'), await page.textContent('#r-apEn')], ['프론테라', 'Prontera']);
    inside(await box(rig, '#r-tray'), 'the tray');
    assert.equal(Math.round((await box(rig, '#r-side')).w), 200);
    assert.equal(Math.round((await box(rig, '#r-lens')).w), 150);
    await rig.screenshot('panels-realm-lang.png');

    await open(rig, 'quill', 'quill');
    assert.equal((await page.textContent('#r-state')).trim(), 'Update ready');
    assert.equal(await page.$('#r-apKo'), null, 'the LANG lens gives way to the wrench');
    assert.deepEqual(await page.$$eval('#r-side button', (els) => els.map((e) => e.textContent)), ['Update', 'Open folder', 'Skip this version']);
    inside(await box(rig, '#r-tray'), 'the tray');
    await rig.screenshot('panels-realm-quill.png');

    await page.evaluate(() => document.body.classList.remove('tb-c1', 'tb-c2', 'tb-c3', 'tb-c4', 'tb-c5'));
    await page.click('#r-chips .qtut-q');
    assert.ok((await rig.bodyClasses()).includes('show-qtut'));
    await rig.screenshot('panels-realm-walkthrough.png');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});
