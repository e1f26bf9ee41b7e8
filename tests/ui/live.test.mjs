// The main road through the page against the fake native side: the gate
// hall, entering a gate, the runtime check before an install, progress
// figures, the kept-files card, cancels and errors, and stale answers.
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
const TAG = '<img src=x onerror=alert(1)>';
const QUOTES = `x" onmouseover="alert(1)' onfocus='alert(2)`;

const gateWorld = (extra = {}) =>
  Object.assign(
    {
      settings: { skin: 'cosmic' },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'install', products: { client: { state: 'install' } } }],
      active: 'g1',
    },
    extra
  );

const text = (rig, sel) => rig.page.$eval(sel, (e) => e.textContent.trim());
const buttons = (rig) => rig.page.$$eval('#controls button', (els) => els.map((e) => e.textContent));
const clickButton = async (rig, label) => {
  await rig.page.evaluate((l) => {
    const b = Array.from(document.querySelectorAll('#controls button')).find((x) => x.textContent === l);
    if (!b) throw new Error(`no ${l} button`);
    b.click();
  }, label);
  await rig.idle();
};
const enterCard = async (rig, id) => {
  await rig.page.click(`#gates .gcard[data-id="${id}"] .gc-title`);
  await rig.idle();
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

test('INSTALL with both runtimes missing shows the dialog; after it exactly one start_sync is sent', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld({ runtimes: { present: [] } }) });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    assert.deepEqual(await buttons(rig), ['INSTALL', 'VERIFY']);
    await clickButton(rig, 'INSTALL');
    assert.ok(await page.$eval('#rt-bg', (e) => e.classList.contains('open')));
    assert.equal(await text(rig, '#rt-title'), 'Windows is missing two runtimes the client needs');
    assert.deepEqual(await page.$$eval('#rt-pkgs .rt-pkg', (els) => els.map((e) => e.getAttribute('data-ext'))), ['vcredist', 'directx']);
    assert.ok(
      (await rig.consoleLines()).at(-1).endsWith('runtime: missing msvcp140.dll, vcruntime140.dll, concrt140.dll | d3dx9_43.dll')
    );
    assert.deepEqual(await rig.calls('start_sync'), [], 'the dialog starts nothing by itself');

    // Cancel, open it again, start once: one install, not two.
    await page.click('#rt-later');
    await clickButton(rig, 'INSTALL');
    await page.click('#rt-go');
    await rig.idle();
    assert.ok(!(await page.$eval('#rt-bg', (e) => e.classList.contains('open'))));
    assert.deepEqual((await rig.calls('start_sync')).map((c) => c.args), [{ product: 'client', takeUpdates: false }]);
    assert.equal(await text(rig, '#verb'), 'CHECKING FILES');
    assert.deepEqual(await rig.calls('check_runtimes').then((c) => c.map((x) => x.args)), [
      { dir: '/games/main' },
      { dir: '/games/main' },
    ]);
  } finally {
    await rig.close();
  }
});

