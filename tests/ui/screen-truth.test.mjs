// What the page states is true in every skin: rates that flow never read 0,
// builds carry the signed catalog's date, the hall says repair where the
// listing says so, and nothing reads "verified", "signed", "available" or ✓
// without a check that passed for the gate and product shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, UI_DIR, ORIGIN, PAGE_URL } from './lib/rig.mjs';
import { gateWorld, enterCard, tick } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SKINS = ['realm', 'cosmic', 'minimal-dark', 'minimal-light'];
const MB = 1048576;

// Only what is on screen: hidden skins and views are left out.
const shown = (rig) => rig.page.evaluate(() => document.body.innerText);

async function gate(skin, extra = {}) {
  return openPage(browser, { mode: 'app', world: gateWorld(Object.assign({ settings: { skin } }, extra)) });
}

// The total rate as the skin writes it, and the rate of each mirror it draws.
function readRates() {
  const vis = (q) => Array.from(document.querySelectorAll(q)).filter((e) => e.getClientRects().length > 0);
  const num = (t) => {
    const m = /(<?)(\d+(?:\.\d+)?)\s*MB\/s/.exec(t || '');
    return m ? { less: m[1] === '<', n: Number(m[2]), text: m[0] } : null;
  };
  const body = document.body.classList;
  let total, parts;
  if (body.contains('realm')) {
    total = num(document.querySelector('#r-main .r-note')?.textContent);
    parts = vis('#realm .r-mcell .r').map((e) => num(e.textContent));
  } else if (body.contains('minimal')) {
    total = num(document.getElementById('m-sub')?.textContent);
    parts = vis('#m-legend .mm-rate').map((e) => num(e.textContent));
  } else {
    total = num(document.getElementById('rail-rate').textContent);
    parts = vis('.constellation .node .rate').map((e) => num(e.textContent.replace('MB/s', ' MB/s')));
  }
  return { total, parts: parts.filter(Boolean), text: document.body.innerText };
}

