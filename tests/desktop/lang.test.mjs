// The translation in the real window, the way a player takes it: a gate made
// from the gate hall, the client installed by the page's own button, then
// the LANG row chosen and its era installed by the panel's own button with
// its default options; the other era after that, through the page's
// question. Both eras are signed releases on one loopback mirror.
// Screenshots land in tests/desktop/out/ (not committed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
  startXvfb, startDriver, openSession, tempDir, until, cleanup, screenshot, clickButton,
} from './lib/rig.mjs';
import { publish, startNginx } from './lib/mirror.mjs';


function writeTree(root, files) {
  for (const [path, data] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), data);
  }
}

// One era: a pack `archive` of `files` on the channel of the same name,
// signed with the translation test key.
function publishEra(work, mirror, channel, version, files, archive) {
  const root = join(work, `src-${channel}`);
  writeTree(join(root, 'pack'), files);
  const pack = { name: archive, role: 'pack', version, src: 'pack', method: 93 };
  const product = { product: channel, schema: 3, version, title: 'English', channel, key: 'translation', segment_size: 65536,
    artifacts: [pack] };
  writeFileSync(join(root, 'recipe.json'), JSON.stringify({ products: [product] }, null, 2));
  publish(['recipe', join(root, 'recipe.json'), '--out', mirror]);
}

function publicKeys() {
  const lines = publish(['keys']).split('\n');
  const key = (name) => lines.find((l) => l.startsWith(name + ' ')).slice(name.length + 1).trim();
  return ['--main-key', key('main'), '--translation-key', key('translation')];
}

// Everything the Realm view and the LANG panel say, as the player reads it
// (only what is on screen), and the confirmation when one is open.
function panel() {
  const shown = (e) => !!e && e.getClientRects().length > 0;
  const text = (id) => { const e = document.getElementById(id); return shown(e) ? e.textContent.replace(/\s+/g, ' ').trim() : null; };
  const modal = document.querySelector('.era-bg.show .era-modal');
  return {
    title: text('r-title'),
    state: text('r-state'),
    lineage: text('r-lineage'),
    note: text('r-main'),
    buttons: Array.from(document.querySelectorAll('#r-side button')).filter(shown).map((b) => b.textContent.trim()),
    langCard: document.getElementById('lp-card').textContent.replace(/\s+/g, ' ').trim(),
    langMeta: document.getElementById('lp-meta').textContent.trim(),
    langButtons: Array.from(document.querySelectorAll('#lp-actions button')).map((b) => b.textContent.trim()),
    modal: modal ? { title: modal.querySelector('h3').textContent, body: modal.textContent.replace(/\s+/g, ' ').trim(),
      buttons: Array.from(modal.querySelectorAll('button')).map((b) => b.textContent.trim()) } : null,
    era: qx.state.selected.lang,
    activeTab: qx.state.activeTab,
  };
}

// How many translation jobs the page's console reports as ended, either way.
const langEnds = (s) => s.run(() => Array.from(document.querySelectorAll('#console > div'))
  .filter((d) => /  lang: updated to |  lang update failed: /.test(d.textContent)).length);

// Opens the LANG dropdown by its chip and chooses the era's row.
async function chooseEra(s, channel) {
  await s.run((ch) => {
    document.getElementById('sel-lang').click();
    const row = document.querySelector(`#dd-lang .stop[data-ch="${ch}"]`);
    if (!row) return false;
    row.click();
    return true;
  }, channel);
  await until(() => s.run((ch) => qx.state.activeTab === ch && document.body.classList.contains('view-lang'), channel), 10000,
    `the ${channel} row to be chosen`);
}

const CLIENT = {
  'Ragexe.exe': randomBytes(300 * 1024 + 9),
  'data/msgstringtable.txt': 'the client\'s own strings\n',
  'readme.txt': 'the client\n',
};
const RENEWAL = {
  'data/msgstringtable.txt': 'renewal strings\n',
  'data/renewal_only.txt': 'only in renewal\n',
  'System/iteminfo_en.lub': randomBytes(90 * 1024),
};
const PRE_RENEWAL = {
  'data/msgstringtable.txt': 'pre-renewal strings\n',
  'data/prere_only.txt': 'only in pre-renewal\n',
  'System/iteminfo_en.lub': randomBytes(70 * 1024),
};

