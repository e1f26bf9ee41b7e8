// The page inside the application (the fake native side present): what the
// start-up shows and logs. The console's own tests are in console.test.mjs.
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

// One gate, its client installed and current; the manifest's version is not
// any of the demonstration's dates, so a canned figure cannot pass for it.
const WORLD = {
  settings: { skin: 'cosmic' },
  gates: [
    {
      id: 'g1',
      name: 'Main',
      path: '/games/main',
      state: 'uptodate',
      installed: true,
      products: { client: { state: 'uptodate' }, ragexe: { state: 'install' } },
    },
  ],
  active: 'g1',
  manifests: {
    client: { schema: 2, version: '2026-11-20', title: 'VELKOR28 Full Client', files: 4321, bytes: 3000000000 },
    ragexe: { schema: 2, version: '2026-11-20', title: 'Ragexe', files: 1, bytes: 17000000 },
  },
};

const STAMP = /^(\d{2}:\d{2}:\d{2}(?: [AP]M)?)  (.*)$/s;
const msgOf = (line) => {
  const m = STAMP.exec(line);
  return m ? m[2] : `<no stamp: ${line}>`;
};

// Texts and figures that only the standalone demonstration may show.
const CANNED = [
  'v1.0.11', '6,525', '4.10 GB', '1.62 / 4.10', '39.5', '57.7', '61.2 MB/s', 'segment 19/58', 'segment 58/58',
  '2,114', '3,942', '6,311', '212.4 GB', 'dallas', 'newyork', 'chicago', 'losangeles', 'amsterdam', 'Amsterdam',
  'jobinheritlist', 'novice_f', '16.1 MB', '6.2 / 16.1', '12.8 MB/s', '4dfa8b2e', 'Release 2026-07-02',
  'manifest 2026-07-02', 'DEMO',
];

async function assertNoCanned(rig, where) {
  const found = await rig.page.evaluate((canned) => {
    const text = document.body.innerText;
    const rail = ['rail-file', 'rail-rate', 'rail-ver', 'eta', 'gb', 'pct', 'verb', 'extra', 'topnote']
      .map((id) => (document.getElementById(id) ? document.getElementById(id).innerHTML : ''))
      .join('\n');
    return canned.filter((c) => text.includes(c) || rail.includes(c));
  }, CANNED);
  assert.deepEqual(found, [], `canned figures on screen (${where})`);
}

async function enterGate(rig, id) {
  await rig.page.evaluate((gid) => {
    const card = document.querySelector(`#gates .gcard[data-id="${gid}"]`);
    if (!card) throw new Error('no gate card ' + gid);
    card.click();
  }, id);
  await rig.idle();
}

test('app start: no demo strip, version 1.0.12, boot lines first, no canned figure', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD });
  try {
    const { page } = rig;
    assert.equal(await page.$('#demo'), null, 'demo strip removed');
    assert.equal(await page.title(), 'QUILLARC · mock');
    const vers = await page.$$eval('.ver', (els) => els.map((e) => e.textContent.trim()));
    assert.ok(vers.length >= 1, 'a .ver element');
    for (const v of vers) assert.equal(v, 'v1.0.12');

    const lines = await rig.consoleLines();
    assert.deepEqual(lines.slice(0, 2).map(msgOf), [
      'catalog: 1 client build(s), 1 ragexe build(s)',
      'quillarc starting, probing mirrors',
    ]);
    await assertNoCanned(rig, 'start-up');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

// Every display state whose figures the app blanks, drawn straight by the
// page's own painter: none may show a demonstration figure, whether or not
// the live model has written anything yet.
test('no display state shows a demonstration figure in the app', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD, clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    for (const state of ['checking', 'downloading', 'paused', 'verifying', 'error', 'complete']) {
      await rig.page.evaluate((st) => qx.ui.setState(st), state);
      assert.equal(await rig.global('qx.state.tabState.client'), state);
      await assertNoCanned(rig, state);
    }
    for (const [state, verb] of [['checking', 'CHECKING FILES'], ['downloading', 'DOWNLOADING'], ['error', 'DOWNLOAD FAILED']]) {
      await rig.page.evaluate((st) => qx.ui.setState(st), state);
      assert.equal((await rig.page.textContent('#verb')).trim(), verb);
      const readout = await rig.page.evaluate(() => getComputedStyle(document.getElementById('readout')).display);
      assert.equal(readout, 'none', `${state}: no readout before a progress record`);
    }
  } finally {
    await rig.close();
  }
});

test('app client tab after entering the gate: no canned figure, checking while the status is out', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD });
  try {
    await rig.fake('hold', 'status');
    await enterGate(rig, 'g1');
    assert.equal(await rig.global('qx.state.tabState.client'), 'checking');
    assert.equal((await rig.page.textContent('#verb')).trim(), 'CHECKING FILES');
    await assertNoCanned(rig, 'checking');
    await rig.fake('unhold', 'status');
    while (await rig.fake('release', 'status'));
    await rig.idle();
    await assertNoCanned(rig, 'client tab, up to date');
    // A download before its first progress tick: headline, no readout.
    await rig.phase('client', 'downloading');
    assert.equal(await rig.global('qx.state.tabState.client'), 'downloading');
    await assertNoCanned(rig, 'downloading, no tick yet');
    await rig.phase('client', 'error', 'io: disk full');
    await assertNoCanned(rig, 'error');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a refused catalog logs its fallback before the start line', async () => {
  const rig = await openPage(browser, { mode: 'app', world: { ...WORLD, catalog: { refuse: 'no mirrors reachable' } } });
  try {
    const lines = await rig.consoleLines();
    assert.deepEqual(lines.slice(0, 2).map(msgOf), [
      'catalog unavailable, using built-in client/ragexe',
      'quillarc starting, probing mirrors',
    ]);
    // The built-in rows serve as the catalog.
    assert.deepEqual(await rig.global('qx.state.CATALOG.client.map(r => r.channel)'), ['client']);
    assert.deepEqual(await rig.global('qx.state.CATALOG.ragexe.map(r => r.channel)'), ['ragexe']);
  } finally {
    await rig.close();
  }
});

test('a catalog answer counts its lists, a missing list as 0', async () => {
  const catalog = {
    clients: [
      { date: '2026-11-01', name: 'New client', channel: 'client', status: 'available' },
      { date: '2026-12-24', name: 'Next client', channel: 'client-next', status: 'soon' },
    ],
  };
  const rig = await openPage(browser, { mode: 'app', world: { ...WORLD, catalog } });
  try {
    const lines = await rig.consoleLines();
    assert.equal(msgOf(lines[0]), 'catalog: 2 client build(s), 0 ragexe build(s)');
  } finally {
    await rig.close();
  }
});

// A refused outbound link writes one console line: "open failed: <text>".
