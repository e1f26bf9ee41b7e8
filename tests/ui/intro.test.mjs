// The first-run intro: shown once per intro version, closed only by its own
// buttons, and leading to the gate hall or the FAQ tab.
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

const shown = async (rig) => (await rig.bodyClasses()).includes('show-intro');
const stored = (rig) => rig.page.evaluate(() => window.localStorage.getItem('qx.seenIntro'));

test('an older stored version shows the intro above the hall; skip records it', async () => {
  const rig = await openPage(browser, { mode: 'app', storage: { 'qx.skin': 'cosmic', 'qx.seenIntro': '1' }, world: { settings: { skin: 'cosmic' } } });
  try {
    assert.ok(await shown(rig));
    assert.ok((await rig.bodyClasses()).includes('view-gates'), 'the hall opened under it and left it in place');
    assert.equal((await rig.page.$$('.intro-row')).length, 5);
    assert.equal(await rig.page.textContent('.intro-chip.now'), '1GATE');
    await rig.page.click('.intro-skip');
    assert.ok(!(await shown(rig)));
    assert.equal(await stored(rig), INTRO_VERSION);
  } finally {
    await rig.close();
  }
});

test('"Open the gate hall" records the intro and reloads the gates; the FAQ word clicks the FAQ tab', async () => {
  let rig = await openPage(browser, { mode: 'app', seenIntro: false, world: { settings: { skin: 'cosmic' } } });
  try {
    assert.ok(await shown(rig));
    const n = (await rig.calls('list_instances')).length;
    await rig.page.click('.intro-go');
    await rig.idle();
    assert.ok(!(await shown(rig)));
    assert.equal(await stored(rig), INTRO_VERSION);
    assert.equal((await rig.calls('list_instances')).length, n + 1);
    assert.ok((await rig.bodyClasses()).includes('view-gates'));
  } finally {
    await rig.close();
  }
  rig = await openPage(browser, { mode: 'app', seenIntro: false, world: { settings: { skin: 'cosmic' } } });
  try {
    await rig.page.evaluate(() => {
      window.__faqClicks = 0;
      document.querySelector('.titlebar .tab[data-tab="faq"]').addEventListener('click', () => window.__faqClicks++);
    });
    await rig.page.click('.intro-faq');
    await rig.idle();
    assert.ok(!(await shown(rig)));
    assert.equal(await stored(rig), INTRO_VERSION);
    assert.equal(await rig.page.evaluate(() => window.__faqClicks), 1, "the FAQ tab's own handlers take over");
    assert.ok(!(await rig.bodyClasses()).includes('view-gates'), 'the reading tab closes the hall');
  } finally {
    await rig.close();
  }
});

test('a press on the card moves it; a press on a button never does', async () => {
  const rig = await openPage(browser, { mode: 'standalone', seenIntro: false });
  try {
    const card = await rig.page.$('#intro-card');
    const b = await card.boundingBox();
    await rig.page.mouse.move(b.x + 40, b.y + 20);
    await rig.page.mouse.down();
    await rig.page.mouse.move(b.x + 100, b.y + 60);
    await rig.page.mouse.up();
    assert.equal(await rig.page.$eval('#intro-card', (e) => e.style.transform), 'translate(60px, 40px)');
    assert.ok(await shown(rig));
  } finally {
    await rig.close();
  }
});