function holds(gate, files) {
  return Object.entries(files).filter(([path, data]) => {
    try { return !readFileSync(join(gate, path)).equals(Buffer.from(data)); } catch { return true; }
  }).map(([path]) => path);
}

test('the translation in the window: a first install reads installed in the panel, the other era asks first and then reads installed', async (t) => {
  const work = tempDir('qx-lang-');
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-desktop-');
  let nginx, driver, s;
  try {
    const mirror = join(work, 'mirror');
    writeTree(join(work, 'client-src'), CLIENT);
    publish(['v1', '--src', join(work, 'client-src'), '--out', mirror, '--product', 'client', '--version', '4', '--title', 'Demo client',
      '--segment-size', '65536']);
    // Renewal ships the usual data archive; Pre-Renewal a pack of another
    // name, read installed by the release the gate recorded.
    publishEra(work, mirror, 'translation', '2025.07.30', RENEWAL, 'data.zip');
    publishEra(work, mirror, 'translation-prere', '2025.06.11', PRE_RENEWAL, 'english-prere.zip');
    nginx = await startNginx(mirror, join(work, 'nginx'));
    const gate = join(work, 'gate');
    mkdirSync(gate);
    driver = await startDriver({ ...process.env, DISPLAY: x.display, XDG_CONFIG_HOME: home, QUILLARC_MIRRORS: nginx.base,
      NO_AT_BRIDGE: '1', QX_TEST_FOLDER_ANSWER: gate });
    s = await openSession(driver, publicKeys());
    const look = () => s.run(panel);
    const reads = async (want, ms, what) => {
      let last;
      await until(async () => { last = await look(); return want(last); }, ms, what)
        .catch((e) => { throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`); });
      return last;
    };

    // A gate from the hall, and the client by the page's own button.
    await until(() => s.run(() => !!document.querySelector('#gates .gl-new')), 20000, 'the gate hall');
    await s.run(() => {
      const skip = document.querySelector('.intro-skip');
      if (skip) skip.click();
      document.querySelector('#gates .gl-new').click();
      return true;
    });
    await until(() => s.run(() => !!document.querySelector('#gates .gcard[data-id] .gc-title')), 20000, 'the new gate\'s card');
    await s.run(() => { document.querySelector('#gates .gcard[data-id] .gc-title').click(); return true; });
    const ready = await reads((v) => v.state === 'Ready to install', 30000, 'the client\'s install screen');
    await clickButton(s, '#r-side button', ready.buttons[0]);
    await until(async () => {
      const v = await look();
      const go = await s.run(() => { const b = document.getElementById('rt-go'); if (b && b.getClientRects().length) { b.click(); return true; } return false; });
      return !go && (v.state === 'Downloading' || v.state === 'Up to date');
    }, 30000, 'the client\'s download to start');
    await reads((v) => v.state === 'Up to date', 120000, 'the client up to date');
    assert.deepEqual(holds(gate, CLIENT), [], 'the client byte for byte');

    // The LANG row of the first era: nothing installed yet, its release offered.
    await chooseEra(s, 'lang');
    const offered = await reads((v) => v.state === 'Not installed' && v.buttons.includes('Install translation'),
      30000, 'the Renewal install offered');
    t.diagnostic(`before: ${JSON.stringify(offered)}`);
    assert.equal(offered.title, 'English · Renewal');
    assert.match(offered.lineage, /2025\.07\.30/);
    await screenshot(s, x.display, 'lang-renewal-offered.png');

    // The panel's own button, its default options; the panel once the job
    // has ended and the page has asked for the status again.
    const ends = await langEnds(s);
    await clickButton(s, '#r-side button', 'Install translation');
    await until(async () => (await langEnds(s)) > ends, 120000, 'the console to report the install\'s end');
    const installed = await reads((v) => v.state !== 'Updating' && v.state !== 'Checking', 30000, 'the status after the install');
    t.diagnostic(`after: ${JSON.stringify(installed)}`);
    await screenshot(s, x.display, 'lang-renewal-installed.png');
    assert.equal(installed.modal, null, 'no question at a first install');
    assert.equal(installed.state, 'Up to date', JSON.stringify(installed));
    assert.equal(installed.title, 'English · Renewal');
    assert.match(installed.lineage, /2025\.07\.30/, 'the installed version in the lineage');
    assert.doesNotMatch(installed.lineage, /not installed/i);
    assert.equal(installed.note, 'Your translation is current.');
    assert.deepEqual(installed.buttons, ['Open folder', 'Check again'], 'no second install');
    assert.match(installed.langCard, /INSTALLED · LATEST.*2025\.07\.30/);
    assert.deepEqual(installed.langButtons, ['OPEN FOLDER', 'CHECK AGAIN']);
    assert.deepEqual(holds(gate, RENEWAL), [], 'the Renewal files in place');
    // The client's own strings table was the client's, not the player's: no
    // kept-files card.
    assert.equal(await s.run(() => { const c = document.querySelector('.cf-pop.show'); return !!c; }), false);
    assert.equal(await s.run(() => window.__QX_SHELL__.invoke('lang_installed_local', { variant: 'translation' })), true);

    // A look again (the page's own check) still reads installed.
    await clickButton(s, '#r-side button', 'Check again');
    await reads((v) => v.state === 'Up to date', 30000, 'installed after a check');

    // The other era: offered, and its install asks before it replaces Renewal.
    await chooseEra(s, 'lang-prere');
    const other = await reads((v) => v.state === 'Not installed' && v.buttons.includes('Install translation'),
      30000, 'the Pre-Renewal install offered');
    assert.equal(other.title, 'English · Pre-Renewal');
    await clickButton(s, '#r-side button', 'Install translation');
    const asked = await reads((v) => !!v.modal, 20000, 'the question before the switch');
    t.diagnostic(`question: ${JSON.stringify(asked.modal)}`);
    // On top where the player looks: its title is what the window shows there.
    assert.equal(await s.run(() => {
      const m = document.querySelector('.era-bg.show .era-modal');
      const r = m.getBoundingClientRect();
      const top = document.elementFromPoint(r.x + r.width / 2, r.y + 30);
      return !!top && m.contains(top);
    }), true, 'the question is on top');
    assert.equal(asked.modal.title, 'SWITCH TO PRE-RENEWAL');
    assert.match(asked.modal.body, /You have Renewal English installed\. Only one English translation can be active at a time, so installing Pre-Renewal replaces it\./);
    assert.deepEqual(asked.modal.buttons, ['CANCEL', 'REPLACE']);
    assert.equal(asked.state, 'Not installed', 'nothing starts before the answer');
    // For the picture only: the backdrop's blur reaches the X server a moment
    // after the page has drawn it.
    await new Promise((r) => setTimeout(r, 1500));
    await screenshot(s, x.display, 'lang-switch-question.png');
    const switchEnds = await langEnds(s);
    await s.run(() => { document.querySelector('.era-bg.show .e-ok').click(); return true; });
    await until(async () => (await langEnds(s)) > switchEnds, 120000, 'the console to report the switch\'s end');
    const switched = await reads((v) => !v.modal && v.state !== 'Updating' && v.state !== 'Checking', 30000, 'the status after the switch');
    t.diagnostic(`switched: ${JSON.stringify(switched)}`);
    await screenshot(s, x.display, 'lang-prere-installed.png');
    assert.equal(switched.state, 'Up to date', JSON.stringify(switched));
    assert.match(switched.lineage, /2025\.06\.11/);
    assert.deepEqual(switched.buttons, ['Open folder', 'Check again']);
    assert.deepEqual(holds(gate, PRE_RENEWAL), [], 'the Pre-Renewal files in place');
    assert.deepEqual(holds(gate, { 'Ragexe.exe': CLIENT['Ragexe.exe'], 'readme.txt': CLIENT['readme.txt'] }), []);
    assert.equal(await s.run(() => window.__QX_SHELL__.invoke('lang_installed_local', { variant: 'translation' })), false);

    // Back on the Renewal row, that era now offers its install again.
    await chooseEra(s, 'lang');
    await reads((v) => v.state === 'Not installed', 30000, 'Renewal no longer installed');
  } finally {
    await s?.close();
    await driver?.stop();
    await nginx?.stop();
    await x.stop();
    cleanup(home);
    cleanup(work);
  }
});
