// The translation and patcher panels against the fake native side: the era
// replacement question, progress and kept files, skipping per gate, the
// patcher's folder choice and forced re-check, stale answers, the walkthrough
// and hostile texts.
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
const SHA2 = 'f00dfeed00112233445566778899aabbccddeeff';
const TAG = '<img src=x onerror="window.__pwned=1">';

// Two gates with a client; the first has the Renewal translation applied.
const world = (extra = {}) =>
  Object.assign(
    {
      settings: { skin: 'cosmic' },
      gates: [
        { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true, era: 'Renewal',
          products: { client: { state: 'uptodate' } }, lang: { translation: { version: '2026-10-01', applied: true } } },
        { id: 'g2', name: 'Second', path: '/games/two', state: 'uptodate', installed: true, era: 'Renewal',
          products: { client: { state: 'uptodate' } }, lang: { translation: { version: '2026-10-01', applied: true } } },
      ],
      active: 'g1',
      lang: { translation: { latest: '2026-11-28' }, 'translation-prere': { latest: '2026-11-20' } },
      quill: { latest: { sha: SHA, date: '2026-12-01T08:00:00Z', message: 'Fix the resolution patch' } },
    },
    extra
  );

const text = (rig, sel) => rig.page.$eval(sel, (e) => e.textContent.trim());
const labels = (rig, sel) => rig.page.$$eval(`${sel} button`, (els) => els.map((e) => e.textContent));
const press = async (rig, sel, label) => {
  await rig.page.evaluate(([s, l]) => {
    const b = Array.from(document.querySelectorAll(`${s} button`)).find((x) => x.textContent === l);
    if (!b) throw new Error(`no ${l} button in ${s}`);
    b.click();
  }, [sel, label]);
  await rig.idle();
};
const waitText = (rig, sel, want) =>
  rig.page.waitForFunction(([s, w]) => (document.querySelector(s) || {}).textContent === w, [sel, want], { timeout: 5000 });
const enterCard = async (rig, id) => {
  await rig.page.click(`#gates .gcard[data-id="${id}"] .gc-title`);
  await rig.idle();
};
const switchGate = async (rig, id) => {
  await rig.page.evaluate(() => qx.hooks.openGateHall());
  await rig.idle();
  await enterCard(rig, id);
};
const chooseRow = async (rig, kind, ch) => {
  await rig.page.click(`#sel-${kind}`);
  await rig.page.click(`#dd-${kind} .stop[data-ch="${ch}"]`);
  await rig.idle();
};
const eraModalShown = (rig) => rig.page.$eval('.era-bg', (e) => e.classList.contains('show'));

