// What the window says of an installed client when the truth changes under
// it: a file damaged on disk, a manifest signed with another key, a mirror
// stopped during a job and started again. Each walk installs a small client
// once through the window and reads every skin from that one install: the
// stage, the rail, the CLIENT badge, the hall and the mirror rows must tell
// one story.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, symlinkSync, statSync, writeFileSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { startXvfb, startDriver, openSession, tempDir, until, cleanup, screenshot, clickButton, BUILD } from './lib/rig.mjs';
import { publish, testMainKey, startNginx } from './lib/mirror.mjs';

// Where each skin writes its state words and its buttons.
const SKINS = {
  realm: { words: '#r-state', buttons: '#r-side button', verify: 'Verify files' },
  cosmic: { words: '#verb', buttons: '#controls button', verify: 'VERIFY' },
  minimal: { words: '#m-head', buttons: '#m-actions button', verify: 'Verify files', recheck: 'Check again' },
  'minimal-light': { words: '#m-head', buttons: '#m-actions button', verify: 'Verify files', recheck: 'Check again' },
};
SKINS.realm.recheck = 'Check again';
SKINS.cosmic.recheck = 'CHECK AGAIN';
const ALL_SKINS = ['realm', 'cosmic', 'minimal', 'minimal-light'];

// The places beside the stage that give a verdict on the client: the rail,
// its signature tick, the CLIENT badge, the skin's words and every mirror
// row the skin draws (its host and what it says of it).
function verdict(sel) {
  const text = (q) => { const e = document.querySelector(q); return e && e.getClientRects().length ? e.textContent.trim() : null; };
  const shown = (q) => Array.from(document.querySelectorAll(q)).filter((e) => e.getClientRects().length > 0);
  const sig = document.getElementById('rail-sig');
  const body = document.body.classList;
  let mirrors = [];
  if (body.contains('realm')) {
    mirrors = shown('#realm .r-mcell').map((c) => [c.querySelector('.c').title, c.querySelector('.r').textContent.trim()]);
  } else if (body.contains('minimal')) {
    mirrors = shown('#m-legend .mm').map((m) => [m.querySelector('.mm-city').title, m.querySelector('.mm-rate').textContent.trim()]);
  } else {
    mirrors = shown('.constellation .node').map((n) => [n.querySelector('.tip b').textContent, n.querySelector('.rate').textContent.trim()]);
  }
  return {
    words: text(sel.words),
    rail: [text('#rail-file'), text('#rail-ver')].filter(Boolean).join(' · '),
    sig: !!sig && getComputedStyle(sig).visibility !== 'hidden' && sig.getClientRects().length > 0,
    badge: document.querySelector('#sel-client .sel-step').textContent.trim(),
    mirrors,
    count: text('#net-count') || text('#r-foot'),
    text: document.body.innerText,
  };
}

// Where quillarc writes its log: beside the executable, else in its settings
// folder. The walk reads only what was written after `marks`.
function logMarks(home) {
  return [join(BUILD, 'quillarc.log'), join(home, 'Quillarc', 'quillarc.log')]
    .map((file) => ({ file, from: existsSync(file) ? statSync(file).size : 0 }));
}

function logSince(marks) {
  return marks.map(({ file, from }) => {
    if (!existsSync(file)) return '';
    const all = readFileSync(file);
    // A log rotated meanwhile starts again from nothing.
    return (all.length >= from ? all.subarray(from) : all).toString('utf8');
  }).join('\n');
}

// Overwrites bytes in the middle of a file, its size unchanged.
function damage(file, at, length) {
  const fd = openSync(file, 'r+');
  try {
    writeSync(fd, randomBytes(length), 0, length, at);
  } finally {
    closeSync(fd);
  }
}

// A small client published as release 7 by the test key.
function makeClient(work, bigMiB) {
  const src = join(work, 'src');
  mkdirSync(join(src, 'data'), { recursive: true });
  writeFileSync(join(src, 'client.exe'), randomBytes(512 * 1024 + 3));
  writeFileSync(join(src, 'data', 'big.grf'), randomBytes(bigMiB * 1024 * 1024));
  const mirror = join(work, 'mirror');
  publish(['v1', '--src', src, '--out', mirror, '--product', 'client', '--version', '7', '--title', 'Demo client', '--segment-size', '262144']);
  return { src, mirror };
}