test('progress ticks: per cent, sizes, rate and time left; verifying 3 of 4; extracting counts', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await clickButton(rig, 'INSTALL');
    await rig.phase('client', 'checking', 'comparing local files against manifest 2026-07-02 · signature ✓');
    assert.match(await text(rig, '#eta'), /^comparing local files against manifest 2026-07-02/);
    await rig.phase('client', 'downloading');
    assert.deepEqual(await buttons(rig), ['PAUSE', 'OPEN FOLDER']);
    assert.equal(await page.$eval('#readout', (e) => e.style.display), 'none', 'no figure before the first tick');

    // 1.62 of 4.10 GB at 57.7 MB/s (decimal): 2,662,879,723 bytes left take 46 s.
    const done = Math.round(1.62 * GIB), total = Math.round(4.1 * GIB);
    await rig.emit('qx://progress', tick({ done_bytes: done, total_bytes: total, rate_mbps: 57.7, done_units: 19, total_units: 58, current: 'data.grf' }));
    assert.equal(await text(rig, '#verb'), 'DOWNLOADING');
    assert.equal(await text(rig, '#pct'), '39.5%');
    assert.equal(await text(rig, '#gb'), '1.62 / 4.10 GB');
    assert.equal(await text(rig, '#rail-rate'), '57.7 MB/s');
    assert.equal(await text(rig, '#eta'), '19 / 58 pieces · FULL CLIENT · about 46s left');
    assert.equal(await rig.page.evaluate(() => window.QX_RATE), 57.7);

    // Pause keeps the figures and offers RESUME and CANCEL.
    await clickButton(rig, 'PAUSE');
    assert.deepEqual((await rig.calls('set_paused')).map((c) => c.args), [{ product: 'client', paused: true }]);
    assert.equal(await text(rig, '#verb'), 'PAUSED');
    assert.deepEqual(await buttons(rig), ['RESUME', 'CANCEL']);
    assert.equal(await text(rig, '#eta'), '1.62 / 4.10 GB · segments are saved, resume anytime');
    await clickButton(rig, 'RESUME');
    assert.equal(await text(rig, '#verb'), 'DOWNLOADING');

    await rig.emit('qx://progress', tick({ done_bytes: total, total_bytes: total, verifying: true, verify_done: 3, verify_total: 4, verify_what: '  ' }));
    assert.equal(await text(rig, '#verb'), 'VERIFYING');
    assert.equal(await text(rig, '#pct'), '75.0%');
    assert.deepEqual(await buttons(rig), ['OPEN FOLDER'], 'no PAUSE while verifying');
    assert.equal(await text(rig, '#eta'), 'checking the download against its signature · no download, this is local');

    await rig.emit('qx://progress', tick({ done_bytes: total, total_bytes: total, extracting: true, extract_done: 120, extract_total: 480, current: 'extracting data/texture/x.bmp' }));
    assert.equal(await text(rig, '#verb'), 'EXTRACTING');
    assert.equal(await text(rig, '#pct'), '25.0%');
    assert.equal(await text(rig, '#gb'), '120 / 480 files');
    assert.equal(await text(rig, '#eta'), 'unpacking data/texture/x.bmp · no download, this is local');

    await rig.emit('qx://progress', tick({ extracting: true, current: 'merging data.grf · verifying' }));
    assert.equal(await text(rig, '#verb'), 'MERGING');
    assert.equal(await page.$eval('#readout', (e) => e.style.display), 'none');

    // Stalls are logged once per new stall.
    for (const n of [0, 2, 2, 3]) await rig.emit('qx://progress', tick({ stalls: n, last_stall: `m${n} benched 30s: slow` }));
    const stallLines = (await rig.consoleLines()).filter((l) => l.includes('mirror stalled, failing over: '));
    assert.deepEqual(stallLines.map((l) => l.split('over: ')[1]), ['m2 benched 30s: slow', 'm3 benched 30s: slow']);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('"complete" with kept files opens the card, then UP TO DATE; 301 files show 300 rows and the rest as a count', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld(), clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await clickButton(rig, 'VERIFY');
    const three = ['data/ui/a.lub', 'System/itemInfo.lua', 'readme.txt'];
    await rig.phase('client', 'complete', '', { conflicts: three });
    assert.ok(await page.$eval('.cf-pop', (e) => e.classList.contains('show')));
    assert.equal(await text(rig, '.cf-cnt'), '3 files');
    const rows = await page.$$eval('.cf-row .p', (els) => els.map((e) => [e.textContent, e.querySelector('.dir')?.textContent ?? null]));
    assert.deepEqual(rows, [
      ['data/ui/a.lub', 'data/ui/'],
      ['System/itemInfo.lua', 'System/'],
      ['readme.txt', null],
    ]);
    await page.clock.runFor(2300);
    await rig.idle();
    assert.equal(await text(rig, '#verb'), 'UP TO DATE');
    assert.ok(await page.$eval('.cf-pop', (e) => e.classList.contains('show')), 'the card waits for an answer');

    // Taking the updates runs the same sync with takeUpdates.
    await page.click('.cf-take');
    await rig.idle();
    assert.deepEqual((await rig.calls('start_sync')).map((c) => c.args), [{ product: 'client', takeUpdates: true }]);
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('taking updates for 3 customized files · your versions saved as .bak')));

    const many = Array.from({ length: 301 }, (_, i) => `data/f${i}.txt`);
    await rig.phase('client', 'complete', '', { conflicts: many });
    assert.equal(await text(rig, '.cf-cnt'), '301 files');
    const n = await page.$$eval('.cf-row', (els) => els.length);
    assert.equal(n, 301);
    assert.equal(await text(rig, '.cf-row:last-child'), '…and 1 more');
    await page.click('.cf-keep');
    assert.ok(!(await page.$eval('.cf-pop', (e) => e.classList.contains('show'))));

    // An empty list opens nothing.
    await rig.phase('client', 'complete', '', { conflicts: [] });
    assert.ok(!(await page.$eval('.cf-pop', (e) => e.classList.contains('show'))));
  } finally {
    await rig.close();
  }
});

