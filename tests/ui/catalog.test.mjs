// Build catalog, chips and dropdowns: row order, inert rows, the veto hook
// and where a dropdown lands.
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

const CATALOG = {
  clients: [
    { date: '2026-12-24', name: 'Winter client', channel: 'client-next', status: 'soon' },
    { date: '2026-11-01', name: 'Autumn client', channel: 'client-b', status: '' },
    { date: '2025-07-16', name: 'VELKOR28 Full Client', channel: 'client', status: 'available' },
    { date: '2024-01-01', name: 'Archived client', channel: '', status: 'available' },
  ],
  ragexes: [{ date: '2025-07-16', name: 'Ragexe', channel: 'ragexe' }],
};

const WORLD = {
  settings: { skin: 'cosmic' },
  catalog: CATALOG,
  gates: [
    {
      id: 'g1',
      name: 'Main',
      path: '/games/main',
      state: 'uptodate',
      installed: true,
      products: { client: { state: 'uptodate' }, 'client-b': { state: 'install' }, ragexe: { state: 'uptodate' } },
    },
  ],
  active: 'g1',
  manifests: {
    'client-b': { schema: 2, version: '2026-11-01', title: 'Autumn client', files: 10, bytes: 1000 },
  },
};

const stops = (page, kind) =>
  page.$$eval(`#dd-${kind} .stop`, (els) =>
    els.map((e) => ({
      ch: e.hasAttribute('data-ch') ? e.getAttribute('data-ch') : null,
      selected: e.classList.contains('selected'),
      aria: e.getAttribute('aria-selected'),
      soon: e.classList.contains('soon'),
      tag: (e.querySelector('.tag') || {}).textContent,
    }))
  );
const ddOpen = (page, kind) => page.evaluate((k) => document.getElementById('dd-' + k).classList.contains('show'), kind);

test('catalog rows: the selected row leads, soon rows and rows without a channel are inert', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD });
  try {
    const { page } = rig;
    // The newest row that can be installed is selected; a soon row never is.
    assert.equal(await rig.global('qx.state.selected.client'), 'client-b');
    assert.deepEqual(await rig.global('qx.state.CATALOG.client.map(r => [r.channel, r.status])'), [
      ['client-next', 'soon'],
      ['client-b', 'available'],
      ['client', 'available'],
      [null, 'available'],
    ]);
    await page.evaluate(() => {
      const card = document.querySelector('#gates .gcard[data-id="g1"]');
      if (card) card.click();
    });
    await rig.idle();

    await page.evaluate(() => qx.ui.toggleDD('client'));
    let rows = await stops(page, 'client');
    assert.deepEqual(rows.map((r) => r.ch), ['client-b', 'client-next', 'client', null]);
    assert.deepEqual(rows.map((r) => r.selected), [true, false, false, false]);
    assert.deepEqual(rows.map((r) => r.aria), ['true', 'false', 'false', 'false']);
    assert.equal(rows[1].soon, true);
    assert.equal(rows[1].tag.trim(), 'Coming soon');

    // An older build, once selected, moves to the front; the rest keep the
    // catalog's order.
    await page.click('#dd-client .stop[data-ch="client"]');
    await rig.idle();
    assert.equal(await rig.global('qx.state.selected.client'), 'client');
    assert.equal(await rig.global('qx.state.activeTab'), 'client');
    assert.equal(await ddOpen(page, 'client'), false, 'a choice closes the dropdown');
    await page.evaluate(() => qx.ui.toggleDD('client'));
    rows = await stops(page, 'client');
    assert.deepEqual(rows.map((r) => r.ch), ['client', 'client-next', 'client-b', null]);

    // Clicking a soon row or a row without a channel changes nothing and
    // leaves the dropdown open.
    await page.click('#dd-client .stop[data-ch="client-next"]');
    await rig.idle();
    assert.equal(await rig.global('qx.state.selected.client'), 'client');
    assert.equal(await ddOpen(page, 'client'), true, 'still open after a soon row');
    await page.click('#dd-client .stop:not([data-ch])');
    await rig.idle();
    assert.equal(await rig.global('qx.state.selected.client'), 'client');
    assert.equal(await ddOpen(page, 'client'), true, 'still open after a row without a channel');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

// What the veto hook answers -> whether the selection goes through.
const VETO = [
  [false, false],
  [0, true],
  [null, true],
  [undefined, true],
  ['', true],
  ['false', true],
  [true, true],
];

test('only an exact false from canUseTab stops a selection or a dropdown', async () => {
  const rig = await openPage(browser, { mode: 'standalone' });
  try {
    const { page } = rig;
    for (const [answer, allowed] of VETO) {
      const r = await page.evaluate((a) => {
        qx.ui.closeDD();
        qx.ui.selectBuild('client', 'client');
        const asked = [];
        qx.hooks.canUseTab = (kind) => {
          asked.push(kind);
          return a.value;
        };
        qx.ui.selectBuild('ragexe', 'ragexe');
        const tab = qx.state.activeTab;
        qx.ui.closeDD();
        qx.ui.toggleDD('quill');
        const open = document.getElementById('dd-quill').classList.contains('show');
        qx.hooks.canUseTab = null;
        qx.ui.closeDD();
        return { tab, open, asked };
      }, { value: answer });
      const what = `canUseTab answering ${JSON.stringify(answer) ?? 'undefined'}`;
      assert.deepEqual(r.asked, ['ragexe', 'quill'], `${what}: hook asked`);
      assert.equal(r.tab, allowed ? 'ragexe' : 'client', `${what}: selection`);
      assert.equal(r.open, allowed, `${what}: dropdown`);
    }
  } finally {
    await rig.close();
  }
});

test('a dropdown opens under its chip, clamped 8 px inside the window', async () => {
  for (const width of [1360, 900, 700]) {
    const rig = await openPage(browser, { mode: 'standalone', viewport: { width, height: 760 } });
    try {
      for (const kind of ['client', 'lang', 'ragexe', 'quill']) {
        const r = await rig.page.evaluate((k) => {
          qx.ui.closeDD();
          qx.ui.toggleDD(k);
          const dd = document.getElementById('dd-' + k);
          const chip = document.getElementById('sel-' + k);
          return {
            open: dd.classList.contains('show'),
            left: parseFloat(getComputedStyle(dd).left),
            top: parseFloat(getComputedStyle(dd).top),
            ddWidth: dd.offsetWidth,
            chipLeft: Math.round(chip.getBoundingClientRect().left),
            win: window.innerWidth,
          };
        }, kind);
        const want = Math.max(8, Math.min(r.chipLeft, r.win - r.ddWidth - 8));
        assert.equal(r.open, true, `${kind} at ${width}`);
        assert.equal(r.ddWidth, 326, `${kind} dropdown width`);
        assert.equal(r.left, want, `${kind} at ${width}: left`);
        assert.ok(r.left >= 8 && r.left + r.ddWidth <= r.win - 8, `${kind} at ${width}: inside the window`);
        assert.equal(r.top, 42, `${kind} at ${width}: top`);
      }
    } finally {
      await rig.close();
    }
  }
});
