// A client install against the fake native side: the runtime check, the
// progress figures and the kept-files card.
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
    assert.equal(await text(rig, '#gb'), '1.62 GB / 4.10 GB');
    assert.equal(await text(rig, '#rail-rate'), '58 MB/s', 'one rate per frame: the rail writes the rate as the skins do');
    assert.equal(await text(rig, '#eta'), '19 / 58 pieces · FULL CLIENT');
    assert.equal(await rig.page.evaluate(() => qx.state.QX_RATE), 57.7);

    // Pause keeps the figures and offers RESUME and CANCEL.
    await clickButton(rig, 'PAUSE');
    assert.deepEqual((await rig.calls('set_paused')).map((c) => c.args), [{ product: 'client', paused: true }]);
    assert.equal(await text(rig, '#verb'), 'PAUSED');
    assert.deepEqual(await buttons(rig), ['RESUME', 'CANCEL']);
    assert.equal(await text(rig, '#eta'), '1.62 GB / 4.10 GB · segments are saved, resume anytime');
    await clickButton(rig, 'RESUME');
    assert.equal(await text(rig, '#verb'), 'DOWNLOADING');

    // A file's own check shows beside the overall figure, never instead of it.
    await rig.emit('qx://progress', tick({ done_bytes: total, total_bytes: total, verifying: true, verify_done: 3, verify_total: 4, verify_what: '  ' }));
    assert.equal(await text(rig, '#verb'), 'DOWNLOADING');
    assert.equal(await text(rig, '#pct'), '100.0%');
    assert.equal(await text(rig, '#eta'), 'FULL CLIENT · checking the download · 75%');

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
