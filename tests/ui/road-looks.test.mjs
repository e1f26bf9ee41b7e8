// Screenshots of the main road in the Cosmic skin for a person to review
// (tests/ui/out/road-*.png; the reviewed copies live in baseline/), with the
// layout facts a screenshot review would otherwise have to catch by eye:
// overlays stay inside the window, cards keep their widths, nothing spills.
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

const GIB = 1073741824;
const WORLD = {
  settings: { skin: 'cosmic' },
  runtimes: { present: [] },
  gates: [
    { id: 'g1', name: 'Main', path: '/games/main', server: 'Valkyrie', era: 'Renewal', client_build: '2025-07-16', state: 'install', products: { client: { state: 'install' } } },
    { id: 'g2', name: 'A gate with a rather long name that never fits on its card', path: '/games/two', era: 'Pre-Renewal', state: 'update', installed: true },
    { id: 'g3', name: 'Classic', path: '/games/three', state: 'uptodate', installed: true },
  ],
  active: 'g1',
};

function tick(over) {
  return Object.assign(
    {
      product: 'client', done_bytes: 0, total_bytes: 0, verifying: false, verify_done: 0, verify_total: 0,
      verify_what: '', stalls: 0, last_stall: '', done_units: 0, total_units: 0, rate_mbps: 0, current: '',
      paused: false, extracting: false, extract_done: 0, extract_total: 0, mirrors: [],
    },
    over
  );
}

async function box(rig, sel) {
  return rig.page.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom };
  });
}
function inside(b, what) {
  assert.ok(b.x >= 0 && b.y >= 0 && b.right <= 1360 && b.bottom <= 760, `${what} inside the window: ${JSON.stringify(b)}`);
}

test('the main road in the Cosmic skin', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, reducedMotion: 'reduce', clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const { page } = rig;
    await rig.screenshot('road-hall.png');
    // The hall: a two-column grid of cards with the new-gate card last.
    const cards = await page.$$eval('#gates .gcard', (els) => els.map((e) => e.getBoundingClientRect().width));
    assert.equal(cards.length, 4);
    assert.ok(Math.abs(cards[0] - cards[1]) < 1, 'two equal columns');
    const name = await page.$eval('#gates .gcard[data-id="g2"] .gc-title', (e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
    assert.deepEqual(name, [true, 'ellipsis'], 'a long name ends in an ellipsis on one line');

    await page.click('#gate-chip');
    inside(await box(rig, '#gate-dd'), 'the gate dropdown');
    const rows = await page.$$eval('#gate-dd .route.gates .stop', (els) => els.map((e) => e.getBoundingClientRect().height));
    assert.equal(rows.length, 3);
    assert.ok(rows.every((h) => h >= 40), `every gate row is drawn in full: ${rows}`);
    await rig.screenshot('road-gate-dropdown.png');
    await page.click('#gates .gh-head');

    await page.click('#gates .gcard[data-id="g2"] .gc-more');
    await page.click('#gates .gcard[data-id="g2"] .gc-mi.danger');
    assert.equal(Math.round((await box(rig, '.gate-del-bg.open .gate-del')).w), 400);
    await rig.screenshot('road-delete-dialog.png');
    await page.click('.gate-del-bg.open .gd-cancel');

    await page.click('#gates .gcard[data-id="g1"] .gc-title');
    await rig.idle();
    assert.equal((await page.textContent('#verb')).trim(), 'READY TO INSTALL');
    await rig.screenshot('road-install.png');

    await page.click('#controls button:first-child');
    await rig.idle();
    const rt = await box(rig, '#rt-bg .rt');
    inside(rt, 'the runtime card');
    assert.equal(Math.round(rt.w), 520);
    await rig.screenshot('road-runtime-dialog.png');
    await page.click('#rt-go');
    await rig.idle();

    await rig.phase('client', 'downloading');
    await rig.emit('qx://progress', tick({ done_bytes: Math.round(1.62 * GIB), total_bytes: Math.round(4.1 * GIB), rate_mbps: 57.7, done_units: 19, total_units: 58, current: 'data.grf' }));
    await rig.screenshot('road-downloading.png');

    await rig.emit('qx://progress', tick({ verifying: true, verify_done: 3 * GIB, verify_total: 4 * GIB, verify_what: 'data.grf' }));
    // The file's own check shows beside the overall figure, never instead of it.
    assert.equal((await page.textContent('#verb')).trim(), 'DOWNLOADING');
    assert.match(await page.textContent('#eta'), /checking data\.grf · 75%/);
    await rig.screenshot('road-verifying.png');

    const kept = ['data/luafiles514/lua files/datainfo/accname.lub', 'System/itemInfo.lua', 'savedata/OptionInfo.lua', 'readme.txt'];
    await rig.phase('client', 'complete', '', { conflicts: kept });
    await page.clock.runFor(2300);
    await rig.idle();
    const cf = await box(rig, '.cf-pop');
    inside(cf, 'the kept-files card');
    assert.equal(Math.round(cf.w), 600);
    assert.equal(Math.round(1360 - cf.right), 16);
    assert.equal(Math.round(760 - cf.bottom), 46);
    const keepRows = await page.$$eval('.cf-foot button', (els) => els.map((e) => e.getBoundingClientRect().height));
    assert.ok(keepRows.every((h) => h < 50), `the card's buttons stay on one line: ${keepRows}`);
    await rig.screenshot('road-kept-files.png');
    await page.click('.cf-keep');

    // Up to date, with the gate dropdown open over the stage.
    await page.evaluate(() => document.querySelector('#gate-chip').click());
    assert.equal((await page.textContent('#verb')).trim(), 'UP TO DATE');
    await rig.screenshot('road-uptodate.png');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('the welcome hall and the need dialog in the Cosmic skin', async () => {
  const rig = await openPage(browser, { mode: 'app', world: { settings: { skin: 'cosmic' } }, reducedMotion: 'reduce' });
  try {
    const { page } = rig;
    await rig.screenshot('road-welcome.png');
    const one = await box(rig, '#gates .gcard.new');
    assert.ok(one.w >= 320 && one.w <= 520, `one centred column: ${one.w}`);
    assert.ok(Math.abs(one.x + one.w / 2 - 680) < 4, `centred: ${JSON.stringify(one)}`);
    await page.click('#sel-client');
    await rig.idle();
    const need = await page.$eval('.gate-del-bg.open .gd-title', (e) => e.textContent);
    assert.equal(need, 'Open a gate first');
    await rig.screenshot('road-need-gate.png');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});
