// The settings popover against the fake native side: one key per change, the
// console clock, skins, the confirmed update-channel switch and its card, and
// the reset that forgets every gate.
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

const GATES = [
  { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true },
  { id: 'g2', name: 'Two', path: '/games/two', state: 'install' },
  { id: 'g3', name: 'Three', path: '/games/three', state: 'install' },
];

const marked = (rig, attr) =>
  rig.page.$$eval(`#settings-pop [${attr}].on`, (els, a) => els.map((e) => e.getAttribute(a)), attr);
const openSettings = async (rig) => {
  await rig.page.click('#rail-settings');
  assert.ok((await rig.bodyClasses()).includes('show-settings'));
};
const chip = async (rig, sel) => {
  await rig.page.click(`#settings-pop ${sel}`);
  await rig.idle();
};
const lastLine = async (rig) => (await rig.consoleLines()).at(-1);

test('connections and clock: one key per change, no chip for a stored value the page does not offer', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: { settings: { workers: 6, skin: 'cosmic' } },
    clock: { time: '2026-12-16T15:04:05Z' },
  });
  try {
    await openSettings(rig);
    assert.deepEqual(await marked(rig, 'data-w'), [], 'workers 6: no connections chip');
    assert.deepEqual(await marked(rig, 'data-tf'), ['12h']);
    assert.match(await lastLine(rig), /^03:04:05 PM {2}/, 'the default clock is 12-hour');

    await chip(rig, '[data-w="8"]');
    await chip(rig, '[data-tf="24h"]');
    assert.equal(await lastLine(rig), '15:04:05  settings: log clock 24-hour', 'the line is stamped in the new clock');
    await chip(rig, '[data-tf="12h"]');
    assert.equal(await lastLine(rig), '03:04:05 PM  settings: log clock 12-hour (AM/PM)');
    // A chip already on sends again.
    await chip(rig, '[data-w="8"]');
    assert.deepEqual((await rig.calls('set_settings')).map((c) => c.args), [
      { workers: 8 }, { timeFormat: '24h' }, { timeFormat: '12h' }, { workers: 8 },
    ]);
    assert.deepEqual(await marked(rig, 'data-w'), ['8']);
    assert.ok((await rig.consoleLines()).includes('03:04:05 PM  settings: 8 connections'));
    assert.equal((await rig.nativeState()).cfg.workers, 8);

    // A click elsewhere closes the popover; a click inside it does not.
    assert.ok((await rig.bodyClasses()).includes('show-settings'));
    await rig.page.click('#rail-rate');
    assert.ok(!(await rig.bodyClasses()).includes('show-settings'));
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('skins: the chips, the theme row and the stored skin follow each choice', async () => {
  const rig = await openPage(browser, { mode: 'app', world: { settings: { skin: 'minimal-light' } } });
  try {
    const { page } = rig;
    const look = () =>
      page.evaluate(() => ({
        body: ['realm', 'minimal', 'minimal-light'].filter((c) => document.body.classList.contains(c)),
        skin: Array.from(document.querySelectorAll('#settings-pop [data-skin].on')).map((e) => e.dataset.skin),
        theme: Array.from(document.querySelectorAll('#settings-pop [data-mt].on')).map((e) => e.dataset.mt),
        row: document.getElementById('sp-theme-row').style.opacity,
        stored: localStorage.getItem('qx.skin'),
      }));
    assert.deepEqual(await look(), { body: ['minimal', 'minimal-light'], skin: ['minimal'], theme: ['light'], row: '1', stored: 'minimal-light' });
    await openSettings(rig);
    await chip(rig, '[data-skin="realm"]');
    assert.deepEqual(await look(), { body: ['realm'], skin: ['realm'], theme: ['light'], row: '0.4', stored: 'realm' });
    await chip(rig, '[data-mt="dark"]');
    assert.deepEqual((await look()).body, ['minimal']);
    await chip(rig, '[data-skin="cosmic"]');
    assert.deepEqual(await look(), { body: [], skin: ['cosmic'], theme: ['dark'], row: '0.4', stored: 'cosmic' });
    await chip(rig, '[data-skin="minimal"]');
    assert.equal((await look()).stored, 'minimal-dark', 'MINIMAL takes the last Minimal theme');
    assert.deepEqual((await rig.calls('set_settings')).map((c) => c.args), [
      { skin: 'realm' }, { skin: 'minimal-dark' }, { skin: 'cosmic' }, { skin: 'minimal-dark' },
    ]);
    assert.match(await lastLine(rig), /settings: minimal-dark skin$/);
  } finally {
    await rig.close();
  }
});

test('channel switch: cancel sends nothing; a refusal hides the card, re-marks STABLE and logs it; an accepted one follows the card to restarting', async () => {
  const rig = await openPage(browser, { mode: 'app', world: { settings: { skin: 'cosmic' } } });
  try {
    const { page } = rig;
    const channelView = () =>
      page.evaluate(() => ({
        marked: Array.from(document.querySelectorAll('#settings-pop [data-uc].on')).map((e) => e.dataset.uc),
        note: document.getElementById('sp-uc-note').textContent,
        warn: document.getElementById('sp-uc-note').classList.contains('warn'),
        hook: qx.hooks.channel(),
        card: document.querySelector('.su-pop').classList.contains('show'),
      }));
    const stable = { marked: ['stable'], note: 'finished releases, after testing', warn: false, hook: 'stable', card: false };
    await openSettings(rig);
    assert.deepEqual(await channelView(), stable);

    await chip(rig, '[data-uc="stable"]');
    assert.ok(!(await page.$eval('.era-bg', (e) => e.classList.contains('show'))), 'the marked channel opens no dialog');

    await chip(rig, '[data-uc="beta"]');
    assert.equal(await page.$eval('.era-modal h3', (e) => e.textContent), 'SWITCH TO BETA');
    assert.equal(await page.$eval('.era-modal .e-ok', (e) => e.textContent), 'SWITCH AND RESTART');
    await page.click('.era-modal .e-cancel');
    await rig.idle();
    assert.deepEqual(await channelView(), stable);
    assert.deepEqual(await rig.calls('switch_update_channel'), []);

    // Refused: a download runs.
    await rig.page.evaluate(() => window.__QX_FAKE__.state.busy.add('client'));
    await openSettings(rig);
    await chip(rig, '[data-uc="beta"]');
    await rig.fake('hold', 'switch_update_channel');
    await page.click('.era-modal .e-ok');
    await rig.idle();
    const during = await channelView();
    assert.equal(during.hook, 'beta', 'optimistic while the answer is out');
    assert.equal(during.card, true);
    assert.equal(await page.$eval('.su-pop .su-title', (e) => e.textContent), 'SWITCHING TO BETA');
    assert.equal(await page.$eval('.su-pop .su-status', (e) => e.textContent), 'contacting the mirrors…');
    assert.ok(!(await rig.bodyClasses()).includes('show-settings'), 'confirming closes the popover');
    await rig.fake('release', 'switch_update_channel');
    await rig.idle();
    assert.deepEqual(await channelView(), stable);
    const lines = await rig.consoleLines();
    assert.ok(lines.some((l) => l.endsWith('  settings: switching to the beta channel')));
    assert.match(lines.at(-1), /  channel switch refused: a download is running, cancel it before switching channels$/);
    assert.equal((await rig.nativeState()).cfg.update_channel, undefined, 'a refused switch stores nothing');

    // Accepted.
    await rig.page.evaluate(() => window.__QX_FAKE__.state.busy.delete('client'));
    await rig.fake('unhold', 'switch_update_channel');
    await openSettings(rig);
    await chip(rig, '[data-uc="beta"]');
    await page.click('.era-modal .e-ok');
    await rig.idle();
    assert.deepEqual((await rig.calls('switch_update_channel')).map((c) => c.args), [{ channel: 'beta' }, { channel: 'beta' }]);
    assert.deepEqual(await channelView(), { marked: ['beta'], note: 'early builds; expect rough edges', warn: true, hook: 'beta', card: true });
    await rig.emit('qx://selfupdate', { state: 'downloading', done: 1048576, total: 4194304, latest: '1.1.0-beta.1' });
    const card = () => page.evaluate(() => [
      document.querySelector('.su-title').textContent,
      document.querySelector('.su-fill').style.width,
      document.querySelector('.su-status').textContent,
    ]);
    assert.deepEqual(await card(), ['QUILLARC v1.1.0-beta.1', '25%', 'downloading… 1.0 MB / 4.0 MB']);
    await rig.emit('qx://selfupdate', { state: 'restarting', latest: '1.1.0-beta.1' });
    assert.deepEqual(await card(), ['QUILLARC v1.1.0-beta.1', '100%', 'verified ✓ · restarting to apply...']);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('reset: forgets the gates, shows the empty hall and the settings read again; a refusal keeps the dialog usable', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: { settings: { skin: 'minimal-dark', workers: 12, time_format: '24h', update_channel: 'beta' }, gates: GATES, active: 'g1' },
  });
  try {
    const { page } = rig;
    // Into the gate first, so the hall is not already on screen.
    await page.click('#gates .gcard[data-id="g1"] .gc-title');
    await rig.idle();
    assert.ok(!(await rig.bodyClasses()).includes('view-gates'));

    // Refused while a download runs.
    await rig.page.evaluate(() => window.__QX_FAKE__.state.busy.add('client'));
    await openSettings(rig);
    await page.click('#sp-reset');
    assert.ok((await rig.bodyClasses()).includes('show-confirm'));
    assert.ok(!(await rig.bodyClasses()).includes('show-settings'));
    await page.click('#m-confirm');
    await rig.idle();
    assert.ok((await rig.bodyClasses()).includes('show-confirm'), 'the dialog stays');
    assert.deepEqual(await page.$eval('#m-confirm', (b) => [b.disabled, b.textContent]), [false, 'FORGET & RESET']);
    assert.deepEqual(rig.dialogs, ['alert: Reset failed: a download is running, cancel it before resetting']);
    assert.match((await rig.consoleLines()).at(-1), /reset failed: a download is running, cancel it before resetting$/);

    await rig.page.evaluate(() => window.__QX_FAKE__.state.busy.delete('client'));
    const readsBefore = (await rig.calls('get_settings')).length;
    await page.click('#m-confirm');
    await rig.idle();
    const lines = await rig.consoleLines();
    assert.ok(lines.some((l) => / {2}reset: forgot 3 gate\(s\), settings cleared \(no files deleted\)$/.test(l)), lines.join('\n'));
    const classes = await rig.bodyClasses();
    assert.ok(classes.includes('view-gates') && !classes.includes('show-confirm'));
    assert.equal(await page.$eval('#gates .gh-count', (e) => e.textContent), 'No gates yet');
    assert.equal(await page.$eval('#gc-name', (e) => e.textContent), 'none yet');
    // The settings were read again: the defaults, the channel kept.
    assert.equal((await rig.calls('get_settings')).length, readsBefore + 1);
    assert.deepEqual(await marked(rig, 'data-w'), ['8']);
    assert.deepEqual(await marked(rig, 'data-tf'), ['12h']);
    assert.deepEqual(await marked(rig, 'data-uc'), ['beta']);
    assert.ok(classes.includes('realm') && !classes.includes('minimal'), 'the default skin');
    assert.deepEqual((await rig.nativeState()).registry, { active: null, instances: [] });
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});