test('a rate that flows never reads 0, and the mirrors\' shares never add up past the total shown', async () => {
  const cases = [
    // total, the two mirrors' rates, the total as written
    { rate: 0.12, mirrors: [0.07, 0.05], want: '0.1' },
    { rate: 0.04, mirrors: [0.03, 0.01], want: '0.04' },
    { rate: 1.2, mirrors: [0.6, 0.6], want: '1.2' },
    { rate: 12.4, mirrors: [6.2, 6.2], want: '12' },
  ];
  for (const skin of SKINS) {
    const rig = await gate(skin);
    try {
      await enterCard(rig, 'g1');
      await rig.phase('client', 'downloading');
      for (const c of cases) {
        const mirrors = c.mirrors.map((r, i) => ({ host: `m${i}.example`, city: `City${i}`, up: true, latency_ms: 20, rate_mbps: r, total_mb: 1 }));
        await rig.emit('qx://progress', tick({ done_bytes: 640000, total_bytes: 1.3 * MB, rate_mbps: c.rate, mirrors }));
        const r = await rig.page.evaluate(readRates);
        const where = `${skin} at ${c.rate} MB/s`;
        assert.doesNotMatch(r.text, /(^|[^\d.<])0(\.0+)? MB\/s/, `${where}: a flowing rate reads 0`);
        assert.ok(r.total, `${where}: no total rate shown`);
        // Cosmic writes its rail with one decimal; the whole-number skins round from 10 up.
        if (skin === 'cosmic' && c.rate >= 10) assert.equal(r.total.n, c.rate, where);
        else assert.equal(String(r.total.n), c.want, where);
        assert.equal(r.parts.length, 2, `${where}: ${JSON.stringify(r.parts)}`);
        const sum = r.parts.reduce((a, p) => a + (p.less ? 0 : p.n), 0);
        assert.ok(sum <= r.total.n + 1e-9, `${where}: shares ${r.parts.map((p) => p.text)} add up past ${r.total.text}`);
        for (const p of r.parts) assert.ok(p.less || p.n > 0, `${where}: a share reads ${p.text}`);
      }
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

const DATED = {
  catalog: {
    clients: [{ date: '2027-02-01', name: 'VELKOR28 Full Client', channel: 'client', status: 'available' }],
    ragexes: [{ date: '2027-01-20', name: 'Ragexe', channel: 'ragexe', status: 'available' }],
  },
  manifests: {
    client: { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 2, bytes: 3 * MB },
    ragexe: { schema: 2, version: '4', title: 'Ragexe', files: 1, bytes: MB },
  },
};

test('builds are named by the signed catalog\'s date, by the manifest\'s version only where the catalog does not know them', async () => {
  const words = /\b(build|client|ragexe) [34]\b|\bthe [34] (build|ragexe)\b/i;
  for (const skin of SKINS) {
    const rig = await gate(skin, Object.assign({
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' }, ragexe: { state: 'install' } } }],
    }, DATED));
    try {
      await enterCard(rig, 'g1');
      assert.equal(await rig.page.textContent('#sel-client .sel-date'), '2027-02-01', skin);
      assert.equal(await rig.page.textContent('#sel-ragexe .sel-date'), '2027-01-20', skin);
      let text = await shown(rig);
      assert.doesNotMatch(text, words, `${skin}, client tab`);
      if (skin === 'realm') assert.match(text, /Build\s+2027-02-01/, skin);
      await rig.page.click('#sel-client');
      assert.equal(await rig.page.textContent('#dd-client .stop.selected .date'), '2027-02-01', skin);
      await rig.page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
      await rig.idle();
      text = await shown(rig);
      assert.doesNotMatch(text, words, `${skin}, ragexe tab`);
      assert.match(text, /the 2027-01-20 (build|Ragexe)/, skin);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
  // Without a signed catalog the mirror's release names the build, never the
  // page's built-in date.
  const rig = await gate('cosmic', Object.assign({}, DATED, { catalog: { refuse: 'no mirrors reachable' },
    gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] }));
  try {
    await enterCard(rig, 'g1');
    assert.equal(await rig.page.textContent('#sel-client .sel-date'), '3');
    assert.doesNotMatch(await shown(rig), /2025-07-16/);
  } finally {
    await rig.close();
  }
});

test('a gate whose listing row carries the repair mark reads as a repair in the hall, never as an update', async () => {
  const gates = [
    { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } },
    { id: 'g2', name: 'Broken', path: '/games/broken', state: 'update', repair: true, products: { client: { state: 'repair', plan_bytes: 2 * MB } } },
    { id: 'g3', name: 'Older', path: '/games/older', state: 'update', products: { client: { state: 'update' } } },
  ];
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates });
    try {
      const card = (id) => rig.page.$eval(`#gates .gcard[data-id="${id}"]`, (c) => ({
        state: c.querySelector('.gc-state').textContent,
        first: c.querySelector('.gc-act button').textContent,
      }));
      assert.deepEqual(await card('g2'), { state: 'Files need repair', first: 'Repair' }, skin);
      assert.deepEqual(await card('g3'), { state: 'Update ready', first: 'Update' }, skin);
      const count = await rig.page.textContent('#gates .gh-count');
      assert.match(count, /1 update ready/, skin);
      assert.match(count, /1 needs repair/, skin);
      await rig.page.click('#gate-chip');
      const tags = await rig.page.$$eval('#gate-dd .stop[data-id]', (s) => s.map((x) => [x.getAttribute('data-id'), x.querySelector('.tag').textContent]));
      assert.deepEqual(tags.find((t) => t[0] === 'g2'), ['g2', 'Needs repair'], skin);
      await rig.page.keyboard.press('Escape');
      await rig.page.click('#gates .gcard[data-id="g2"] .gc-act button');
      await rig.idle();
      assert.match(await shown(rig), /repair/i, `${skin}: the gate's own view`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

const railSig = (rig) => rig.page.$eval('#rail-sig', (e) => getComputedStyle(e).visibility !== 'hidden' && e.getClientRects().length > 0);

test('a manifest whose signature fails is never called verified', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      manifests: { client: { refuse: 'manifest: signature verification FAILED' } },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' }, ragexe: { state: 'uptodate' } } }],
    });
    try {
      await enterCard(rig, 'g1');
      const text = await shown(rig);
      assert.match(text, /signature verification FAILED/, skin);
      assert.doesNotMatch(text, /✓\s*verified|(?<!not )verified ·|status\s+verified|sha256 ✓/i, `${skin}: a failed signature reads verified`);
      assert.equal(await railSig(rig), false, `${skin}: the rail's signature tick`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

test('with nothing published the lists, the LANG tab and the notes claim nothing signed or available', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      catalog: { refuse: 'http: https://mirror1.quillarc.example/quillarc/catalog.json: HTTP 404' },
      manifests: { ragexe: { refuse: undefined } },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true,
        products: { client: { state: 'uptodate' }, ragexe: { state: 'unpublished' } } }],
      lang: { translation: { none: true } },
    });
    try {
      await enterCard(rig, 'g1');
      await rig.page.click('#sel-ragexe');
      const rag = await rig.page.textContent('#dd-ragexe');
      assert.doesNotMatch(rag, /VERIFIED|Available/i, `${skin}: ragexe list ${rag}`);
      await rig.page.evaluate(() => qx.ui.closeDD());
      await rig.page.evaluate(() => qx.ui.selectBuild('lang', 'lang'));
      await rig.idle();
      await rig.page.waitForFunction(() => !/Checking/i.test(document.body.innerText), null, { timeout: 5000 }).catch(() => {});
      await rig.page.click('#sel-lang');
      const langDD = await rig.page.textContent('#dd-lang');
      assert.doesNotMatch(langDD, /\bSIGNED\b|Available/, `${skin}: lang list ${langDD}`);
      await rig.page.evaluate(() => qx.ui.closeDD());
      assert.doesNotMatch(await shown(rig), /✓ verified|Verified · Ed25519|\bAvailable\b/i, `${skin}: the LANG tab`);
      await rig.page.click('.titlebar .tab[data-tab="changelog"]');
      await rig.idle();
      const notes = await rig.page.$eval('#log-list', (e) => ({ entries: e.querySelectorAll('.log-entry').length, text: e.textContent }));
      assert.equal(notes.entries, 0, `${skin}: notes nobody published: ${notes.text.slice(0, 80)}`);
      assert.match(notes.text, /no release notes|unavailable/i, skin);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

test('after the only gate is deleted nothing of it stays verified', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] });
    try {
      await enterCard(rig, 'g1');
      assert.match(await rig.page.textContent('#rail-file'), /verified/, skin);
      await rig.page.click('#gate-chip');
      await rig.page.click('#gate-dd .stop[data-hall]');
      await rig.idle();
      await rig.page.click('#gates .gcard[data-id="g1"] .gc-more');
      await rig.page.click('#gates .gcard[data-id="g1"] .gc-mi[data-act="delete"]');
      await rig.page.click('.gate-del-bg.open .gd-confirm');
      await rig.idle();
      assert.doesNotMatch(await rig.page.textContent('#rail-file'), /verified/, `${skin}: the rail after the delete`);
      assert.doesNotMatch(await rig.page.textContent('#rail-ver'), /✓/, skin);
      assert.equal(await railSig(rig), false, skin);
      assert.doesNotMatch(await shown(rig), /✓/, `${skin}: a tick with no gate left`);
    } finally {
      await rig.close();
    }
  }
});

