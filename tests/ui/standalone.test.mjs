// The page opened without the shell's script interface: the standalone
// demonstration with its canned figures, demo strip and seeded console.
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

const visible = (page, sel) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return getComputedStyle(el).display !== 'none' && getComputedStyle(el).visibility !== 'hidden' && r.width > 0 && r.height > 0;
  }, sel);

test('standalone frame: demo strip, title, footer version, backquote toggles the strip', async () => {
  const rig = await openPage(browser, { mode: 'standalone', storage: { 'qx.skin': 'cosmic', 'qx.seenIntro': '1.0.12-five-steps' } });
  try {
    const { page } = rig;
    assert.equal(await page.title(), 'QUILLARC · mock');
    // The skin script runs before any markup exists; the bridge runs last.
    const order = await page.evaluate(() => ({
      first: document.body.firstElementChild.tagName,
      lastScript: Array.from(document.body.querySelectorAll('script')).pop().getAttribute('src'),
      lang: document.documentElement.lang,
      charset: document.characterSet,
    }));
    assert.deepEqual(order, { first: 'SCRIPT', lastScript: 'bridge.js', lang: 'en', charset: 'UTF-8' });
    assert.equal(await visible(page, '#demo'), true, 'demo strip shown');
    assert.equal((await page.textContent('.credit .ver')).trim(), 'v1.0.11');

    await page.keyboard.press('Backquote');
    assert.ok((await rig.bodyClasses()).includes('hide-demo'));
    assert.equal(await visible(page, '#demo'), false, 'strip hidden');
    await page.keyboard.press('Backquote');
    assert.ok(!(await rig.bodyClasses()).includes('hide-demo'));
    assert.equal(await visible(page, '#demo'), true, 'strip back');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

// The demonstration console, recomputed from its seeded generator.
function seededConsole() {
  let s = 99;
  const draw = () => {
    s = (s * 16807) % 2147483647;
    return s / 2147483647;
  };
  const FILES = [
    'data/texture/유저인터페이스/collection/w_4001.bmp',
    'data/sprite/인간족/몸통/여/novice_f.spr',
    'data/luafiles514/lua files/skillinfoz/skillinfolist.lub',
    'System/OngoingQuestInfoList_True.lub',
    'data/model/prontera/pron_06.rsm2',
    'data/wav/effect/ef_teleportation.wav',
    'BGM/01.mp3',
    'data/palette/몸/novice_f_0.pal',
    'data/texture/effect/portal_c.tga',
  ];
  const MIRRORS = ['dl1 dallas', 'dl2 newyork', 'dl3 chicago', 'dl5 losangeles'];
  let t = 6 * 3600 + 31 * 60 + 40;
  const two = (n) => String(n).padStart(2, '0');
  const lines = [];
  for (let i = 0; i < 22; i++) {
    t += 1 + Math.floor(3 * draw());
    const file = FILES[Math.floor(9 * draw())];
    const mirror = MIRRORS[Math.floor(4 * draw())];
    const clock = `${two(Math.floor(t / 3600))}:${two(Math.floor(t / 60) % 60)}:${two(t % 60)}`;
    let tag, cls, rest, path = null;
    if (i === 7) {
      [tag, cls, rest] = ['retry', 'cl-warn', 'data.grf seg 14 · dl4 amsterdam timed out, re-queued on dl3'];
    } else if (i === 8) {
      [tag, cls, rest] = ['drop', 'cl-err', 'dl4 amsterdam marked offline (2 consecutive failures)'];
    } else if (draw() > 0.5) {
      [tag, cls, rest, path] = ['ok', 'cl-ok', `${file} sha256 ✓ (${mirror})`, file];
    } else {
      const seg = Math.floor(40 * draw() + 10);
      const rate = (40 + 30 * draw()).toFixed(1);
      [tag, cls, rest] = ['seg', 'cl-ok', `data.grf ${seg}/58 · ${rate} MB/s (${mirror})`];
    }
    lines.push({ clock, tag, cls, rest, path });
  }
  return lines;
}

test('standalone console holds the 22 seeded lines in order', async () => {
  const rig = await openPage(browser, { mode: 'standalone' });
  try {
    const got = await rig.page.evaluate(() =>
      Array.from(document.getElementById('console').children).map((el) => ({
        text: el.textContent.replace(/\s+/g, ' ').trim(),
        clock: el.querySelector('.cl-t') && el.querySelector('.cl-t').textContent.trim(),
        tagCls: ['cl-ok', 'cl-warn', 'cl-err'].filter((c) => el.querySelector('.' + c)),
        path: el.querySelector('.cl-path') && el.querySelector('.cl-path').textContent.trim(),
      }))
    );
    const want = seededConsole();
    assert.equal(got.length, 22, 'line count');
    want.forEach((w, i) => {
      const g = got[i];
      const text = `${w.clock} ${w.tag} ${w.rest}`.replace(/\s+/g, ' ');
      assert.equal(g.text, text, `line ${i}`);
      assert.equal(g.clock, w.clock, `line ${i} clock span`);
      assert.deepEqual(g.tagCls, [w.cls], `line ${i} tag class`);
      assert.equal(g.path, w.path, `line ${i} path span`);
    });
  } finally {
    await rig.close();
  }
});

// qx.skin as stored -> the skin classes the pre-paint script gives the body.
const SKINS = [
  [null, ['realm']],
  ['realm', ['realm']],
  ['cosmic', []],
  ['minimal-dark', ['minimal']],
  ['minimal-light', ['minimal', 'minimal-light']],
  ['minimal', ['minimal']],
  ['minimalist', ['minimal']],
  ['Minimal-light', ['realm']],
  ['COSMIC', ['realm']],
  ['', ['realm']],
  ['bogus', ['realm']],
  ['unreadable', ['realm']],
];

test('stored skin picks the body class before the first paint', async () => {
  for (const [stored, want] of SKINS) {
    const storage =
      stored === 'unreadable' ? 'unreadable' : stored === null ? {} : { 'qx.skin': stored, 'qx.seenIntro': '1.0.12-five-steps' };
    const rig = await openPage(browser, { mode: 'standalone', storage });
    try {
      // The class the pre-paint script wrote is also what the first frame
      // painted with: the main script may add mode classes, never skins.
      const skin = (await rig.bodyClasses()).filter((c) => ['realm', 'minimal', 'minimal-light'].includes(c));
      assert.deepEqual(skin, want, `qx.skin = ${JSON.stringify(stored)}`);
      assert.deepEqual(rig.pageErrors, [], `page errors with qx.skin = ${JSON.stringify(stored)}`);
    } finally {
      await rig.close();
    }
  }
});

test('standalone DONE runs the completion sequence and ends UP TO DATE at 2,300 ms', async () => {
  const rig = await openPage(browser, {
    mode: 'standalone',
    storage: { 'qx.skin': 'cosmic', 'qx.seenIntro': '1.0.12-five-steps' },
    clock: { time: '2026-12-16T09:30:00Z' },
  });
  try {
    const { page } = rig;
    await page.locator('#demo button', { hasText: 'DONE' }).click();
    assert.equal(await rig.global('qx.state.tabState.client'), 'complete');
    assert.equal((await page.textContent('#verb')).trim(), 'FINISHING');
    assert.equal(await rig.global('qx.state.completing'), true);
    await page.clock.runFor(1600);
    assert.ok(await page.evaluate(() => document.getElementById('portal').classList.contains('bright')), 'flash lights the portal');
    await page.clock.runFor(699);
    assert.equal(await rig.global('qx.state.tabState.client'), 'complete', 'still finishing at 2,299 ms');
    await page.clock.runFor(1);
    assert.equal(await rig.global('qx.state.tabState.client'), 'uptodate');
    assert.equal(await rig.global('qx.state.completing'), false);
    assert.equal((await page.textContent('#verb')).trim(), 'UP TO DATE');
  } finally {
    await rig.close();
  }
});
