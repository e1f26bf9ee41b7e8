// The gate hall against the fake native side: the welcome, adding and
// entering a gate, the count, and gate texts that must stay text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { GIB, TAG, QUOTES, gateWorld, text, buttons, clickButton, enterCard, tick } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('no gates: the welcome hall, dimmed chips; a new gate joins the hall and entering it re-asks status', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: { settings: { skin: 'cosmic' }, dialogs: { create_instance: ['/games/First Gate'] } },
  });
  try {
    const { page } = rig;
    assert.ok((await rig.bodyClasses()).includes('view-gates'));
    assert.ok((await rig.bodyClasses()).includes('no-gate'));
    assert.match(await text(rig, '#gates .gh-title'), /^Welcome to QUILLARC/);
    assert.equal(await text(rig, '#gates .gh-count'), 'No gates yet');
    assert.equal(await text(rig, '#gc-name'), 'none yet');
    const opacity = (id) => page.$eval(id, (e) => getComputedStyle(e).opacity);
    // In the hall every build chip is at half opacity; without a gate all but the Ragexe's are dimmer still.
    for (const id of ['#sel-client', '#sel-lang', '#sel-quill']) assert.equal(Number(await opacity(id)), 0.4, id);
    assert.equal(Number(await opacity('#sel-ragexe')), 0.5, 'the Ragexe chip is not dimmed by no-gate');

    await page.click('#gates [data-act="install"]');
    await rig.idle();
    assert.deepEqual((await rig.calls('create_instance')).map((c) => c.args), [{ name: null }]);
    const cards = await page.$$eval('#gates .gcard[data-id]', (els) =>
      els.map((e) => [e.getAttribute('data-id'), e.querySelector('.gc-title').textContent, e.classList.contains('active')])
    );
    assert.equal(cards.length, 1);
    assert.equal(cards[0][1], 'First Gate');
    assert.equal(cards[0][2], true, 'the new gate is the active one');
    assert.ok((await rig.consoleLines()).at(-1).endsWith('gate: added First Gate'));
    assert.ok((await rig.bodyClasses()).includes('view-gates'), 'adding a gate stays in the hall');

    const before = (await rig.calls()).length;
    await enterCard(rig, cards[0][0]);
    const after = (await rig.calls()).slice(before);
    assert.deepEqual(after[0], Object.assign({}, after[0], { cmd: 'set_active_instance', args: { id: cards[0][0] } }));
    assert.ok(after.some((c) => c.cmd === 'status' && c.args.product === 'client'), 'status asked again');
    assert.ok(!(await rig.bodyClasses()).includes('view-gates'));
    assert.ok(!(await rig.bodyClasses()).includes('no-gate'));
    assert.equal(await text(rig, '#gc-name'), 'First Gate');
    assert.equal(await text(rig, '#verb'), 'READY TO INSTALL');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('gate names and kept paths with markup and quotes land as text; no on* attribute from data', async () => {
  const world = gateWorld({
    gates: [
      { id: 'g1', name: TAG, path: '/games/main', server: QUOTES, era: 'Pre-Renewal', client_build: QUOTES, state: 'uptodate', products: { client: { state: 'uptodate' } } },
      { id: QUOTES, name: QUOTES, path: '/games/two', state: 'update' },
    ],
    active: 'g1',
  });
  const rig = await openPage(browser, { mode: 'app', world });
  try {
    const { page } = rig;
    const titles = await page.$$eval('#gates .gc-title', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, [TAG, QUOTES]);
    assert.deepEqual(await page.$$eval('#gates .gcard[data-id]', (els) => els.map((e) => e.getAttribute('data-id'))), ['g1', QUOTES]);
    await page.click('#gate-chip');
    assert.deepEqual(await page.$$eval('#gate-dd .route.gates .date', (els) => els.map((e) => e.textContent)), [TAG, QUOTES]);
    await page.click('#gates .gcard[data-id="g1"] .gc-more');
    await page.click('#gates .gcard[data-id="g1"] .gc-mi.danger');
    assert.equal(await text(rig, '.gate-del-bg.open .gd-body b'), TAG);
    await page.click('.gate-del-bg.open .gd-cancel');
    await enterCard(rig, 'g1');
    await rig.phase('client', 'complete', TAG, { conflicts: [`${TAG}/${QUOTES}`, QUOTES] });
    assert.deepEqual(await page.$$eval('.cf-row .p', (els) => els.map((e) => e.textContent)), [`${TAG}/${QUOTES}`, QUOTES]);
    const onAttrs = await page.evaluate(() => {
      const found = [];
      for (const el of document.querySelectorAll('*')) {
        for (const a of Array.from(el.attributes)) if (/^on/i.test(a.name)) found.push(`${el.tagName} ${a.name}`);
      }
      return found.concat(Array.from(document.querySelectorAll('img')).map((i) => i.getAttribute('src')).filter((s) => s === 'x'));
    });
    assert.deepEqual(onAttrs, []);
    assert.deepEqual(rig.dialogs, []);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('the hall says "all up to date" only when every gate is; with none active the chip names the first gate', async () => {
  const world = {
    settings: { skin: 'cosmic' },
    gates: [
      { id: 'g1', name: '  x', path: '/games/one', state: 'uptodate' },
      { id: 'g2', name: '   ', path: '/games/two', state: 'install' },
    ],
    active: null,
  };
  const rig = await openPage(browser, { mode: 'app', world });
  try {
    const { page } = rig;
    assert.equal(await text(rig, '#gates .gh-count'), '1 up to date · 1 not installed');
    assert.deepEqual(await page.$$eval('#gates .gcard[data-id] .gl', (els) => els.map((e) => e.textContent)), ['X', '?']);
    assert.equal(await text(rig, '#gc-name'), '  x'.trim());
    assert.ok((await rig.bodyClasses()).includes('no-gate'));
    await page.click('#sel-client');
    assert.equal(await text(rig, '.gate-del-bg.open .gd-title'), 'Open a gate first');
    await page.click('.gate-del-bg.open .gd-confirm');
    await rig.idle();
    assert.ok((await rig.bodyClasses()).includes('view-gates'));

    // Every gate up to date: now the hall may say so.
    await page.evaluate(() => {
      window.__QX_FAKE__.state.folders['/games/two'].state = 'uptodate';
    });
    await page.click('#gh-check');
    await rig.idle();
    assert.equal(await text(rig, '#gates .gh-count'), '2 installed · all up to date');
  } finally {
    await rig.close();
  }
});

test('the heading counts each gate once; each card shows its own state, the active one too', async () => {
  const world = {
    settings: { skin: 'cosmic' },
    gates: [
      { id: 'g1', name: 'Current', path: '/games/one', state: 'uptodate' },
      { id: 'g2', name: 'Behind', path: '/games/two', state: 'update' },
      { id: 'g3', name: 'Empty', path: '/games/three', state: 'install' },
      { id: 'g4', name: 'Unjudged', path: '/games/four', state: 'unknown' },
      { id: 'g5', name: 'Also current', path: '/games/five', state: 'uptodate' },
    ],
    active: 'g4',
  };
  const rig = await openPage(browser, { mode: 'app', world });
  try {
    const count = await text(rig, '#gates .gh-count');
    assert.equal(count, '2 up to date · 1 update ready · 1 not installed · 1 not checked');
    const sum = count.match(/\d+/g).map(Number).reduce((a, b) => a + b, 0);
    assert.equal(sum, world.gates.length, 'the parts add up to the gates');
    const cards = await rig.page.$$eval('#gates .gcard[data-id]', (els) =>
      els.map((e) => [e.querySelector('.gc-state').textContent, getComputedStyle(e.querySelector('.gc-state i')).boxShadow !== 'none'])
    );
    assert.deepEqual(cards, [
      ['Up to date', true], ['Update ready', true], ['Not installed', false], ['Not checked', false], ['Up to date', true],
    ], 'the active gate that is not checked has a neutral dot');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});