test('when the code host gave no commit the patcher\'s view claims nothing of its contents', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }], quill: {} });
    try {
      await enterCard(rig, 'g1');
      await rig.page.evaluate(() => qx.ui.selectBuild('quill', 'quill'));
      await rig.idle();
      await rig.page.waitForFunction(() => !/checking GitHub/i.test(document.body.innerText), null, { timeout: 5000 });
      const text = await shown(rig);
      assert.doesNotMatch(text, /found on GitHub|✓ Public source/i, skin);
      assert.match(text, /no commit/i, skin);
    } finally {
      await rig.close();
    }
  }
});

// The markup as it stands before any script runs: the window may paint it
// while the page still loads.
test('before its scripts run the page shows none of the demonstration\'s texts, and the title bar does not overflow', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1360, height: 760 } });
  try {
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort();
      const file = path.join(UI_DIR, url.pathname === '/' ? 'index.html' : url.pathname);
      if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
      const type = file.endsWith('.html') ? 'text/html; charset=utf-8' : file.endsWith('.js') ? 'text/javascript' : 'application/octet-stream';
      return route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) });
    });
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    const seen = await page.evaluate(() => {
      const bar = document.querySelector('.titlebar');
      const drawn = Array.from(bar.children).filter((c) => getComputedStyle(c).visibility !== 'hidden' && c.getClientRects().length);
      return {
        ver: Array.from(document.querySelectorAll('.ver, .bn-ver')).map((e) => e.textContent),
        dates: Array.from(document.querySelectorAll('#sel-client .sel-date, #sel-ragexe .sel-date')).map((e) => e.textContent),
        overflow: bar.scrollWidth > bar.clientWidth + 1,
        drawn: drawn.length,
      };
    });
    assert.deepEqual(seen.ver.filter(Boolean), [], 'a canned version');
    assert.deepEqual(seen.dates.filter(Boolean), [], 'a canned build date');
    assert.ok(!seen.overflow || seen.drawn === 0, 'the title bar overflows, drawn, before its first fit');
  } finally {
    await context.close();
  }
  // With its scripts, the demonstration still shows its figures.
  const rig = await openPage(browser, { mode: 'standalone' });
  try {
    assert.equal(await rig.page.textContent('.credit .ver'), 'v1.0.11');
    assert.equal(await rig.page.textContent('#sel-client .sel-date'), '2025-07-16');
  } finally {
    await rig.close();
  }
});

