// Each skin in the real window against one local mirror and one gate: the
// install, a repair after damage on disk and the up-to-date screen, read from
// the page as the player sees it. Screenshots of each state land in
// tests/desktop/out/ (not committed); the reviewed copies are
// tests/ui/baseline/window-<skin>-<state>.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
  startXvfb, startDriver, openSession, tempDir, until, grabWindow, cleanup, drawn, screenshot, clickButton,
} from './lib/rig.mjs';
import { publish, testMainKey, startNginx } from './lib/mirror.mjs';
import { decodePng, differingPixels } from './lib/png.mjs';


// What each skin calls the states, where it writes them, and its buttons.
const SKINS = {
  realm: { name: 'Realm', words: '#r-state', buttons: '#r-side button', total: '#r-main .r-note',
    install: 'Ready to install', downloading: 'Downloading', paused: 'Paused', uptodate: 'Up to date', repaired: 'Repaired · up to date',
    pause: 'Pause', resume: 'Resume' },
  cosmic: { name: 'Cosmic', words: '#verb', buttons: '#controls button', total: '#rail-rate',
    install: 'READY TO INSTALL', downloading: 'DOWNLOADING', paused: 'PAUSED', uptodate: 'UP TO DATE', repaired: 'UP TO DATE',
    pause: 'PAUSE', resume: 'RESUME' },
  minimal: { name: 'Minimal', words: '#m-head', buttons: '#m-actions button', total: '#m-sub',
    install: 'Ready to install', downloading: 'Downloading', paused: 'Paused', uptodate: 'Up to date', repaired: 'Repaired · up to date',
    pause: 'Pause', resume: 'Resume' },
};

// The page as a player reads it: the skin's state words, its buttons, and
// every mirror shape each skin draws (only what is on screen).
function seen(sel) {
  const shown = (q) => Array.from(document.querySelectorAll(q)).filter((e) => e.getClientRects().length > 0);
  const text = (q) => { const e = document.querySelector(q); return e && e.getClientRects().length ? e.textContent.trim() : null; };
  return {
    words: text(sel.words),
    buttons: shown(sel.buttons).map((b) => b.textContent.trim()),
    count: text('#net-count'),
    nodes: shown('.constellation .node').map((n) => [n.querySelector('.city').textContent, n.querySelector('.rate').textContent]),
    streams: shown('.streams-svg .sp:not(.trunk)').length,
    cells: shown('#realm .r-mcell').map((c) => [c.querySelector('.c').textContent, c.querySelector('.r').textContent]),
    foot: text('#r-foot'),
    segs: shown('#m-track .mseg').length,
    legend: shown('#m-legend .mm').map((m) => m.querySelector('.mm-city').textContent),
    sub: text('#m-sub'),
    rate: qx.state.QX_RATE,
    // What the window says beyond the skin's own words.
    text: document.body.innerText,
    total: text(sel.total),
    chip: text('#sel-client .sel-date'),
    ver: text('.credit .ver'),
    railFile: text('#rail-file'),
    railSig: (() => { const e = document.getElementById('rail-sig'); return !!e && getComputedStyle(e).visibility !== 'hidden' && e.getClientRects().length > 0; })(),
    dialog: !!document.querySelector('#rt-go') && document.querySelector('#rt-go').getClientRects().length > 0,
  };
}

// One mirror, drawn once, in the skin's own shape; `host` names it.
function assertOneMirror(skin, v, host) {
  if (skin === 'cosmic') {
    assert.equal(v.count, '1 OF 1 ONLINE');
    assert.deepEqual(v.nodes.map((n) => n[0]), [host.toUpperCase()]);
    assert.equal(v.streams, 1);
  }
  if (skin === 'realm') {
    assert.deepEqual(v.cells.map((c) => c[0]), [host]);
    assert.match(v.foot, /· 1 mirror online$/);
  }
  if (skin === 'minimal') {
    assert.equal(v.segs, 1);
    assert.deepEqual(v.legend, [host]);
  }
  const text = JSON.stringify(v);
  assert.doesNotMatch(text, /Dallas|New York|Chicago|Amsterdam|Los Angeles|OF 5/i, 'no built-in city or count');
}