test('the other era asks first: CANCEL and the backdrop send nothing, REPLACE sends one install; progress and kept files', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world() });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await chooseRow(rig, 'lang', 'lang-prere');
    assert.ok((await rig.bodyClasses()).includes('view-lang'));
    await waitText(rig, '#lp-meta', 'add the English translation to your client');
    assert.equal(await text(rig, '#lp-sub'), 'From darezuvirar’s DArezuvirAR (Pre-Renewal), for the 2025-07-16 client. Delivered as a signed overlay; your edited files are kept.');
    assert.deepEqual(await labels(rig, '#lp-actions'), ['INSTALL']);
    // Renewal is installed here, so its row reads Current and the chosen era Available.
    await page.click('#sel-lang');
    assert.deepEqual(await page.$$eval('#dd-lang .stop', (els) => els.map((e) => [e.getAttribute('data-ch'), e.querySelector('.tag').textContent])),
      [['lang-prere', 'Available'], ['lang', 'Current']]);
    await page.click('#lp-card', { force: true }).catch(() => {});
    await page.evaluate(() => document.body.click());

    await press(rig, '#lp-actions', 'INSTALL');
    assert.ok(await eraModalShown(rig));
    assert.equal(await text(rig, '.era-modal h3'), 'SWITCH TO PRE-RENEWAL');
    assert.deepEqual(await page.$$eval('.era-modal p', (ps) => ps.map((p) => p.textContent)), [
      'You have Renewal English installed. Only one English translation can be active at a time, so installing Pre-Renewal replaces it.',
      "Anything you customized is still kept. Your files are backed up to .bak before they're overwritten.",
    ]);
    assert.deepEqual(await page.$$eval('.era-modal p b', (bs) => bs.map((b) => b.textContent)), ['Renewal', 'Pre-Renewal']);
    assert.deepEqual(await page.$$eval('.era-modal .m-btns button', (bs) => bs.map((b) => b.textContent)), ['CANCEL', 'REPLACE']);
    await page.click('.era-modal .e-cancel');
    await rig.idle();
    assert.ok(!(await eraModalShown(rig)));
    await press(rig, '#lp-actions', 'INSTALL');
    await page.mouse.click(8, 740); // the backdrop, outside the card
    await rig.idle();
    assert.ok(!(await eraModalShown(rig)));
    assert.deepEqual(await rig.calls('lang_install'), [], 'cancelling installs nothing');
    assert.deepEqual((await rig.calls('lang_installed_local')).filter((c) => c.args.variant === 'translation').length >= 2, true);

    await press(rig, '#lp-actions', 'INSTALL');
    await page.click('.era-modal .e-ok');
    await rig.idle();
    assert.deepEqual((await rig.calls('lang_install')).map((c) => c.args), [{ variant: 'translation-prere', takeUpdates: false }]);
    assert.ok((await rig.consoleLines()).at(-1).endsWith('lang: update started'));
    assert.equal(await text(rig, '#lp-meta'), 'downloading the signed overlay');
    assert.equal(await text(rig, '#lp-sub'), 'Updating the English translation. Your edited files are backed up to .bak.');

    await rig.emit('qx://lang', { kind: 'phase', phase: 'downloading' });
    await rig.emit('qx://lang', { kind: 'phase', phase: 'extracting', done: 1234, total: 5678 });
    assert.equal(await text(rig, '#lp-meta'), 'applying 1,234 / 5,678 files');
    assert.deepEqual(await labels(rig, '#lp-actions'), ['OPEN FOLDER']);

    await page.evaluate(() => {
      const f = window.__QX_FAKE__.state.folders['/games/main'];
      f.lang = { 'translation-prere': { version: '2026-11-20', applied: true } };
    });
    await rig.emit('qx://lang', { kind: 'done', version: '2026-11-20', conflicts: ['data/luafiles514/lua files/skill.lua', 'readme.txt'] });
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('lang: updated to 2026-11-20')));
    assert.ok(await page.$eval('.cf-pop', (e) => e.classList.contains('show')), 'the kept-files card opens');
    assert.equal(await text(rig, '.cf-cnt'), '2 files');
    await waitText(rig, '#lp-meta', 'your translation is current');
    assert.deepEqual(await labels(rig, '#lp-actions'), ['OPEN FOLDER', 'CHECK AGAIN']);

    // Taking the kept updates continues the same era and never asks.
    await page.click('.cf-take');
    await rig.idle();
    assert.ok(!(await eraModalShown(rig)));
    assert.deepEqual((await rig.calls('lang_install')).map((c) => c.args).at(-1), { variant: 'translation-prere', takeUpdates: true });
    await rig.emit('qx://lang', { kind: 'error', message: '' });
    assert.equal(await text(rig, '#lp-meta'), 'update failed');
    assert.deepEqual(await labels(rig, '#lp-actions'), ['TRY AGAIN']);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('a done event without kept files opens no card; a refused install puts the panel back and logs it', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world({ gates: [world().gates[0]] }) });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await chooseRow(rig, 'lang', 'lang');
    await waitText(rig, '#lp-meta', 'a newer translation is available');
    await rig.fake('override', 'lang_install', { error: 'a translation download is already running' });
    await press(rig, '#lp-actions', 'UPDATE TRANSLATION');
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('lang update refused: a translation download is already running')));
    await waitText(rig, '#lp-meta', 'a newer translation is available');
    await rig.fake('override', 'lang_install', null);
    await press(rig, '#lp-actions', 'UPDATE TRANSLATION');
    await rig.emit('qx://lang', { kind: 'done', version: '2026-11-28', conflicts: [] });
    assert.ok(!(await page.$eval('.cf-pop', (e) => e.classList.contains('show'))));
  } finally {
    await rig.close();
  }
});