// The window on its own X server, with `mirrors` and a gate folder the
// folder dialog answers; `body` gets the session and the page's readers.
async function withWindow(work, mirrors, body) {
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-verdict-home-');
  const gate = join(work, 'gate');
  mkdirSync(gate);
  let driver, s;
  try {
    driver = await startDriver({ ...process.env, DISPLAY: x.display, XDG_CONFIG_HOME: home, QUILLARC_MIRRORS: mirrors.join(','),
      NO_AT_BRIDGE: '1', QX_TEST_FOLDER_ANSWER: gate });
    s = await openSession(driver, ['--main-key', testMainKey()]);
    await body({ s, x, home, gate });
  } finally {
    await s?.close();
    await driver?.stop();
    await x.stop();
    cleanup(home);
  }
}

// The page's readers and the player's moves, bound to one session.
function player(s, x) {
  const look = (skin) => s.run(verdict, SKINS[skin]);
  const stage = async (skin, want, ms, what) => {
    let last;
    await until(async () => { last = await look(skin); return want.test(last.words || ''); }, ms, what)
      .catch((e) => { throw new Error(`${e.message}; last seen ${JSON.stringify({ ...last, text: undefined })}`); });
    return last;
  };
  return {
    look,
    stage,
    // Minimal comes dark or light, picked by its theme chip.
    async skin(k) {
      await s.run((name) => {
        const chip = name.startsWith('minimal') ? `[data-mt="${name === 'minimal-light' ? 'light' : 'dark'}"]` : `[data-skin="${name}"]`;
        document.querySelector(chip).click();
        return true;
      }, k);
      await until(() => s.run((name) => {
        const c = document.body.classList;
        if (name === 'cosmic') return !c.contains('realm') && !c.contains('minimal');
        if (name.startsWith('minimal')) return c.contains('minimal') && c.contains('minimal-light') === (name === 'minimal-light');
        return c.contains(name);
      }, k), 20000, `the ${k} skin`);
    },
    // The player picks the selected client build again from its dropdown:
    // the page checks the mirrors again without leaving the gate.
    async repick() {
      await s.run(() => { document.getElementById('sel-client').click(); return true; });
      await until(() => s.run(() => !!document.querySelector('#dd-client.show .stop.selected[data-ch]')), 10000, 'the client dropdown');
      await s.run(() => { document.querySelector('#dd-client .stop.selected[data-ch]').click(); return true; });
      await until(() => s.run(() => !document.querySelector('#dd-client.show')), 10000, 'the client dropdown to close');
    },
    // A new gate through the hall's + and its folder dialog, entered.
    async newGate(k) {
      await until(() => s.run(() => !!document.querySelector('#gates .gl-new')), 30000, 'the gate hall');
      await s.run(() => { const skip = document.querySelector('.intro-skip'); if (skip) skip.click(); return true; });
      await this.skin(k);
      await s.run(() => { document.querySelector('#gates .gl-new').click(); return true; });
      await until(() => s.run(() => !!document.querySelector('#gates .gcard[data-id] .gc-title')), 20000, 'the new gate\'s card');
      await s.run(() => { document.querySelector('#gates .gcard[data-id] .gc-title').click(); return true; });
    },
    // Install from the skin's own button, answering the runtime question.
    async install(k, ms = 120000) {
      const ready = await stage(k, /ready to install/i, 30000, 'the install screen');
      await until(async () => (await look(k)).mirrors.length > 0, 20000, 'the mirror rows');
      const first = await s.run((q) => Array.from(document.querySelectorAll(q)).find((b) => b.getClientRects().length > 0).textContent.trim(), SKINS[k].buttons);
      await this.start(k, first, /ready to install/i);
      return ready;
    },
    // Clicks the skin's button `label`, answering the runtime question, until
    // the stage no longer reads `from`.
    async start(k, label, from) {
      await clickButton(s, SKINS[k].buttons, label);
      await until(async () => {
        if (await s.run(() => { const b = document.getElementById('rt-go'); if (b && b.getClientRects().length) { b.click(); return true; } return false; })) return false;
        return !from.test((await look(k)).words || '');
      }, 20000, `the job of "${label}" to start`);
    },
    // The hall through the GATE chip's dropdown, as a player opens it.
    async hall() {
      await s.run(() => { document.getElementById('gate-chip').click(); return true; });
      await until(() => s.run(() => !!document.querySelector('#gate-dd.show .stop[data-hall]')), 10000, 'the gate dropdown');
      await s.run(() => { document.querySelector('#gate-dd .stop[data-hall]').click(); return true; });
      await until(() => s.run(() => document.body.classList.contains('view-gates') && !!document.querySelector('#gates .gcard.active')), 20000, 'the hall');
      return s.run(() => ({ count: document.querySelector('#gates .gh-count').textContent.trim(),
        card: document.querySelector('#gates .gcard.active .gc-state').textContent.trim() }));
    },
    // Back from the hall to the active gate's stage through the dropdown.
    async back() {
      await s.run(() => { document.getElementById('gate-chip').click(); return true; });
      await until(() => s.run(() => !!document.querySelector('#gate-dd.show .stop[data-id]')), 10000, 'the gate dropdown');
      await s.run(() => {
        const id = document.querySelector('#gates .gcard.active').getAttribute('data-id');
        Array.from(document.querySelectorAll('#gate-dd .stop[data-id]')).find((e) => e.getAttribute('data-id') === id).click();
        return true;
      });
      await until(() => s.run(() => !document.body.classList.contains('view-gates')), 10000, 'the stage again');
    },
    async enterActive() {
      await s.run(() => { document.querySelector('#gates .gcard.active .gc-title').click(); return true; });
      await until(() => s.run(() => !document.body.classList.contains('view-gates')), 20000, 'the gate entered');
    },
    shot: (file) => screenshot(s, x.display, file),
  };
}