// The rate the skin writes for the mirror while it downloads, as a number.
function shownRate(skin, v) {
  if (skin === 'cosmic') return parseFloat(v.nodes[0][1]);
  if (skin === 'realm') return parseFloat(v.cells[0][1]);
  const m = /· ([\d.]+) MB\/s/.exec(v.sub || '');
  return m ? parseFloat(m[1]) : NaN;
}

// The Realm lens with and without its contents: how many pixels of its box
// its arc, rings and figures paint over the backdrop, and how many change
// between two shots of the backdrop alone. Read from whole-window
// screenshots: WebKitWebDriver's element screenshots come back empty for
// this page's elements, the lens included, while the window shows them.
async function lensPaint(s, display, id = 'r-lens') {
  const box = await s.run((el) => {
    const r = document.getElementById(el).getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
  }, id);
  const crop = async () => {
    await drawn(s);
    const whole = decodePng(grabWindow(display));
    return { width: box.w, height: box.h, rgb: (x, y) => whole.rgb(box.x + x, box.y + y) };
  };
  const painted = await crop();
  await s.run((el) => { document.getElementById(el).style.visibility = 'hidden'; return true; }, id);
  try {
    const bare = await crop();
    // The backdrop alone moves too (stars twinkle): what two bare shots differ by.
    return { painted: differingPixels(painted, bare), noise: differingPixels(bare, await crop()) };
  } finally {
    await s.run((el) => { document.getElementById(el).style.visibility = ''; return true; }, id);
  }
}

// The Realm lens and the hero's chips both paint over the backdrop.
// The X server may hand over a frame from before the hiding was drawn, so a
// shot that shows no difference is taken again, up to three times.
async function assertRealmPainted(t, s, display, state) {
  for (const id of ['r-lens', 'r-chips']) {
    let p;
    for (let shot = 0; shot < 3; shot++) {
      p = await lensPaint(s, display, id);
      t.diagnostic(`${id} pixels painted while ${state}: ${JSON.stringify(p)}`);
      if (p.painted > p.noise + 300) break;
    }
    assert.ok(p.painted > p.noise + 300, `${id} paints while ${state}: ${JSON.stringify(p)}`);
  }
}

// A rate that flows never reads 0, and the mirror's share never tops the total.
function assertRateTrue(skin, v) {
  assert.doesNotMatch(v.text, /(^|[^\d.<])0(\.0+)? ?MB\/s/, `${skin}: a flowing rate reads 0`);
  const total = /([\d.]+)\s*MB\/s/.exec(v.total || '');
  assert.ok(total && parseFloat(total[1]) > 0, `${skin}: the total rate shown: ${v.total}`);
  const share = shownRate(skin, v);
  if (!Number.isNaN(share)) assert.ok(share <= parseFloat(total[1]) + 1e-9, `${skin}: the mirror's ${share} tops the total ${total[1]}`);
}

// Overwrites `length` bytes in the middle of a file, its size unchanged.
function damage(file, length) {
  const fd = openSync(file, 'r+');
  try {
    writeSync(fd, randomBytes(length), 0, length, 5 * 1024 * 1024);
  } finally {
    closeSync(fd);
  }
}

// Cosmic's portal water eases a step toward its level with each frame it
// draws, so on a loaded machine, drawing few frames a second, it takes longer
// to settle: wait as long as it keeps moving, and say where it stood if it
// stops.
async function waterSettles(s, quietMs = 20000, ms = 180000) {
  const start = Date.now();
  let moved = start, last = null;
  for (;;) {
    const w = await s.run(() => ({ level: qx.state.water.level, target: qx.state.water.target, raf: qx.state.water.raf, frames: qx.state.canvasFrames }));
    if (Math.abs(w.level - w.target) < 0.01) return;
    if (!last || w.level !== last.level) moved = Date.now();
    last = w;
    const now = Date.now();
    if (now - moved > quietMs || now - start > ms) {
      throw new Error(`timed out waiting for the water to settle (${now - moved > quietMs ? `still for ${quietMs / 1000} s` : `${ms / 1000} s`}): ${JSON.stringify(w)}`);
    }
    await new Promise((r) => setTimeout(r, 150));
  }
}