test('each tab\'s rail speaks of its own product; a reset and a finished update leave no stale mark', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'update', installed: true,
        products: { client: { state: 'update', plan_bytes: MB }, ragexe: { state: 'uptodate' } } }],
      lang: { translation: { none: true } },
      quill: {},
    });
    try {
      await enterCard(rig, 'g1');
      // An update runs to its end: the rail keeps the product's status.
      await rig.page.evaluate(() => qx.ui.selectBuild('client', 'client'));
      await rig.idle();
      await rig.fake('override', 'start_sync', { value: null });
      await rig.page.evaluate(() => {
        const b = Array.from(document.querySelectorAll('#controls button, #r-side button, #m-actions button'))
          .find((x) => x.getClientRects().length > 0 && /^update/i.test(x.textContent.trim()));
        b.click();
      });
      await rig.idle();
      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ done_bytes: MB, total_bytes: MB, rate_mbps: 3 }));
      await rig.phase('client', 'complete');
      assert.match(await rig.page.textContent('#rail-file'), /status/, `${skin}: the rail right after the update`);
      await rig.page.waitForFunction(() => qx.state.tabState.client === 'uptodate', null, { timeout: 15000 });
      assert.match(await rig.page.textContent('#rail-file'), /status\s+verified/, `${skin}: the rail once up to date`);

      for (const [kind, ch] of [['lang', 'lang'], ['quill', 'quill']]) {
        await rig.page.evaluate(([k, c]) => qx.ui.selectBuild(k, c), [kind, ch]);
        await rig.idle();
        const rail = await rig.page.evaluate(() => document.querySelector('.rail').innerText);
        assert.doesNotMatch(rail, /sha256|build 20|manifest ed25519/i, `${skin} ${kind}: ${rail}`);
      }

      // A reset with no gate left: no step stays marked done.
      await rig.page.click('#rail-settings');
      await rig.page.click('#sp-reset');
      await rig.page.click('#m-confirm');
      await rig.idle();
      const badges = await rig.page.$$eval('.sel-step, #gc-step', (b) => b.map((x) => x.textContent));
      assert.ok(!badges.includes('✓'), `${skin}: ${badges}`);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

const CONTRAST = fs.readFileSync(new URL('./lib/contrast.js', import.meta.url), 'utf8');

test('text in the hall and the panels reads at 4.5:1 or better in every skin', async () => {
  const gates = [
    { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', era: 'Renewal', client_build: '2026-07-02', server: 'Aesir', installed: true,
      products: { client: { state: 'uptodate' } } },
    { id: 'g2', name: 'Second', path: '/games/two', state: 'update', era: 'Pre-Renewal', products: { client: { state: 'update' } } },
    { id: 'g3', name: 'Third', path: '/games/three', state: 'install' },
  ];
  for (const skin of SKINS) {
    // Nothing published; then a translation in place with an update waiting.
    for (const [lang, mine] of [[{ none: true }, null], [{ latest: '2026-11-01' }, { version: '2026-10-01', applied: true }]]) {
      const withLang = gates.map((g, i) => (i === 0 && mine ? Object.assign({}, g, { lang: { translation: mine } }) : g));
      // Reduced motion: the lens's fading words are decoration in between.
      const rig = await openPage(browser, { mode: 'app', reducedMotion: 'reduce',
        world: gateWorld({ settings: { skin }, gates: withLang, lang: { translation: lang }, quill: { latest: { sha: 'abcdef1234567' } } }) });
      try {
        await rig.page.addScriptTag({ content: CONTRAST });
        const low = [];
        low.push(...(await rig.page.evaluate(() => window.__qxContrast(['#gates']))).map((x) => ['hall', x]));
        await enterCard(rig, 'g1');
        for (const kind of ['lang', 'quill']) {
          await rig.page.evaluate((k) => qx.ui.selectBuild(k, k), kind);
          await rig.idle();
          await rig.page.waitForFunction(() => !/checking/i.test(document.body.innerText), null, { timeout: 5000 });
          low.push(...(await rig.page.evaluate(() => window.__qxContrast(['#lang-panel', '#quill-panel', '#realm']))).map((x) => [kind, x]));
        }
        assert.deepEqual(low.map(([w, x]) => `${w}: "${x.text}" ${x.ratio}:1 (${x.fg} on ${x.bg})`), [], `${skin}, ${JSON.stringify(lang)}`);
      } finally {
        await rig.close();
      }
    }
  }
});