test('a damaged gate in the window: once checked, the stage, rail, CLIENT badge and hall all read needs repair in every skin', async () => {
  const work = tempDir('qx-verdict-');
  let nginx;
  try {
    const { mirror } = makeClient(work, 4);
    nginx = await startNginx(mirror, join(work, 'nginx'));
    await withWindow(work, [nginx.base], async ({ s, x, gate }) => {
      const p = player(s, x);
      await p.newGate('realm');
      await p.install('realm');
      const done = await p.stage('realm', /^Up to date$/, 120000, 'the installed client up to date');
      assert.match(done.rail, /verified/);

      damage(join(gate, 'data', 'big.grf'), 1024 * 1024, 64 * 1024);
      // The player asks the hall to check every gate, then opens the gate.
      await p.hall();
      await s.run(() => { document.getElementById('gh-check').click(); return true; });
      await until(() => s.run(() => document.body.classList.contains('view-gates') && !!document.querySelector('#gates .gcard.active')), 20000, 'the hall after its check');
      // The check finds the damage; the rail and badge beside the hall follow it.
      let hall, beside;
      await until(async () => {
        hall = await s.run(() => document.querySelector('#gates .gh-count').textContent.trim());
        beside = await p.look('realm');
        return /1 needs repair/.test(hall) && /need repair/.test(beside.rail);
      }, 60000, 'the hall and the rail to read needs repair after the hall\'s check')
        .catch((e) => { throw new Error(`${e.message}; hall ${hall}, rail ${beside && beside.rail}, badge ${beside && beside.badge}`); });
      assert.doesNotMatch(beside.rail, /verified|sha256 ✓/, 'the rail beside a hall that says a gate needs repair');
      assert.notEqual(beside.badge, '✓', 'the CLIENT badge beside a hall that says a gate needs repair');
      await p.enterActive();

      for (const k of ['realm', 'cosmic', 'minimal']) {
        await p.skin(k);
        const v = await p.stage(k, /repair/i, 120000, `${k}: the stage to read needs repair`);
        assert.doesNotMatch(v.rail, /verified|sha256 ✓/, `${k}: the rail beside "needs repair"`);
        assert.match(v.rail, /need repair/, `${k}: the rail's status`);
        assert.notEqual(v.badge, '✓', `${k}: the CLIENT badge beside "needs repair"`);
        await p.shot(`window-${k}-needs-repair.png`);
        const hall = await p.hall();
        assert.match(hall.count, /1 needs repair/, `${k}: the hall's count`);
        assert.match(hall.card, /need repair/i, `${k}: the gate's card`);
        const under = await p.look(k);
        assert.doesNotMatch(under.rail, /verified|sha256 ✓/, `${k}: the rail under the hall`);
        assert.notEqual(under.badge, '✓', `${k}: the badge over the hall`);
        await p.back();
      }
    });
  } finally {
    await nginx?.stop();
    cleanup(work);
  }
});

