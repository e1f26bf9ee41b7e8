// The skins' live pieces: the mirror constellation and its exclusion toggle,
// nothing canned before mirror rows arrive, the Minimal track, and stillness
// under reduced motion.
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

const row = (i, over = {}) =>
  Object.assign({ host: `m${i}.quillarc.example`, up: true, latency_ms: 20 + i, rate_mbps: 0, total_mb: 100 * i, excluded: false }, over);
const FIVE_ONE_DOWN = [row(1, { rate_mbps: 12.34 }), row(2), row(3, { rate_mbps: 0.05 }), row(4, { up: false }), row(5, { rate_mbps: 0.06 })];

const world = (extra = {}) =>
  Object.assign(
    {
      settings: { skin: 'cosmic' },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'install', products: { client: { state: 'install' } } }],
      active: 'g1',
    },
    extra
  );

function tick(over) {
  return Object.assign(
    {
      product: 'client', done_bytes: 0, total_bytes: 0, verifying: false, verify_done: 0, verify_total: 0,
      verify_what: '', stalls: 0, last_stall: '', done_units: 0, total_units: 0, rate_mbps: 0, current: '',
      paused: false, extracting: false, extract_done: 0, extract_total: 0, mirrors: FIVE_ONE_DOWN,
    },
    over
  );
}

const nodes = (rig) =>
  rig.page.$$eval('.constellation .node', (els) =>
    els.map((n) => ({ cls: n.className, rate: n.querySelector('.rate').textContent, tip: n.querySelector('.tip').textContent }))
  );
const clickNode = async (rig, i) => {
  await rig.page.evaluate((k) => document.querySelectorAll('.constellation .node')[k].click(), i);
  await rig.idle();
};

test('mirror rows paint the count, node texts and cards; a click benches a mirror, the last one never', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world() });
  try {
    await rig.emit('qx://progress', tick({ done_bytes: 1, total_bytes: 10, rate_mbps: 12 }));
    assert.equal(await rig.page.textContent('#net-count'), '4 OF 5 ONLINE');
    const n = await nodes(rig);
    assert.equal(n.length, 5);
    assert.deepEqual(n.map((x) => x.rate), ['12MB/s', 'idle', '<1MB/s', 'OFFLINE', '<1MB/s'], "shares at the total's precision");
    assert.match(n[0].tip, /^m1\.quillarc\.example\s*ping 21 ms · served 100 MB\s*CLICK TO EXCLUDE$/);
    assert.match(n[3].cls, /\boffline\b/);
    assert.match(n[3].tip, /unreachable, excluded automatically\s*RETRIES AUTOMATICALLY$/);

    await clickNode(rig, 1);
    assert.deepEqual((await rig.calls('set_mirror_excluded')).map((c) => c.args), [{ host: 'm2.quillarc.example', excluded: true }]);
    assert.deepEqual((await rig.nativeState()).excluded, ['m2.quillarc.example']);
    const benched = (await nodes(rig))[1];
    assert.match(benched.cls, /\bexcluded\b/);
    assert.equal(benched.rate, 'excluded');
    assert.match(benched.tip, /benched by you, not used for downloads\s*CLICK TO INCLUDE$/);
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('m2.quillarc.example excluded from the download pool')));

    // The offline node cannot be toggled and writes nothing.
    const before = (await rig.consoleLines()).length;
    await clickNode(rig, 3);
    assert.equal((await rig.calls('set_mirror_excluded')).length, 1);
    assert.equal((await rig.consoleLines()).length, before);

    // Two rows up and one benched: the other one is the last available.
    await rig.emit('qx://progress', tick({ mirrors: [row(1), row(2, { excluded: true }), row(3, { up: false })] }));
    assert.equal(await rig.page.textContent('#net-count'), '2 OF 3 ONLINE');
    await clickNode(rig, 0);
    assert.equal((await rig.calls('set_mirror_excluded')).length, 1, 'nothing sent for the last available mirror');
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('cannot exclude the last available mirror')));
    await clickNode(rig, 1);
    assert.deepEqual((await rig.calls('set_mirror_excluded')).at(-1).args, { host: 'm2.quillarc.example', excluded: false });
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('m2.quillarc.example returned to the download pool')));

    // Seven rows: all counted, five painted; three rows: three painted.
    const seven = [1, 2, 3, 4, 5, 6, 7].map((i) => row(i));
    await rig.emit('qx://progress', tick({ mirrors: seven }));
    assert.equal(await rig.page.textContent('#net-count'), '7 OF 7 ONLINE');
    const drawn = () => rig.page.$$eval('.constellation .node', (els) => els.filter((n) => !n.hidden).length);
    assert.equal(await drawn(), 5);
    await rig.emit('qx://progress', tick({ mirrors: seven.slice(0, 3) }));
    assert.equal(await drawn(), 3);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