test('a skipped translation update sends its version and stays hidden for that gate only', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world() });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await chooseRow(rig, 'lang', 'lang');
    await waitText(rig, '#lp-meta', 'a newer translation is available');
    assert.deepEqual(await labels(rig, '#lp-actions'), ['UPDATE TRANSLATION', 'OPEN FOLDER']);
    assert.equal(await page.$eval('#lp-skip', (e) => e.hidden), false);
    assert.deepEqual(await page.$$eval('#lp-card .qp-node', (els) => els.map((e) => e.className)), ['qp-node cur', 'qp-node update']);

    await page.click('#lp-skip');
    await rig.idle();
    assert.deepEqual((await rig.calls('lang_skip')).map((c) => c.args), [{ variant: 'translation', version: '2026-11-28' }]);
    assert.ok((await rig.consoleLines()).at(-1).endsWith('lang: skipped this version'));
    // Hidden at once, before the native side has stored anything.
    assert.equal(await page.$eval('#lp-skip', (e) => e.hidden), true);
    assert.deepEqual(await page.$$eval('#lp-card .qp-node', (els) => els.map((e) => e.className)), ['qp-node cur']);

    await press(rig, '#lp-actions', 'CHECK AGAIN');
    await waitText(rig, '#lp-meta', 'your translation is current');
    assert.equal(await page.$eval('#lp-skip', (e) => e.hidden), true);

    await switchGate(rig, 'g2');
    await chooseRow(rig, 'lang', 'lang');
    await waitText(rig, '#lp-meta', 'a newer translation is available');
    await switchGate(rig, 'g1');
    await chooseRow(rig, 'lang', 'lang');
    await waitText(rig, '#lp-meta', 'your translation is current');
    assert.equal(await page.$eval('#lp-skip', (e) => e.hidden), true);
  } finally {
    await rig.close();
  }
});

test('a translation status asked before a gate switch is dropped', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world() });
  try {
    await enterCard(rig, 'g1');
    await rig.fake('hold', 'lang_status');
    await chooseRow(rig, 'lang', 'lang');
    await rig.fake('unhold', 'lang_status');
    await switchGate(rig, 'g2');
    // The old gate's answer arrives late, after the new gate's.
    const stale = { value: { installed: { version: 'OLD', short: 'OLD', date: 'OLD', message: 'your current translation' }, latest: null, update: false } };
    assert.equal(await rig.fake('release', 'lang_status', stale), true);
    await rig.idle();
    const marks = () => rig.page.evaluate(() => qx.state.CATALOG.lang.map((r) => [r.channel, r.mark]));
    assert.deepEqual(await marks(), [['lang', 'update'], ['lang-prere', 'unknown']]);
  } finally {
    await rig.close();
  }
});