test('only an "error" phase whose message is exactly "cancelled" is a cancel; a held status is dropped once outdated', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    await enterCard(rig, 'g1');
    await clickButton(rig, 'INSTALL');
    await rig.phase('client', 'downloading');
    await clickButton(rig, 'PAUSE');
    await clickButton(rig, 'CANCEL');
    assert.deepEqual((await rig.calls('cancel_job')).map((c) => c.args), [{ product: 'client' }]);
    const lines = await rig.consoleLines();
    assert.ok(lines.some((l) => l.endsWith('client: cancelled - partial download saved, resumes where it left off')));
    assert.equal(await text(rig, '#verb'), 'READY TO INSTALL', 'a cancel re-checks and shows the remainder');

    for (const message of ['download cancelled by the disk', 'Cancelled', 'disk full']) {
      await rig.phase('client', 'downloading');
      await rig.phase('client', 'error', message);
      assert.equal(await text(rig, '#verb'), 'DOWNLOAD FAILED', message);
      assert.equal(await text(rig, '#eta'), message);
      assert.deepEqual(await buttons(rig), ['RETRY', 'VIEW LOG']);
      assert.ok((await rig.consoleLines()).at(-1).endsWith(`client: error - ${message}`));
      await clickButton(rig, 'RETRY');
      assert.deepEqual((await rig.calls('start_sync')).at(-1).args, { product: 'client', takeUpdates: false });
    }

    // A status asked before a phase event lands after it: dropped, never painted.
    await rig.phase('client', 'uptodate');
    await rig.fake('hold', 'status');
    await rig.page.click('#gate-chip');
    await rig.page.click('#gate-dd .stop[data-hall]');
    await rig.idle();
    await enterCard(rig, 'g1');
    await rig.fake('unhold', 'status');
    await rig.phase('client', 'downloading');
    while (await rig.fake('release', 'status')) await rig.idle();
    await rig.idle();
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('client: status ignored, it outlived its moment')));
    assert.equal(await text(rig, '#verb'), 'DOWNLOADING');
  } finally {
    await rig.close();
  }
});

test('a refused start puts the stage back and logs the refusal', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    await enterCard(rig, 'g1');
    await rig.fake('override', 'start_sync', { error: 'a client download is already running' });
    await clickButton(rig, 'INSTALL');
    assert.ok((await rig.consoleLines()).at(-1).endsWith('sync refused: a client download is already running'));
    assert.equal(await text(rig, '#verb'), 'READY TO INSTALL');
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

test('the Ragexe on its own: warned once, a folder asked once, then the sync', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: { settings: { skin: 'cosmic' }, dialogs: { pick_dir: [null, '/games/rx'] } },
  });
  try {
    const { page } = rig;
    await page.evaluate(() => selectBuild('ragexe', 'ragexe'));
    await rig.idle();
    assert.equal(await text(rig, '#verb'), 'READY TO DOWNLOAD');
    assert.match(await text(rig, '#topnote'), /^On its own · /);
    await clickButton(rig, 'DOWNLOAD');
    assert.equal(await text(rig, '.gate-del-bg.open .gd-title'), 'The Ragexe on its own');
    await page.click('.gate-del-bg.open .gd-confirm');
    await rig.idle();
    // A cancelled picker starts nothing.
    assert.deepEqual(await rig.calls('start_sync'), []);
    await clickButton(rig, 'DOWNLOAD');
    assert.equal(await page.$('.gate-del-bg.open'), null, 'the warning is shown once per run');
    assert.deepEqual((await rig.calls('pick_dir')).map((c) => c.args), [{ product: 'ragexe' }, { product: 'ragexe' }]);
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('ragexe: standalone folder /games/rx')));
    assert.deepEqual((await rig.calls('start_sync')).map((c) => c.args), [{ product: 'ragexe', takeUpdates: false }]);
    assert.deepEqual(await rig.calls('check_runtimes'), [], 'no runtime check for the Ragexe');
  } finally {
    await rig.close();
  }
});

test('in the application no stage button paints a state by itself', async () => {
  const rig = await openPage(browser, { mode: 'app', world: gateWorld() });
  try {
    const { page } = rig;
    const states = await page.evaluate(() => Object.keys(STATES));
    for (const st of states) {
      const before = await page.evaluate((s) => {
        setState(s);
        return { n: window.__QX_FAKE__.calls.length, labels: Array.from(document.querySelectorAll('#controls button')).map((b) => b.textContent) };
      }, st);
      for (const label of before.labels) {
        const after = await page.evaluate(([s, l]) => {
          setState(s);
          const n = window.__QX_FAKE__.calls.length;
          const b = Array.from(document.querySelectorAll('#controls button')).find((x) => x.textContent === l);
          b.click();
          return { state: tabState[activeTab], sent: window.__QX_FAKE__.calls.length > n, console: document.body.classList.contains('show-console') };
        }, [st, label]);
        assert.ok(after.state === st || after.sent, `${st}/${label} changed the stage to ${after.state} without a command`);
        await page.evaluate(() => document.body.classList.remove('show-console'));
        await rig.idle();
        await rig.phase('client', 'uptodate');
      }
    }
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
    assert.equal(await text(rig, '#gates .gh-count'), '2 installed · 1 not installed or not checked');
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