// What each skin draws of the mirrors: Cosmic's visible nodes and streams,
// Realm's cells, Minimal's segments and legend.
const mirrorShapes = (rig) =>
  rig.page.evaluate(() => {
    const shown = (sel) => Array.from(document.querySelectorAll(sel)).filter((e) => e.getClientRects().length > 0);
    return {
      sumHidden: document.getElementById('cn-sum').hidden,
      count: document.getElementById('net-count').textContent,
      nodes: shown('.constellation .node').map((n) => [n.querySelector('.city').textContent, n.querySelector('.rate').textContent]),
      streams: shown('.streams-svg .sp:not(.trunk)').length,
      cells: Array.from(document.querySelectorAll('#realm .r-mcell')).map((c) => [c.querySelector('.c').textContent, c.querySelector('.r').textContent]),
      segs: document.querySelectorAll('#m-track .mseg').length,
      legend: Array.from(document.querySelectorAll('#m-legend .mm')).map((m) => m.querySelector('.mm-city').textContent),
      foot: document.getElementById('r-foot') && document.getElementById('r-foot').textContent,
    };
  });

test('before any mirror row no skin draws a mirror, a count or a city', async () => {
  for (const skin of ['cosmic', 'realm', 'minimal']) {
    const held = await openPage(browser, { mode: 'app', world: world({ settings: { skin }, holds: ['status'] }) });
    try {
      await held.idle();
      const seen = await mirrorShapes(held);
      assert.equal(seen.sumHidden, true, skin);
      assert.deepEqual([seen.nodes, seen.streams, seen.cells, seen.segs, seen.legend], [[], 0, [], 0, []], skin);
      const text = await held.page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(text, /Dallas|New York|Chicago|Amsterdam|Los Angeles|ONLINE|mirrors? online/i, skin);
      if (skin === 'realm') assert.equal(seen.foot, 'checking mirrors…');
      assert.deepEqual(held.pageErrors, []);
    } finally {
      await held.close();
    }
  }
});

