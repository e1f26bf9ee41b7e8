// The program's own update as the page shows it: the banner of an optional
// update, the progress card, and the forced-update gate that starts the
// update by itself once.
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

const WORLD = { settings: { skin: 'cosmic' } };
const SU = 'qx://selfupdate';

const gate = (rig) =>
  rig.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      shown: $('updgate').classList.contains('show'),
      ver: $('ugVer').textContent,
      pct: $('ugPct').hidden ? null : $('ugPct').textContent,
      glyph: !$('ugGlyph').hidden,
      label: $('ugLab').textContent,
      offset: Number($('ugArc').getAttribute('stroke-dashoffset')),
      button: [$('ugBtn').textContent, $('ugBtn').disabled],
      note: $('ugNote').textContent,
      err: $('ugNote').classList.contains('err'),
    };
  });
const card = (rig) =>
  rig.page.evaluate(() => ({
    shown: document.querySelector('.su-pop').classList.contains('show'),
    title: document.querySelector('.su-title').textContent,
    width: document.querySelector('.su-fill').style.width,
    status: document.querySelector('.su-status').textContent,
  }));
const starts = async (rig) => (await rig.calls('self_update_start')).length;

test('forced: repeated announcements start one update after 1,000 ms; downloading 2 of 3 reads 67%; restarting; an error pauses with Try again', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const { page } = rig;
    await rig.emit(SU, { state: 'available', latest: '1.0.13', size: 0, forced: false });
    assert.ok((await rig.bodyClasses()).includes('show-banner'));
    assert.equal(await page.$eval('.banner .bn-msg', (e) => e.textContent), 'new version available · 0 B · installs and restarts in place');

    await rig.emit(SU, { state: 'available', latest: '1.1.0', size: 5242880, forced: true });
    await page.clock.runFor(400);
    await rig.emit(SU, { state: 'available', latest: '1.1.0', size: 5242880, forced: true });
    assert.ok(!(await rig.bodyClasses()).includes('show-banner'), 'the gate replaces the banner');
    const idle = await gate(rig);
    assert.deepEqual(idle, {
      shown: true, ver: 'v1.1.0', pct: null, glyph: true, label: 'preparing', offset: 339.292,
      button: ['Preparing update…', true], note: 'QUILLARC updates itself automatically. Keep this window open.', err: false,
    });
    assert.equal(await starts(rig), 0);
    await page.clock.runFor(599);
    await rig.idle();
    assert.equal(await starts(rig), 0, 'not before 1,000 ms after the first announcement');
    await page.clock.runFor(1);
    await rig.idle();
    assert.equal(await starts(rig), 1);
    await page.clock.runFor(5000);
    await rig.emit(SU, { state: 'available', latest: '1.1.0', size: 5242880, forced: true });
    await page.clock.runFor(5000);
    await rig.idle();
    assert.equal(await starts(rig), 1, 'one start for every repeat');
    // The three announcements in a row fold into one line with their count.
    const announced = (await rig.consoleLines()).filter((l) => l.endsWith(' required update: v1.1.0 (5.0 MB)'));
    assert.equal(announced.length, 1);
    assert.match(announced[0], /  \(×3\) required update/);

    // Rounded to the nearest percent on the gate, the version untouched.
    for (const [done, pct] of [[1, '33%'], [2, '67%'], [0, '0%']]) {
      await rig.emit(SU, { state: 'downloading', done, total: 3, latest: '9.9.9' });
      const g = await gate(rig);
      assert.equal(g.pct, pct);
      assert.equal(g.button[0], `Downloading… ${pct}`);
      assert.equal(g.ver, 'v1.1.0');
      assert.ok(Math.abs(g.offset - 339.292 * (1 - parseInt(pct, 10) / 100)) < 1e-6);
    }
    await rig.emit(SU, { state: 'downloading', done: 5, latest: '1.1.0' });
    assert.equal((await gate(rig)).pct, '0%', 'no total: 0%');
    // A later optional announcement still goes to the gate.
    await rig.emit(SU, { state: 'available', latest: '1.1.0', size: 1, forced: false });
    assert.ok(!(await rig.bodyClasses()).includes('show-banner'));

    await rig.emit(SU, { state: 'restarting', latest: '1.1.0' });
    const r = await gate(rig);
    assert.deepEqual([r.pct, r.label, r.offset, r.button, r.note], ['✓', 'ready', 0, ['Restarting…', true], 'Update verified. Restarting to apply…']);

    await rig.emit(SU, { state: 'error', message: '' });
    const e = await gate(rig);
    assert.deepEqual([e.pct, e.glyph, e.label, e.offset, e.button, e.err], [null, false, 'paused', 0, ['Try again', false], true]);
    assert.equal(e.note, 'Couldn’t reach the mirrors. Check your connection, then try again.');
    await page.click('#ugBtn');
    await rig.idle();
    assert.equal(await starts(rig), 2, 'Try again starts at once');
    assert.deepEqual((await gate(rig)).button, ['Preparing update…', true]);
    assert.equal((await gate(rig)).offset, 339.292);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('forced after an error: the next announcement schedules a new start; its refusal is silent', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const { page } = rig;
    await rig.emit(SU, { state: 'available', latest: '2.0.0', size: 10, forced: true });
    await page.clock.runFor(1000);
    await rig.idle();
    await rig.emit(SU, { state: 'error', message: 'launcher exe hash/size mismatch' });
    assert.equal((await gate(rig)).note, 'launcher exe hash/size mismatch');
    // Another update holds the native flag, so the next automatic start is refused.
    await rig.page.evaluate(() => { window.__QX_FAKE__.state.selfUpdate = true; });
    await rig.emit(SU, { state: 'available', latest: '2.0.0', size: 10, forced: true });
    assert.equal((await gate(rig)).label, 'preparing');
    await page.clock.runFor(1000);
    await rig.idle();
    const calls = await rig.calls('self_update_start');
    assert.equal(calls.length, 2);
    assert.equal(calls[1].error, 'update already in progress');
    assert.ok(!(await rig.consoleLines()).some((l) => l.includes('refused')), 'the automatic start is refused silently');
  } finally {
    await rig.close();
  }
});