async function walkSkin(t, skin) {
  const sel = SKINS[skin];
  const work = tempDir('qx-skin-');
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-desktop-');
  let nginx, driver, s;
  try {
    const src = join(work, 'src');
    mkdirSync(join(src, 'data'), { recursive: true });
    writeFileSync(join(src, 'client.exe'), randomBytes(1024 * 1024 + 3));
    writeFileSync(join(src, 'data', 'big.grf'), randomBytes(32 * 1024 * 1024));
    const mirror = join(work, 'mirror');
    publish(['v1', '--src', src, '--out', mirror, '--product', 'client', '--version', '7', '--title', 'Demo client', '--segment-size', '262144']);
    // Slow enough per connection that the download is on screen for seconds.
    nginx = await startNginx(mirror, join(work, 'nginx'), { limitRate: '96k' });
    const host = new URL(nginx.base).host;
    const gate = join(work, 'gate');
    mkdirSync(gate);
    driver = await startDriver({ ...process.env, DISPLAY: x.display, XDG_CONFIG_HOME: home, QUILLARC_MIRRORS: nginx.base,
      NO_AT_BRIDGE: '1', QX_TEST_FOLDER_ANSWER: gate });
    s = await openSession(driver, ['--main-key', testMainKey()]);
    const look = () => s.run(seen, sel);
    const wordsBe = async (want, ms, what) => {
      let last;
      await until(async () => { last = await look(); return last.words === want; }, ms, what)
        .catch((e) => { throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`); });
      return last;
    };

    await until(() => s.run(() => !!document.querySelector('#gates .gl-new')), 20000, 'the gate hall');
    // No canned text of the demonstration, no claim before anything was checked.
    const hall = await s.run(() => ({ foot: document.querySelector('#gates .gh-foot').textContent,
      ver: document.querySelector('.credit .ver').textContent, chip: document.querySelector('#sel-client .sel-date').textContent }));
    assert.doesNotMatch(hall.foot, /✓/, 'the empty hall claims no check');
    assert.doesNotMatch(hall.chip, /2025-07-16/, 'no built-in build date');
    assert.ok(hall.ver === '' || hall.ver === 'v1.0.12', `the footer's version: ${hall.ver}`);
    await s.run((k) => {
      const skip = document.querySelector('.intro-skip');
      if (skip) skip.click();
      document.querySelector(`[data-skin="${k}"]`).click();
      document.querySelector('#gates .gl-new').click();
      return true;
    }, skin);
    await until(() => s.run(() => !!document.querySelector('#gates .gcard[data-id] .gc-title')), 20000, 'the new gate\'s card');
    await s.run(() => { document.querySelector('#gates .gcard[data-id] .gc-title').click(); return true; });

    // Install: the screen offers it, with the one mirror.
    const install = await wordsBe(sel.install, 20000, 'the install screen');
    await until(async () => { const v = await look(); return v.nodes.length + v.cells.length + v.segs > 0; }, 20000, 'the mirror row');
    const ready = await look();
    assertOneMirror(skin, ready, host);
    // The mirror publishes no catalog: its release (7) names the build.
    assert.equal(ready.chip, '7', 'the CLIENT chip names the mirror\'s release');
    assert.doesNotMatch(ready.text, /2025-07-16|v1\.0\.11|VERIFIED CATALOG/, 'no canned date, version or claim');
    // Cosmic's portal water drains from the check's calm full level.
    if (skin === 'cosmic') await waterSettles(s);
    await screenshot(s, x.display, `window-${skin}-install.png`);
    await clickButton(s, sel.buttons, install.buttons[0]);
    await until(async () => {
      const v = await look();
      if (v.dialog) await s.run(() => { document.getElementById('rt-go').click(); return true; });
      return v.words === sel.downloading;
    }, 20000, 'the download to start');

    // Downloading: a rate above zero, in the skin's own words and the sparkline's.
    let dl;
    await until(async () => {
      dl = await look();
      return dl.words === sel.downloading && dl.rate > 0 && shownRate(skin, dl) > 0;
    }, 60000, 'a non-zero rate while downloading').catch((e) => { throw new Error(`${e.message}; last seen ${JSON.stringify(dl)}`); });
    assertOneMirror(skin, dl, host);
    t.diagnostic(`${sel.name} downloading at ${dl.rate.toFixed(2)} MB/s, shown ${shownRate(skin, dl)}`);
    assertRateTrue(skin, dl);

    // Paused first, while most of the download is still ahead: the screen holds
    // its figures, and Realm still paints its lens and chips. The Pause button
    // is the same element across the download's repaints, so a press that
    // lands between two ticks is never lost.
    await s.run((q, want) => {
      window.__qxPause = Array.from(document.querySelectorAll(q)).find((e) => e.getClientRects().length > 0 && e.textContent.trim() === want) || null;
      window.__qxSeen = document.body.innerText;
      window.__qxRepaints = 0;
      return true;
    }, sel.buttons, sel.pause);
    await until(() => s.run(() => {
      const now = document.body.innerText;
      if (now !== window.__qxSeen) { window.__qxSeen = now; window.__qxRepaints++; }
      return window.__qxRepaints >= 2;
    }), 20000, 'two repaints of the download');
    assert.ok(await s.run(() => !!window.__qxPause && window.__qxPause.isConnected), 'the Pause button stays the same element while the download ticks');
    await s.run(() => { window.__qxPause.click(); return true; });
    const paused = await wordsBe(sel.paused, 20000, 'the paused screen');
    assert.match(paused.text, /\d+(\.\d)?\s*(KB|MB)/, 'the paused screen keeps its byte counts');
    if (skin === 'realm') await assertRealmPainted(t, s, x.display, 'paused');
    await screenshot(s, x.display, `window-${skin}-paused.png`);
    await clickButton(s, sel.buttons, sel.resume);
    await wordsBe(sel.downloading, 20000, 'the download to resume');
    await until(async () => { const v = await look(); return v.words === sel.downloading && v.rate > 0; }, 20000, 'a rate after the resume');
    assert.doesNotMatch((await look()).text, /\bpaused\b/i, 'the resumed download no longer reads paused');
    if (skin === 'realm') await assertRealmPainted(t, s, x.display, 'downloading');
    await screenshot(s, x.display, `window-${skin}-downloading.png`);

    // Up to date once the download is in.
    await wordsBe(sel.uptodate, 120000, 'the up-to-date screen');
    const done = await look();
    assertOneMirror(skin, done, host);
    // Verified, and said so once the signed manifest's check passed.
    assert.match(done.railFile, /status\s+verified/, 'the rail keeps its status after the install');
    assert.ok(done.railSig, 'the rail\'s signature tick after a verified install');
    if (skin === 'realm') {
      const lens = await lensPaint(s, x.display);
      assert.ok(lens.painted > lens.noise + 300, `the lens paints its figure when up to date: ${JSON.stringify(lens)}`);
    }
    await screenshot(s, x.display, `window-${skin}-uptodate.png`);
    for (const f of ['client.exe', 'data/big.grf']) {
      assert.ok(readFileSync(join(gate, f)).equals(readFileSync(join(src, f))), `${f} byte for byte after the install`);
    }

    // Repair: damage on disk, then the skin's verify puts the file back.
    damage(join(gate, 'data', 'big.grf'), 64 * 1024);
    await clickButton(s, sel.buttons, skin === 'cosmic' ? 'VERIFY' : 'Verify files');
    // Cosmic keeps its "UP TO DATE" and names the repair on the line below it.
    if (skin === 'cosmic') {
      await until(() => s.run(() => /^repaired · /.test(document.getElementById('eta').textContent)), 120000, 'Cosmic to name the repair');
    }
    const repaired = await wordsBe(sel.repaired, 120000, 'the repaired screen');
    assertOneMirror(skin, repaired, host);
    await screenshot(s, x.display, `window-${skin}-repaired.png`);
    assert.ok(readFileSync(join(gate, 'data', 'big.grf')).equals(readFileSync(join(src, 'data', 'big.grf'))),
      'the damaged file byte for byte after the repair');
  } finally {
    await s?.close();
    await driver?.stop();
    await nginx?.stop();
    await x.stop();
    cleanup(home);
    cleanup(work);
  }
}

for (const skin of Object.keys(SKINS)) {
  test(`the ${SKINS[skin].name} skin in the window: install, repair after damage and up to date against one mirror`, async (t) => {
    await walkSkin(t, skin);
  });
}