test('a manifest signed with another key in the window: the client reads installed at its release, the page says why, the log records the refusal', async () => {
  const work = tempDir('qx-verdict-');
  let nginx;
  try {
    const { src, mirror } = makeClient(work, 2);
    nginx = await startNginx(mirror, join(work, 'nginx'));
    await withWindow(work, [nginx.base], async ({ s, x, home }) => {
      const p = player(s, x);
      await p.newGate('cosmic');
      await p.install('cosmic');
      await p.stage('cosmic', /^UP TO DATE$/, 120000, 'the installed client up to date');

      // The mirror now serves a release signed with a key this build does not trust.
      const seed = join(work, 'other.seed');
      publish(['keygen', '--out', seed]);
      publish(['v1', '--src', src, '--out', mirror, '--product', 'client', '--version', '8', '--title', 'Demo client', '--key', `@${seed}`]);
      const marks = logMarks(home);
      await p.hall();
      await p.enterActive();

      for (const k of ['cosmic', 'realm', 'minimal']) {
        await p.skin(k);
        const v = await p.stage(k, /refused/i, 60000, `${k}: the stage to read the manifest refused`);
        assert.match(v.text, /not signed with this build's key/, `${k}: the page says why`);
        assert.match(v.text, /build 7\b/, `${k}: the installed release`);
        assert.doesNotMatch(v.text, /not installed|LATEST\s+available|Up to date/i, `${k}: the client still reads installed, claiming nothing newer or verified`);
        assert.doesNotMatch(v.rail, /verified|sha256 ✓|not installed/, `${k}: the rail`);
        assert.equal(v.sig, false, `${k}: no signature tick for a refused manifest`);
        assert.notEqual(v.badge, '✓', `${k}: the CLIENT badge`);
        if (k === 'realm') {
          const installed = await s.run(() => document.querySelector('#realm .r-lnode:not(.latest) .val').textContent);
          assert.equal(installed, '7', 'realm: the lineage names the release in the folder');
          const chip = await s.run(() => document.querySelector('#r-chips .r-chip.on').textContent);
          assert.equal(chip, 'Build 7', 'realm: the build chip names the release in the folder too');
        }
        await p.shot(`window-${k}-refused.png`);
      }
      const log = await until(() => { const l = logSince(marks); return /client: status refused: signature/.test(l) ? l : null; },
        20000, 'the refusal in quillarc.log');
      assert.match(log, /client: status refused: signature/);
    });
  } finally {
    await nginx?.stop();
    cleanup(work);
  }
});

test('a mirror stopped during a job reads off when the job ends, and online after the next job once it is back', async (t) => {
  const work = tempDir('qx-verdict-');
  let a, b;
  try {
    const { mirror } = makeClient(work, 8);
    // Slow enough per connection that the download is on screen while one stops.
    a = await startNginx(mirror, join(work, 'nginx-a'), { limitRate: '128k' });
    b = await startNginx(mirror, join(work, 'nginx-b'), { limitRate: '128k' });
    const hostB = new URL(b.base).host;
    const rowB = (v) => v.mirrors.find((m) => m[0] === hostB);
    await withWindow(work, [a.base, b.base], async ({ s, x }) => {
      const p = player(s, x);
      await p.newGate('realm');
      await p.install('realm');
      await p.stage('realm', /^Downloading$/, 60000, 'the download');
      await until(async () => (await p.look('realm')).mirrors.length === 2, 20000, 'two mirror rows');
      const started = Date.now();
      await b.stop();
      assert.match((await p.look('realm')).words || '', /^Downloading$/, 'the mirror stopped while the download still ran');
      await p.stage('realm', /^Up to date$/, 180000, 'the download to end on the other mirror');
      t.diagnostic(`the download ended ${((Date.now() - started) / 1000).toFixed(1)} s after the mirror stopped`);

      for (const k of ['realm', 'cosmic', 'minimal']) {
        await p.skin(k);
        let v;
        await until(async () => { v = await p.look(k); return rowB(v) && /^off(line)?$/i.test(rowB(v)[1]); }, 30000, `${k}: the stopped mirror's row to read off`)
          .catch((e) => { throw new Error(`${e.message}; rows ${JSON.stringify(v && v.mirrors)}, count ${v && v.count}`); });
        assert.doesNotMatch(v.count || '', /2 mirrors online|2 OF 2/, `${k}: the count beside a stopped mirror`);
        // Cosmic plays its finish for a moment after a job; the picture is of the settled screen.
        if (k === 'cosmic') await p.stage('cosmic', /^UP TO DATE$/, 20000, 'cosmic: the finish to settle');
        await p.shot(`window-${k}-mirror-off.png`);
      }

      b = await startNginx(mirror, join(work, 'nginx-b'), { port: b.port });
      await clickButton(s, SKINS.minimal.buttons, SKINS.minimal.verify);
      for (const k of ['minimal', 'realm', 'cosmic']) {
        await p.skin(k);
        let v;
        await until(async () => { v = await p.look(k); return rowB(v) && !/^off(line)?$/i.test(rowB(v)[1]) && /up to date/i.test(v.words || ''); },
          60000, `${k}: the restarted mirror's row to read online after the verify`)
          .catch((e) => { throw new Error(`${e.message}; rows ${JSON.stringify(v && v.mirrors)}, words ${v && v.words}`); });
        assert.doesNotMatch(v.count || '', /1 OF 2|1 mirror online/, `${k}: the count once both answer`);
      }
    });
  } finally {
    await a?.stop();
    await b?.stop();
    cleanup(work);
  }
});

// Words that belong to a job gone wrong or an unexplained fault, never to
// mirrors that do not answer.
const FAULT_WORDS = /DOWNLOAD FAILED|something went wrong/i;
const UNREACHED = /could(n't| not) (be )?reach|not reached|mirrors offline|unreachable/i;

test('a manifest refused by a re-check in the window: the stage turns from up to date to refused, the client stays at its release, the log records it', async () => {
  const work = tempDir('qx-verdict-');
  let nginx;
  try {
    // The mirror serves `served`, a link turned between the published tree
    // and one whose release 8 is signed with a key this build does not trust.
    const { src, mirror } = makeClient(work, 2);
    const seed = join(work, 'other.seed');
    publish(['keygen', '--out', seed]);
    const bad = join(work, 'bad');
    cpSync(mirror, bad, { recursive: true });
    publish(['v1', '--src', src, '--out', bad, '--product', 'client', '--version', '8', '--title', 'Demo client', '--key', `@${seed}`]);
    const served = join(work, 'served');
    const serve = (tree) => { const next = `${served}.next`; symlinkSync(tree, next); renameSync(next, served); };
    serve(mirror);
    const good = () => serve(mirror);
    const foreign = () => serve(bad);
    nginx = await startNginx(served, join(work, 'nginx'));
    await withWindow(work, [nginx.base], async ({ s, x, home }) => {
      const p = player(s, x);
      await p.newGate('realm');
      await p.install('realm');
      await p.stage('realm', /^Up to date$/, 120000, 'the installed client up to date');

      // In each skin: the mirror turns to a foreign key, the player picks the
      // build again, the refusal shows; the mirror mends, CHECK AGAIN clears it.
      for (const k of ALL_SKINS) {
        await p.skin(k);
        await p.stage(k, /^up to date$/i, 30000, `${k}: up to date before the mirror changes`);
        foreign();
        const marks = logMarks(home);
        await p.repick();
        const v = await p.stage(k, /refused/i, 30000, `${k}: the re-check to read the manifest refused`);
        assert.match(v.text, /not signed with this build's key/, `${k}: the page says why`);
        assert.match(v.text, /build 7\b/, `${k}: the installed release`);
        assert.doesNotMatch(v.text, /not installed|LATEST\s+available|Up to date/i, `${k}: nothing newer, nothing verified, still installed`);
        assert.doesNotMatch(v.rail, /verified|sha256 ✓|not installed/, `${k}: the rail`);
        assert.equal(v.sig, false, `${k}: no signature tick for a refused manifest`);
        assert.notEqual(v.badge, '✓', `${k}: the CLIENT badge`);
        await p.shot(`window-${k}-recheck-refused.png`);
        assert.match((await p.look(k)).words || '', /refused/i, `${k}: the refusal stays on screen`);
        await until(() => /client: status refused: signature/.test(logSince(marks)), 20000, `${k}: the refusal in quillarc.log`);

        good();
        await clickButton(s, SKINS[k].buttons, SKINS[k].recheck);
        await p.stage(k, /^up to date$/i, 30000, `${k}: CHECK AGAIN after the mirror mends`);
      }
    });
  } finally {
    await nginx?.stop();
    cleanup(work);
  }
});

test('the mirrors off in the window: an installed client reads mirrors not reached, never a failed download, in every skin', async () => {
  const work = tempDir('qx-verdict-');
  let nginx;
  try {
    const { mirror } = makeClient(work, 2);
    nginx = await startNginx(mirror, join(work, 'nginx'));
    await withWindow(work, [nginx.base], async ({ s, x }) => {
      const p = player(s, x);
      await p.newGate('minimal');
      await p.install('minimal');
      await p.stage('minimal', /^up to date$/i, 120000, 'the installed client up to date');
      await nginx.stop();

      // A verify started with the mirrors off ends on the same state.
      await clickButton(s, SKINS.minimal.buttons, SKINS.minimal.verify);
      const job = await p.stage('minimal', UNREACHED, 60000, 'a verify with the mirrors off');
      assert.doesNotMatch(job.text, FAULT_WORDS, 'a verify with the mirrors off');

      for (const k of ALL_SKINS) {
        await p.skin(k);
        await p.repick();
        const v = await p.stage(k, UNREACHED, 60000, `${k}: the re-check to read the mirrors not reached`);
        assert.doesNotMatch(v.text, FAULT_WORDS, `${k}: mirrors off are a state, not a fault`);
        assert.doesNotMatch(v.text, /not installed|Up to date/i, `${k}: the client stays installed, unverified`);
        assert.match(v.text, /build 7\b/, `${k}: the installed release`);
        await p.shot(`window-${k}-offline.png`);
      }

      // A job started with the mirrors off ends in the same words.
      await clickButton(s, SKINS['minimal-light'].buttons, SKINS['minimal-light'].recheck);
      const v = await p.stage('minimal-light', UNREACHED, 60000, 'CHECK AGAIN with the mirrors off');
      assert.doesNotMatch(v.text, FAULT_WORDS, 'CHECK AGAIN with the mirrors off');
    });
  } finally {
    await nginx?.stop();
    cleanup(work);
  }
});

test('an update that fails on a file missing from the mirror in the window: the job names the release kept and the file, not the mirrors', async () => {
  const work = tempDir('qx-verdict-');
  let nginx;
  try {
    const { src, mirror } = makeClient(work, 2);
    nginx = await startNginx(mirror, join(work, 'nginx'));
    await withWindow(work, [nginx.base], async ({ s, x }) => {
      const p = player(s, x);
      await p.newGate('realm');
      await p.install('realm');
      await p.stage('realm', /^Up to date$/, 120000, 'the installed client up to date');

      // Release 8 adds a file; the mirror loses it after publishing.
      writeFileSync(join(src, 'data', 'added.grf'), randomBytes(300 * 1024));
      publish(['v1', '--src', src, '--out', mirror, '--product', 'client', '--version', '8', '--title', 'Demo client', '--segment-size', '262144']);
      rmSync(join(mirror, 'client', 'payload', 'data', 'added.grf'));
      await p.repick();
      await p.stage('realm', /^Update available$/, 30000, 'the update screen');
      await p.start('realm', 'Update now', /^Update available$/);
      await p.stage('realm', /fail|could not/i, 60000, 'the update to fail');

      for (const k of ALL_SKINS) {
        await p.skin(k);
        const v = await p.stage(k, /fail|could not/i, 20000, `${k}: the failed update`);
        assert.match(v.text, /data\/added\.grf/, `${k}: the file that failed`);
        assert.match(v.text, /build 7, in this folder stays as it is/, `${k}: the release the folder still holds`);
        assert.doesNotMatch(v.text, /build 8, in this folder/i, `${k}: not the release that failed to install`);
        assert.doesNotMatch(v.rail, /\b8\b/, `${k}: the rail's build`);
        assert.doesNotMatch(v.text, UNREACHED, `${k}: the mirrors answered`);
        assert.doesNotMatch(v.count || '', UNREACHED, `${k}: the footer`);
        await p.shot(`window-${k}-file-missing.png`);
      }
    });
  } finally {
    await nginx?.stop();
    cleanup(work);
  }
});