test('optional: the banner starts the update, the card truncates (66% for 2 of 3), an error hides the card and a refusal is logged', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD });
  try {
    const { page } = rig;
    await rig.emit(SU, { state: 'available', latest: '1.0.13<i>x</i>', size: 3145728, forced: false });
    assert.equal(await page.$eval('.banner .bn-ver', (e) => e.textContent), 'v1.0.13<i>x</i>', 'the version lands as text');
    assert.equal(await page.$eval('#banner-restart', (e) => e.textContent), 'UPDATE NOW');
    await page.click('#banner-restart');
    await rig.idle();
    assert.ok(!(await rig.bodyClasses()).includes('show-banner'));
    assert.deepEqual((await rig.calls('self_update_start')).map((c) => c.args), [undefined]);
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('  self-update to v1.0.13<i>x</i>, downloading...')));

    await rig.emit(SU, { state: 'downloading', done: 2, total: 3, latest: '1.0.13' });
    assert.deepEqual(await card(rig), { shown: true, title: 'QUILLARC v1.0.13', width: '66%', status: 'downloading… 2 B / 3 B' });
    // While the card shows, a repeated announcement logs but shows no banner.
    await rig.emit(SU, { state: 'available', latest: '1.0.13', size: 3145728, forced: false });
    assert.ok(!(await rig.bodyClasses()).includes('show-banner'));
    assert.equal((await rig.consoleLines()).filter((l) => l.endsWith('  launcher update available: v1.0.13 (3.0 MB)')).length, 1);

    await rig.emit(SU, { state: 'error', message: 'no mirrors available' });
    assert.equal((await card(rig)).shown, true, 'the failure stays on screen');
    assert.equal((await card(rig)).status, 'update failed: no mirrors available · click to close');
    assert.match((await rig.consoleLines()).at(-1), /  self-update failed: no mirrors available$/);
    assert.ok(!(await rig.bodyClasses()).includes('show-banner'), 'the banner waits for the next announcement');

    // A second click while an update runs is refused and logged.
    await rig.emit(SU, { state: 'available', latest: '1.0.13', size: 1, forced: false });
    await rig.page.evaluate(() => { window.__QX_FAKE__.state.selfUpdate = true; });
    await page.click('#banner-restart');
    await rig.idle();
    assert.match((await rig.consoleLines()).at(-1), /  self-update refused: update already in progress$/);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a forced announcement over the first-run intro retires it for good', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, seenIntro: false, clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    assert.ok((await rig.bodyClasses()).includes('show-intro'));
    await rig.emit(SU, { state: 'available', latest: '3.0.0', size: 1, forced: true });
    assert.ok(!(await rig.bodyClasses()).includes('show-intro'));
    assert.ok((await gate(rig)).shown);
    assert.ok(await rig.page.evaluate(() => !!localStorage.getItem('qx.seenIntro')));
  } finally {
    await rig.close();
  }
});