test('every skin draws exactly the mirror rows, named by the rows, with the tick\'s rate', async () => {
  const local = { host: '127.0.0.1:8443', up: true, latency_ms: 4, rate_mbps: 0, total_mb: 0, excluded: false };
  // Shares are written at the total's precision: whole numbers from 10 up.
  const cosmicRate = (r) => `${r >= 10 ? Math.floor(r) : r.toFixed(1)}MB/s`;
  for (const skin of ['cosmic', 'realm', 'minimal']) {
    const rig = await openPage(browser, { mode: 'app', world: world({ settings: { skin } }) });
    try {
      await enterCard(rig, 'g1');
        await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ mirrors: [Object.assign({}, local, { rate_mbps: 23.4 })], done_bytes: 10, total_bytes: 100, rate_mbps: 23.4 }));
      const one = await mirrorShapes(rig);
      assert.equal(one.count, '1 OF 1 ONLINE', skin);
      if (skin === 'cosmic') {
        assert.deepEqual(one.nodes, [['127.0.0.1:8443', cosmicRate(23.4)]]);
        assert.equal(one.streams, 1);
        assert.equal(await rig.page.evaluate(() => qx.state.QX_RATE), 23.4, 'the sparkline reads the tick\'s rate');
      }
      if (skin === 'realm') {
        assert.deepEqual(one.cells, [['127.0.0.1:8443', '23 MB/s']]);
        // Nothing in the folder is verified while it downloads: only the manifest's signature held.
        assert.equal(one.foot, 'Signed manifest · Ed25519 · 1 mirror online');
        assert.match(await rig.page.textContent('#r-main'), /23 MB\/s/);
      }
      if (skin === 'minimal') {
        assert.equal(one.segs, 1);
        assert.deepEqual(one.legend, ['127.0.0.1:8443']);
        assert.match(await rig.page.textContent('#m-sub'), / · 23 MB\/s/);
      }

      await rig.emit('qx://progress', tick({ mirrors: FIVE_ONE_DOWN.map((r, i) => (i ? r : Object.assign({}, r, { city: 'Dallas' }))), done_bytes: 20, total_bytes: 100, rate_mbps: 12.34 }));
      const five = await mirrorShapes(rig);
      assert.equal(five.count, '4 OF 5 ONLINE', skin);
      const names = ['Dallas', 'm2.quillarc.example', 'm3.quillarc.example', 'm4.quillarc.example', 'm5.quillarc.example'];
      if (skin === 'cosmic') {
        assert.deepEqual(five.nodes.map((n) => n[0]), names.map((n) => n.toUpperCase()));
        assert.equal(five.streams, 5);
      }
      if (skin === 'realm') assert.deepEqual(five.cells.map((c) => c[0]), names);
      if (skin === 'minimal') {
        assert.equal(five.segs, 5);
        assert.deepEqual(five.legend, names);
      }
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

test('a download that ends leaves no mirror rate behind: the nodes read idle, the Realm cells their latency', async () => {
  for (const skin of ['cosmic', 'realm']) {
    const rig = await openPage(browser, { mode: 'app', world: world({ settings: { skin } }) });
    try {
      await enterCard(rig, 'g1');
      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ mirrors: [row(1, { rate_mbps: 2.4 })], done_bytes: 90, total_bytes: 100, rate_mbps: 2.4 }));
      await rig.phase('client', 'complete');
      const seen = await mirrorShapes(rig);
      // The status asked at the end brings the mirror rows anew, none of them with a rate.
      if (skin === 'cosmic') assert.ok(seen.nodes.length && seen.nodes.every((n) => !/MB\/s/.test(n[1])), JSON.stringify(seen.nodes));
      if (skin === 'realm') assert.ok(seen.cells.length && seen.cells.every((c) => /^(\d+ ms|off)$/.test(c[1])), JSON.stringify(seen.cells));
      assert.equal(await rig.page.evaluate(() => qx.state.QX_RATE), 0);
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});

const enterCard = async (rig, id) => {
  await rig.page.click(`#gates .gcard[data-id="${id}"] .gc-title`);
  await rig.idle();
};
const startDownload = async (rig) => {
  await enterCard(rig, 'g1');
  await rig.page.click('#m-actions .mbtn.primary');
  await rig.idle();
  await rig.phase('client', 'downloading');
};
const track = (rig) =>
  rig.page.evaluate(() => ({
    segs: Array.from(document.querySelectorAll('#m-track .mseg')).map((s) => s.className + ' ' + s.firstChild.style.width),
    legend: Array.from(document.querySelectorAll('#m-legend .mm')).map((m) => m.className + ':' + m.querySelector('.mm-rate').textContent),
    head: document.getElementById('m-head').textContent,
  }));