test('patcher: a cancelled folder choice installs nothing, a chosen one installs; CHECK AGAIN forces; a stale status is dropped', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world() });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await chooseRow(rig, 'quill', 'quill');
    assert.ok((await rig.bodyClasses()).includes('view-quill'));
    await waitText(rig, '#qp-meta', 'choose a folder to install into');
    assert.equal(await text(rig, '#qp-sub'), 'Client patch toolkit for the 2025-07-16 Ragexe. Not installed yet.');
    assert.deepEqual(await labels(rig, '#qp-actions'), ['INSTALL', 'CHOOSE FOLDER']);
    assert.equal(await text(rig, '#qp-card .qp-sha'), SHA.slice(0, 7));

    await rig.fake('pick', null);
    await press(rig, '#qp-actions', 'INSTALL');
    assert.deepEqual((await rig.calls('pick_dir')).map((c) => c.args), [{ product: 'velkor28' }]);
    assert.deepEqual(await rig.calls('quill_install'), [], 'a cancelled dialog installs nothing');
    assert.deepEqual(await labels(rig, '#qp-actions'), ['INSTALL', 'CHOOSE FOLDER'], 'and leaves the panel as it was');

    await rig.fake('pick', '/opt/quill');
    await press(rig, '#qp-actions', 'INSTALL');
    assert.equal((await rig.calls('quill_install')).length, 1);
    assert.ok((await rig.consoleLines()).at(-1).endsWith('quill: update started'));
    assert.equal(await text(rig, '#qp-meta'), 'downloading from GitHub');
    await rig.emit('qx://quill', { kind: 'phase', phase: 'extracting', done: 1250, total: 2000 });
    assert.equal(await text(rig, '#qp-meta'), 'unpacking 1,250 / 2,000 files');

    await page.evaluate((sha) => { window.__QX_FAKE__.world.quill.installed = { sha }; }, SHA);
    await rig.emit('qx://quill', { kind: 'done', short: SHA.slice(0, 7), conflicts: ['Settings.yml', 'profiles/a.yml', 'profiles/b.yml'] });
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith(`quill: updated to ${SHA.slice(0, 7)} · kept 3 of your edited file(s)`)));
    assert.ok(!(await page.$eval('.cf-pop', (e) => e.classList.contains('show'))), 'no kept-files card for the patcher');
    await waitText(rig, '#qp-meta', 'you are on the latest commit · reinstall repairs missing files, your Settings.yml is kept');
    assert.deepEqual(await labels(rig, '#qp-actions'), ['OPEN FOLDER', 'CHECK AGAIN', 'REINSTALL']);
    assert.ok((await rig.calls('quill_status')).every((c) => c.args.force === false), 'only CHECK AGAIN forces');

    await press(rig, '#qp-actions', 'CHECK AGAIN');
    assert.deepEqual((await rig.calls('quill_status')).at(-1).args, { force: true });
    await waitText(rig, '#qp-meta', 'you are on the latest commit · reinstall repairs missing files, your Settings.yml is kept');

    // Asked on this gate, answered after the switch to another: dropped.
    await rig.fake('hold', 'quill_status');
    await press(rig, '#qp-actions', 'CHECK AGAIN');
    await rig.fake('unhold', 'quill_status');
    await switchGate(rig, 'g2');
    const newer = { sha: SHA2, short: SHA2.slice(0, 7), date: '2026-12-09T00:00:00Z', message: 'newer' };
    await rig.fake('release', 'quill_status', {
      value: { dir: '/elsewhere', installed: newer, latest: newer, update: false },
    });
    await rig.idle();
    await chooseRow(rig, 'quill', 'quill');
    await waitText(rig, '#qp-meta', 'you are on the latest commit · reinstall repairs missing files, your Settings.yml is kept');
    assert.equal(await text(rig, '#qp-card .qp-sha'), SHA.slice(0, 7), 'the stale answer painted nothing');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('patcher update: skip sends the sha and hides the update at once; an install refused re-checks', async () => {
  const w = world({ settings: { skin: 'cosmic', install_dirs: { velkor28: '/opt/quill' } } });
  w.quill.installed = { sha: SHA2 };
  const rig = await openPage(browser, { mode: 'app', world: w });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await chooseRow(rig, 'quill', 'quill');
    await waitText(rig, '#qp-meta', 'a newer commit is available');
    assert.deepEqual(await labels(rig, '#qp-actions'), ['UPDATE', 'OPEN FOLDER']);
    await rig.fake('override', 'quill_install', { error: 'already updating QUILL' });
    await press(rig, '#qp-actions', 'UPDATE');
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('quill update refused: already updating QUILL')));
    await waitText(rig, '#qp-meta', 'a newer commit is available');
    await page.click('#qp-skip');
    await rig.idle();
    assert.deepEqual((await rig.calls('quill_skip')).map((c) => c.args), [{ sha: SHA }]);
    assert.equal(await page.$eval('#qp-skip', (e) => e.hidden), true);
    assert.equal(await text(rig, '#qp-meta'), 'you are on the latest commit · reinstall repairs missing files, your Settings.yml is kept');
    await rig.emit('qx://quill', { kind: 'error' });
    assert.equal(await text(rig, '#qp-meta'), 'update failed');
    assert.deepEqual(await labels(rig, '#qp-actions'), ['TRY AGAIN', 'OPEN FOLDER']);
  } finally {
    await rig.close();
  }
});