test('a running download holds the update back: the banner’s refusal and a build that did not start stay on the card; the gate pauses and starts again when the job ends', async () => {
  const BUSY = 'a download or install is running, update QUILLARC when it has finished';
  const rig = await openPage(browser, { mode: 'app', world: WORLD, clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const { page } = rig;
    await page.evaluate(() => { window.__QX_FAKE__.state.busy.add('client'); });
    await rig.emit(SU, { state: 'available', latest: '1.0.13', size: 2048, forced: false });
    await page.click('#banner-restart');
    await rig.idle();
    assert.equal((await rig.calls('self_update_start'))[0].error, BUSY);
    assert.deepEqual(await card(rig), { shown: true, title: 'QUILLARC v1.0.13', width: '0%', status: `update refused: ${BUSY} · click to close` });
    assert.match((await rig.consoleLines()).at(-1), new RegExp(`  self-update refused: ${BUSY}$`));

    // The job has ended; the update starts, but the new build does not come up.
    await page.evaluate(() => { window.__QX_FAKE__.state.busy.delete('client'); });
    await rig.emit(SU, { state: 'available', latest: '1.0.13', size: 2048, forced: false });
    assert.equal((await card(rig)).shown, false, 'a new announcement clears the old failure');
    await page.click('#banner-restart');
    await rig.idle();
    await rig.emit(SU, { state: 'restarting', latest: '1.0.13' });
    const rolledBack = 'self-update could not start the new build (the new build exited with status 1 before it said it was ready); the old one is back in place';
    await rig.emit(SU, { state: 'error', message: rolledBack });
    assert.deepEqual(await card(rig), { shown: true, title: 'QUILLARC', width: '0%', status: `update failed: ${rolledBack} · click to close` });

    // A required update while a job runs: the automatic start is refused, the
    // gate says why and offers Try again.
    await page.evaluate(() => { window.__QX_FAKE__.state.busy.add('client'); window.__QX_FAKE__.state.selfUpdate = false; });
    await rig.emit(SU, { state: 'available', latest: '2.0.0', size: 10, forced: true });
    await page.clock.runFor(1000);
    await rig.idle();
    let g = await gate(rig);
    assert.deepEqual([g.label, g.button, g.note, g.err], ['paused', ['Try again', false], BUSY, true]);
    // The job ends: the gate starts the update again by itself.
    const before = (await rig.calls('self_update_start')).length;
    await page.evaluate(() => { window.__QX_FAKE__.state.busy.delete('client'); });
    await rig.emit('qx://phase', { product: 'client', state: 'complete', message: 'Quill Client · release 1.0', extra: {} });
    await rig.idle();
    const calls = await rig.calls('self_update_start');
    assert.equal(calls.length, before + 1);
    assert.equal(calls.at(-1).error, undefined);
    g = await gate(rig);
    assert.deepEqual([g.label, g.button[1], g.err], ['preparing', true, false]);
    // A later job end starts nothing more.
    await rig.emit('qx://phase', { product: 'client', state: 'complete', message: 'Quill Client · release 1.0', extra: {} });
    await rig.idle();
    assert.equal((await rig.calls('self_update_start')).length, before + 1);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});