test('Minimal: the track segments follow the progress ticks and the state', async () => {
  const mixed = [row(1, { rate_mbps: 12.4 }), row(2, { excluded: true, rate_mbps: 3 }), row(3, { up: false }), row(4), row(5, { rate_mbps: 0.06 })];
  const rig = await openPage(browser, { mode: 'app', world: world({ settings: { skin: 'minimal' } }) });
  try {
    await startDownload(rig);
    const cases = [
      ['no bytes yet', tick({ mirrors: mixed, total_bytes: 100 }), 'Downloading',
        ['mseg 0%', 'mseg off 0%', 'mseg off 0%', 'mseg 0%', 'mseg 0%']],
      ['downloading 40 %', tick({ mirrors: mixed, done_bytes: 40, total_bytes: 100, rate_mbps: 15 }), 'Downloading',
        ['mseg busy 40%', 'mseg off 0%', 'mseg off 0%', 'mseg busy 40%', 'mseg busy 40%']],
      // A file's own check leaves the overall share where it was.
      ['a file checked at 0 %', tick({ mirrors: mixed, verifying: true, verify_total: 10 }), 'Downloading',
        ['mseg busy 40%', 'mseg off 0%', 'mseg off 0%', 'mseg busy 40%', 'mseg busy 40%']],
      ['extracting', tick({ mirrors: mixed, extracting: true, extract_done: 3, extract_total: 9 }), 'Extracting',
        ['mseg 33%', 'mseg off 0%', 'mseg off 0%', 'mseg 33%', 'mseg 33%']],
    ];
    for (const [name, t, head, segs] of cases) {
      await rig.emit('qx://progress', t);
      const got = await track(rig);
      assert.equal(got.head, head, name);
      assert.deepEqual(got.segs, segs, name);
    }
    await rig.emit('qx://progress', tick({ mirrors: mixed, done_bytes: 40, total_bytes: 100, rate_mbps: 15 }));
    // The delivering mirrors' shares add up to the total shown (15).
    assert.deepEqual((await track(rig)).legend, ['mm on:15 MB/s', 'mm off:excluded', 'mm off:off', 'mm:', 'mm on:<1 MB/s']);

    await rig.phase('client', 'paused');
    assert.deepEqual((await track(rig)).segs, ['mseg 40%', 'mseg off 0%', 'mseg off 0%', 'mseg 40%', 'mseg 40%'], 'paused: still bars');
    assert.deepEqual((await track(rig)).legend, ['mm:', 'mm off:excluded', 'mm off:off', 'mm:', 'mm:'], 'paused: no rates');

    await rig.phase('client', 'error', 'disk full');
    const local = await track(rig);
    assert.equal(local.head, 'Something went wrong');
    assert.deepEqual(local.segs, ['mseg 0%', 'mseg off 0%', 'mseg off 0%', 'mseg 0%', 'mseg 0%']);

    await rig.phase('client', 'offline');
    const off = await track(rig);
    assert.equal(off.head, "Couldn't reach the mirrors");
    assert.deepEqual(off.segs, Array(5).fill('mseg off 0%'));

    await rig.phase('client', 'uptodate');
    const done = await track(rig);
    assert.equal(done.head, 'Up to date');
    // The status asked at the end says which mirrors are up now (the fourth is down).
    assert.deepEqual(done.segs, ['mseg done 100%', 'mseg done 100%', 'mseg done 100%', 'mseg off 0%', 'mseg done 100%']);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('under reduced motion nothing animates and the water is drawn once per change', async () => {
  const rig = await openPage(browser, { mode: 'app', reducedMotion: 'reduce', world: world() });
  try {
    await enterCard(rig, 'g1');
    await rig.page.evaluate(() => {
      window.__draws = 0;
      window.__frames = 0;
      const draw = qx.ui.drawWater;
      qx.ui.drawWater = function () { window.__draws++; return draw.apply(this, arguments); };
      const raf = window.requestAnimationFrame;
      window.requestAnimationFrame = function (f) { window.__frames++; return raf.call(window, f); };
    });
    const draws = () => rig.page.evaluate(() => window.__draws);
    await rig.page.click('#controls button');
    await rig.idle();
    await rig.phase('client', 'downloading');
    const atStart = await draws();
    await rig.emit('qx://progress', tick({ done_bytes: 30, total_bytes: 100, rate_mbps: 20 }));
    assert.equal((await draws()) - atStart, 1, 'a new level draws once');
    await rig.emit('qx://progress', tick({ done_bytes: 30, total_bytes: 100, rate_mbps: 21 }));
    assert.equal((await draws()) - atStart, 1, 'the same level draws nothing');
    await rig.phase('client', 'paused');
    assert.equal((await draws()) - atStart, 2, 'a new mode draws once');
    await rig.page.hover('.constellation .node');
    const running = await rig.page.evaluate(() =>
      document.getAnimations().filter((a) => a.playState === 'running').map((a) => (a.animationName || a.constructor.name) + ' on ' + (a.effect && a.effect.target && a.effect.target.className))
    );
    assert.deepEqual(running, []);
    assert.equal(await rig.page.evaluate(() => window.__frames), 0, 'no drawing loop asks for frames');
    const px = await rig.page.evaluate(() => {
      const cv = document.getElementById('water');
      const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
      return n;
    });
    assert.ok(px > 0, 'the still water is on the canvas');
  } finally {
    await rig.close();
  }
});