test('the walkthrough: five pages without wrapping, reopens at the first, and its "?" only with the built-in patcher', async () => {
  // A window wide enough for the whole title bar: the fit that sheds its
  // chrome on a narrow bar runs again whenever a font or a chip changes.
  const rig = await openPage(browser, { mode: 'app', world: world(), viewport: { width: 1700, height: 760 } });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    // A narrow title bar drops its "?" first; this test wants the full bar.
    const fullBar = () => rig.page.evaluate(() => document.body.classList.remove('tb-c1', 'tb-c2', 'tb-c3', 'tb-c4', 'tb-c5'));
    await fullBar();
    const shown = () => page.$$eval('.qtut-q', (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.id || e.parentElement.className));
    // The title bar's "?" sits beside the QUILL chip, never inside it.
    assert.equal(await page.$eval('#qtut-q', (e) => e.previousElementSibling.id), 'sel-quill');
    assert.deepEqual(await shown(), ['qtut-q']);
    await chooseRow(rig, 'quill', 'quill');
    await fullBar();
    assert.deepEqual(await shown(), ['qtut-q', 'qp-titlerow']);

    const state = () => page.evaluate(() => ({
      open: document.body.classList.contains('show-qtut'),
      cur: document.getElementById('qt-cur').textContent,
      title: document.getElementById('qt-title').textContent,
      on: Array.from(document.querySelectorAll('#quill-tut .slide')).findIndex((s) => s.classList.contains('on')),
      dots: Array.from(document.querySelectorAll('#qt-dots .dot')).findIndex((s) => s.classList.contains('on')),
      back: document.getElementById('qt-prev').disabled,
      next: document.getElementById('qt-next').textContent,
      focus: document.activeElement && document.activeElement.className,
    }));
    await page.click('#qtut-q');
    assert.ok(!(await page.$eval('#dd-quill', (e) => e.classList.contains('show'))), 'the chip under it stays closed');
    assert.deepEqual(await state(), { open: true, cur: '1', title: 'Point QUILL at your executable', on: 0, dots: 0, back: true, next: 'Next', focus: 'tut' });
    const titles = ['Press Select Recommended', 'If a QUILL from elsewhere asks', 'The answer sheet', 'Check the count, then apply'];
    for (let i = 0; i < 4; i++) {
      await page.click('#qt-next');
      const s = await state();
      assert.deepEqual([s.cur, s.title, s.on, s.dots, s.back], [String(i + 2), titles[i], i + 1, i + 1, false]);
    }
    assert.equal((await state()).next, 'Done');
    await page.keyboard.press('ArrowRight');
    assert.equal((await state()).cur, '5', 'no wrap past the last page');
    assert.equal((await state()).open, true, 'and no closing');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await state()).cur, '3');
    await page.keyboard.press('Escape');
    assert.equal((await state()).open, false);

    await page.click('#quill-panel .qtut-q');
    assert.deepEqual([(await state()).open, (await state()).cur], [true, '1'], 'reopens at the first page');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await state()).cur, '1', 'no wrap before the first page');
    for (let i = 0; i < 4; i++) await page.click('#qt-next');
    await page.click('#qt-next');
    assert.equal((await state()).open, false, 'Done closes');
    await page.click('#qtut-q');
    await page.click('#qt-close');
    assert.equal((await state()).open, false);
    await page.click('#qtut-q');
    await page.mouse.click(6, 400);
    assert.equal((await state()).open, false, 'the backdrop closes');

    // The six pictures are the page's own files at their own sizes.
    const shots = await page.$$eval('#quill-tut img', (els) => els.map((e) => [e.getAttribute('src'), e.naturalWidth, e.naturalHeight]));
    assert.deepEqual(shots.map((s) => s[0]).sort(), [
      'quill_tutorial/counter.png', 'quill_tutorial/quick_actions.png', 'quill_tutorial/quick_actions_recommended.png',
      'quill_tutorial/session_file.png', 'quill_tutorial/session_menu.png', 'quill_tutorial/source_target.png',
    ]);

    // From compaction level 2 the title bar's "?" gives way; the panel's stays.
    await page.evaluate(() => document.body.classList.add('tb-c2'));
    assert.deepEqual(await shown(), ['qp-titlerow']);
    await fullBar();

    // Another patcher build: no "?" anywhere.
    await page.evaluate(() => {
      qx.state.CATALOG.quill.push({ date: 'OTHER', name: 'another patcher', channel: 'quill-other', status: 'available' });
      qx.ui.selectBuild('quill', 'quill-other');
    });
    await rig.idle();
    assert.ok(!(await rig.bodyClasses()).includes('is-velkor28'));
    assert.deepEqual(await shown(), []);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('commit messages, versions and failure texts holding markup land as text, in the panels and in Realm', async () => {
  const w = world({ settings: { skin: 'realm' } });
  w.quill.latest.message = TAG;
  w.lang.translation.latest = TAG;
  w.lang.translation.commit = `<b>${TAG}</b>`;
  const rig = await openPage(browser, { mode: 'app', world: w });
  try {
    const { page } = rig;
    await enterCard(rig, 'g1');
    await chooseRow(rig, 'quill', 'quill');
    await waitText(rig, '#r-state', 'Not installed');
    assert.ok((await text(rig, '#r-lineage')).includes(SHA.slice(0, 7)));
    await page.evaluate(() => document.body.classList.remove('realm'));
    await chooseRow(rig, 'quill', 'quill');
    await waitText(rig, '#qp-meta', 'choose a folder to install into');
    assert.equal(await text(rig, '#qp-card .qp-msg'), TAG);

    await chooseRow(rig, 'lang', 'lang');
    await waitText(rig, '#lp-meta', 'a newer translation is available');
    assert.equal(await page.$$eval('#lp-card .qp-sha', (els) => els[1].textContent), `<b>${TAG}</b>`);
    await page.evaluate(() => document.body.classList.add('realm'));
    await chooseRow(rig, 'lang', 'lang');
    await waitText(rig, '#r-state', 'Update ready');
    assert.ok((await text(rig, '#r-lineage')).includes(`<b>${TAG}</b>`));
    await rig.emit('qx://lang', { kind: 'error', message: TAG });
    assert.equal(await text(rig, '#r-main .r-note'), TAG);
    await page.evaluate(() => document.body.classList.remove('realm'));
    await rig.emit('qx://lang', { kind: 'error', message: TAG });
    assert.equal(await text(rig, '#lp-meta'), TAG);

    assert.equal(await page.$$eval('#lang-panel img, #quill-panel img, #realm img, #lang-panel b b', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('the patcher status asked at start-up, before the active gate is known, is kept', async () => {
  const w = world({ settings: { skin: 'cosmic', install_dirs: { velkor28: '/opt/quill' } } });
  w.quill.installed = { sha: SHA };
  w.holds = ['quill_status'];
  const rig = await openPage(browser, { mode: 'app', world: w });
  try {
    // The answer comes after the registry named the active gate.
    assert.equal(await rig.fake('held', 'quill_status'), 1);
    await rig.fake('unhold', 'quill_status');
    await rig.fake('release', 'quill_status');
    await rig.idle();
    // Still in the hall: the QUILL row already knows the installed commit.
    assert.ok((await rig.bodyClasses()).includes('view-gates'));
    assert.deepEqual(await rig.page.evaluate(() => [qx.state.CATALOG.quill[0].mark, qx.state.CATALOG.quill[0].meta]), ['installed', `installed ${SHA.slice(0, 7)}`]);
  } finally {
    await rig.close();
  }
});

test('a running translation install takes PAUSE, RESUME and CANCEL as the client does, sent for its own era', async () => {
  // A gate with the client and no translation: installing Pre-Renewal asks nothing.
  const bare = Object.assign({}, world().gates[0], { lang: {} });
  const rig = await openPage(browser, { mode: 'app', world: world({ gates: [bare] }) });
  try {
    const { page } = rig;
    const beat = (done) => rig.emit('qx://lang', { kind: 'phase', phase: 'downloading', done, total: 4 * 1048576 });
    await enterCard(rig, 'g1');
    await chooseRow(rig, 'lang', 'lang-prere');
    await waitText(rig, '#lp-meta', 'add the English translation to your client');
    await press(rig, '#lp-actions', 'INSTALL');
    assert.deepEqual((await rig.calls('lang_install')).map((c) => c.args), [{ variant: 'translation-prere', takeUpdates: false }]);
    // Until the job counts its first bytes it is not yet moving data.
    await rig.emit('qx://lang', { kind: 'phase', phase: 'downloading' });
    assert.deepEqual(await labels(rig, '#lp-actions'), ['OPEN FOLDER']);
    await beat(1048576);
    assert.deepEqual(await labels(rig, '#lp-actions'), ['PAUSE', 'OPEN FOLDER']);

    await press(rig, '#lp-actions', 'PAUSE');
    assert.equal(await text(rig, '#lp-meta'), 'paused · 1.0 MB / 4.0 MB · resume anytime');
    assert.deepEqual(await labels(rig, '#lp-actions'), ['RESUME', 'CANCEL']);
    // Beats go on while paused; they do not undo the pause.
    await beat(1048576);
    assert.deepEqual(await labels(rig, '#lp-actions'), ['RESUME', 'CANCEL']);
    await press(rig, '#lp-actions', 'RESUME');
    assert.equal(await text(rig, '#lp-meta'), 'downloading the signed overlay');
    assert.deepEqual(await labels(rig, '#lp-actions'), ['PAUSE', 'OPEN FOLDER']);
    await beat(2 * 1048576);
    await press(rig, '#lp-actions', 'PAUSE');
    assert.deepEqual((await rig.calls('set_paused')).map((c) => c.args), [
      { product: 'translation-prere', paused: true },
      { product: 'translation-prere', paused: false },
      { product: 'translation-prere', paused: true },
    ]);

    await press(rig, '#lp-actions', 'CANCEL');
    assert.deepEqual((await rig.calls('cancel_job')).map((c) => c.args), [{ product: 'translation-prere' }]);
    // A cancel reads as a cancel, as for the client: no error, the status's own offer.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#lp-actions button'))
      .some((b) => b.textContent === 'INSTALL' || b.textContent === 'UPDATE TRANSLATION'), null, { timeout: 20000 });
    assert.doesNotMatch(await text(rig, '#lp-meta'), /went wrong|failed|cancelled/);
    const again = (await labels(rig, '#lp-actions')).find((l) => l === 'INSTALL' || l === 'UPDATE TRANSLATION');
    assert.ok(again, `the status's offer after a cancel: ${await labels(rig, '#lp-actions')}`);
    const lines = await rig.consoleLines();
    assert.ok(lines.some((l) => l.endsWith('cancelled · translation-prere')));
    assert.ok(lines.some((l) => l.endsWith('lang: cancelled - partial download saved, resumes where it left off')));
    assert.ok(!lines.some((l) => l.includes('lang update failed')));

    // The next install starts unpaused and shows no control before its first beat.
    await press(rig, '#lp-actions', again);
    assert.equal((await rig.calls('lang_install')).length, 2);
    assert.deepEqual(await labels(rig, '#lp-actions'), ['OPEN FOLDER']);
    await beat(1048576);
    assert.deepEqual(await labels(rig, '#lp-actions'), ['PAUSE', 'OPEN FOLDER']);

    // The Realm skin draws the same controls from the same record.
    await page.evaluate(() => document.body.classList.add('realm'));
    await chooseRow(rig, 'lang', 'lang-prere');
    await beat(1048576);
    await waitText(rig, '#r-state', 'Updating');
    const side = () => rig.page.$$eval('#r-side button', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await side(), ['Pause', 'Open folder']);
    await page.click('#r-side button:text-is("Pause")');
    await rig.idle();
    assert.equal(await text(rig, '#r-state'), 'Paused');
    assert.deepEqual(await side(), ['Resume', 'Cancel']);
    await page.click('#r-side button:text-is("Cancel")');
    await rig.idle();
    assert.deepEqual((await rig.calls('cancel_job')).map((c) => c.args).at(-1), { product: 'translation-prere' });
    // Realm too reads a cancel as the status's own offer, never an error.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#r-side button'))
      .some((b) => /^(Install|Update)/.test(b.textContent)), null, { timeout: 20000 });
    assert.doesNotMatch(await text(rig, '#r-main'), /went wrong|failed/);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});
