// Every skin paints one view of each product: the buttons stay put while it
// ticks, a check moves the figure, the hall, rail and badge agree, and a
// gate's screen is that gate's (nothing of the previous gate, a partly
// installed gate resumes, the overall share never goes back, a repair reads
// as one, the time left waits for a settled rate).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKINS, MB, shown, gate, railSig } from './lib/screen.mjs';
import { tick, enterCard } from './lib/stage.mjs';

const BOX = { realm: '#r-side', cosmic: '#controls', 'minimal-dark': '#m-actions', 'minimal-light': '#m-actions' };
const GB = 1073741824;

// Presses the skin's button `id` as a player would.
async function press(rig, skin, id) {
  await rig.page.click(`${BOX[skin]} [data-act="${id}"]`);
  await rig.idle();
}

// A gate whose client the last check found damaged: 2 MB to repair.
const damagedGate = (skin) => gate(skin, { gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'update', repair: true, products: { client: { state: 'repair', plan_bytes: 2 * MB } } }] });

// Enters that gate and starts the verify from the skin's own button.
async function startVerify(rig, skin) {
  await enterCard(rig, 'g1');
  await press(rig, skin, 'verify');
  await rig.phase('client', 'verifying');
}

async function startInstall(rig, skin) {
  await enterCard(rig, 'g1');
  await press(rig, skin, 'install');
  await rig.phase('client', 'checking');
}

// The figure the skin shows for the job, as a number of per cent.
const figure = (rig) => rig.page.evaluate(() => {
  const b = document.body.classList;
  const t = b.contains('realm') ? document.querySelector('#r-lens .r-big')?.textContent
    : b.contains('minimal') ? document.getElementById('m-fig')?.textContent : document.getElementById('pct').textContent;
  const m = /(\d+)(?:\.\d)?%/.exec(t || '');
  return m ? Number(m[1]) : null;
});

test('Pause stays the same element while the download ticks, and a press between ticks pauses', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin);
    try {
      await startInstall(rig, skin);
      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ done_bytes: 10 * MB, total_bytes: 100 * MB, rate_mbps: 12 }));
      await rig.page.evaluate((sel) => { window.__pause = document.querySelector(sel + ' [data-act="pause"]'); }, BOX[skin]);
      for (let i = 2; i < 8; i++) await rig.emit('qx://progress', tick({ done_bytes: i * 10 * MB, total_bytes: 100 * MB, rate_mbps: 12 + i }));
      const same = await rig.page.evaluate((sel) => window.__pause !== null && window.__pause.isConnected &&
        document.querySelector(sel + ' [data-act="pause"]') === window.__pause, BOX[skin]);
      assert.ok(same, `${skin}: the Pause button was rebuilt by a tick`);
      await rig.page.evaluate(() => window.__pause.click());
      await rig.idle();
      assert.deepEqual((await rig.calls('set_paused')).map((c) => c.args), [{ product: 'client', paused: true }], skin);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('a check moves the figure: files and bytes checked so far, while checking and while verifying', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] });
    try {
      await enterCard(rig, 'g1');
      await press(rig, skin, 'verify');
      for (const phase of ['verifying', 'checking']) {
        await rig.phase('client', phase);
        await rig.emit('qx://progress', tick({ done_units: 29, total_units: 58, done_bytes: 20 * MB, total_bytes: 80 * MB }));
        const first = await shown(rig);
        assert.match(first, /29 \/ 58 files/, `${skin} ${phase}: files checked`);
        assert.equal(await figure(rig), 25, `${skin} ${phase}: the share of bytes checked`);
        await rig.emit('qx://progress', tick({ done_units: 44, total_units: 58, done_bytes: 60 * MB, total_bytes: 80 * MB }));
        assert.match(await shown(rig), /44 \/ 58 files/, `${skin} ${phase}: the count moves`);
        assert.equal(await figure(rig), 75, `${skin} ${phase}`);
      }
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('the overall share never goes back: a file checked mid-download shows beside it, and a lower tick leaves it', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin);
    try {
      await startInstall(rig, skin);
      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ done_bytes: 75 * MB, total_bytes: 100 * MB, rate_mbps: 9 }));
      assert.equal(await figure(rig), 75, skin);
      await rig.emit('qx://progress', tick({ done_bytes: 74 * MB, total_bytes: 100 * MB, verifying: true, verify_done: MB, verify_total: 10 * MB, verify_what: 'data.grf' }));
      assert.equal(await figure(rig), 75, `${skin}: a file's own check never replaces the overall figure`);
      assert.match(await shown(rig), /checking data\.grf · 10%/, `${skin}: the file's check shows beside it`);
      await rig.emit('qx://progress', tick({ done_bytes: 80 * MB, total_bytes: 100 * MB, rate_mbps: 9 }));
      assert.equal(await figure(rig), 80, skin);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('a verify that downloads reads as a repair, and its end as repaired', async () => {
  for (const skin of SKINS) {
    const rig = await damagedGate(skin);
    try {
      await startVerify(rig, skin);
      await rig.phase('client', 'downloading', 'repairing damaged files');
      await rig.emit('qx://progress', tick({ done_bytes: MB, total_bytes: 2 * MB, rate_mbps: 3 }));
      const text = await shown(rig);
      assert.match(text, /repair/i, `${skin}: the transfer of a verify is a repair`);
      assert.doesNotMatch(text, /\binstalling\b|Downloading\b(?! ·)/, `${skin}: not an install`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('the time left shows only once the rate has settled', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin);
    try {
      await startInstall(rig, skin);
      await rig.phase('client', 'downloading');
      const rates = [40, 2, 30, 5, 10, 10, 10, 10, 10, 10];
      const seen = [];
      for (let i = 0; i < rates.length; i++) {
        await rig.emit('qx://progress', tick({ done_bytes: (i + 1) * MB, total_bytes: 1000 * MB, rate_mbps: rates[i] }));
        seen.push(/about \d+[ms] left/.test(await shown(rig)));
      }
      assert.deepEqual(seen.slice(0, 4), [false, false, false, false], `${skin}: no time left from the first bursts`);
      assert.equal(seen[seen.length - 1], true, `${skin}: a time left once the rate has settled`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('a partly installed gate says how much is kept and that the install resumes, sized by the plan', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'install', products: { client: { state: 'install', plan_bytes: Math.round(3.81 * GB) } } }],
      manifests: { client: { schema: 2, version: '3', title: 'Signed Client Title', files: 6500, bytes: Math.round(4.14 * GB) } },
    });
    try {
      await enterCard(rig, 'g1');
      const text = await shown(rig);
      assert.match(text, /3\.81 GB/, `${skin}: the plan's size`);
      assert.match(text, /337\.9 MB kept/, `${skin}: what is kept`);
      assert.match(text, /resumes/i, `${skin}: the install resumes`);
      assert.doesNotMatch(text, /ready to install|not installed/i, `${skin}: not a fresh install`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

// What the rail, the CLIENT badge and the hall say while the new gate's
// status is out: nothing of the gate before it.
async function assertNothingLeft(rig, skin, way, card) {
  // The hall, when it shows, rightly lists the previous gate's own card.
  const during = await rig.page.evaluate(() => {
    const hall = document.getElementById('gates');
    const was = hall.style.display;
    hall.style.display = 'none';
    const text = document.body.innerText;
    hall.style.display = was;
    return text;
  });
  assert.doesNotMatch(during, /up to date|(?<!not )verified|kept|repaired/i, `${skin}, ${way}: nothing of the previous gate while the new one is asked`);
  assert.notEqual(await rig.page.$eval('#sel-client .sel-step', (e) => e.textContent), '✓', `${skin}, ${way}: the client badge`);
  assert.doesNotMatch(await rig.page.textContent('#rail-file'), /verified/, `${skin}, ${way}: the rail`);
  assert.equal(await railSig(rig), false, `${skin}, ${way}: the rail's signature tick`);
  if (card) assert.doesNotMatch(await rig.page.textContent(`#gates .gcard[data-id="${card}"] .gc-state`), /Up to date/, `${skin}, ${way}: the new gate's card`);
}

// Another gate after a job in the first: one entered from its card, and one
// made from the hall, which becomes the active gate before it is entered.
const SWITCHES = {
  'entering another gate': async (rig) => { await enterCard(rig, 'g2'); return 'g2'; },
  'making a new gate': async (rig) => {
    await rig.page.click('#gates .gh-new');
    await rig.idle();
    return rig.page.$eval('#gates .gcard.active[data-id]', (e) => e.getAttribute('data-id'));
  },
};

test('switching gates drops every state of the previous gate', async () => {
  const gates = [
    { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } },
    { id: 'g2', name: 'Fresh', path: '/games/fresh', state: 'install', products: { client: { state: 'install' } } },
  ];
  for (const skin of SKINS) {
    for (const [way, reach] of Object.entries(SWITCHES)) {
      const rig = await gate(skin, { gates, dialogs: { create_instance: ['/games/Newer'] } });
      try {
        await enterCard(rig, 'g1');
        await rig.phase('client', 'complete', '', { conflicts: ['data/a.lub'] });
        assert.match(await shown(rig), /kept/i, `${skin}: the finished gate says a file was kept`);
        await rig.fake('hold', 'status');
        await rig.page.evaluate(() => qx.hooks.openGateHall());
        await rig.idle();
        const id = await reach(rig);
        await assertNothingLeft(rig, skin, way, id);
        await rig.fake('unhold', 'status');
        while (await rig.fake('held', 'status')) await rig.fake('release', 'status');
        await rig.idle();
        if (await rig.page.evaluate(() => document.body.classList.contains('view-gates'))) await enterCard(rig, id);
        assert.match(await shown(rig), /ready to install/i, `${skin}, ${way}: the new gate's own status`);
        assert.deepEqual(rig.pageErrors, [], skin);
      } finally {
        await rig.close();
      }
    }
  }
});

test('the hall, the rail and the badge read the same verdict as the stage for the active gate', async () => {
  for (const skin of SKINS) {
    const rig = await damagedGate(skin);
    try {
      await startVerify(rig, skin);
      await setFolder(rig, '/games/main', { state: 'uptodate', repair: false, client: 'uptodate' });
      await rig.phase('client', 'complete');
      await rig.page.evaluate(() => qx.hooks.openGateHall());
      await rig.idle();
      const count = await rig.page.textContent('#gates .gh-count');
      assert.doesNotMatch(count, /repair/, `${skin}: the hall after the repair`);
      assert.match(await rig.page.textContent('#gates .gcard[data-id="g1"] .gc-state'), /Up to date/, skin);
      assert.match(await rig.page.textContent('#rail-file'), /verified/, skin);
      assert.equal(await rig.page.$eval('#sel-client .sel-step', (e) => e.textContent), '✓', skin);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

// What the core finds in a gate's folder from now on: its list row and its
// client's status.
function setFolder(rig, path, { state, repair, client }) {
  return rig.page.evaluate(([p, st, rp, cl]) => {
    const f = window.__QX_FAKE__.state.folders[p];
    Object.assign(f, { state: st, repair: rp });
    f.products.client.state = cl;
  }, [path, state, repair, client]);
}

test('the hall\'s check that finds the active gate damaged after a job: the stage, rail, badge and hall all read needs repair', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', products: { client: { state: 'uptodate' } } }] });
    try {
      await enterCard(rig, 'g1');
      await press(rig, skin, 'verify');
      await rig.phase('client', 'complete');
      assert.match(await rig.page.textContent('#rail-file'), /verified/, `${skin}: verified after the job`);
      // A file is damaged on disk; the hall's "Check all gates" finds it.
      await setFolder(rig, '/games/main', { state: 'update', repair: true, client: 'repair' });
      await rig.page.evaluate(() => qx.hooks.openGateHall());
      await rig.idle();
      await rig.page.click('#gh-check');
      await rig.idle();
      assert.match(await rig.page.textContent('#gates .gh-count'), /1 needs repair/, `${skin}: the hall`);
      assert.match(await rig.page.textContent('#gates .gcard[data-id="g1"] .gc-state'), /need repair/i, `${skin}: the card`);
      assert.match(await rig.page.textContent('#rail-file'), /need repair/, `${skin}: the rail`);
      assert.notEqual(await rig.page.$eval('#sel-client .sel-step', (e) => e.textContent), '✓', `${skin}: the badge`);
      await enterCard(rig, 'g1');
      assert.match(await shown(rig), /need repair/i, `${skin}: the stage`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('entering the same gate again when its manifest is refused still names the release its folder holds', async () => {
  const installed = [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true, products: { client: { state: 'uptodate' } } }];
  for (const skin of SKINS) {
    const rig = await gate(skin, { gates: installed, manifests: { client: { schema: 2, version: '7', title: 'Demo client', files: 2, bytes: 3 * MB } } });
    try {
      await enterCard(rig, 'g1');
      assert.match(await shown(rig), /up to date/i, skin);
      await rig.fake('override', 'status', { error: 'signature: manifest signature does not verify' });
      await rig.page.evaluate(() => qx.hooks.openGateHall());
      await rig.idle();
      await enterCard(rig, 'g1');
      const text = await shown(rig);
      assert.match(text, /not signed with this build's key/, skin);
      assert.match(text, /build 7\b/, `${skin}: the release in the folder`);
      if (skin === 'realm') {
        const installedNode = await rig.page.$eval('#realm .r-lnode:not(.latest) .val', (e) => e.textContent);
        assert.equal(installedNode, '7', 'realm: the lineage names the release in the folder');
      }
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('a manifest signed with another key is named so on screen and in the log', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, { manifests: { client: { refuse: 'signature: manifest signature does not verify' } } });
    try {
      await enterCard(rig, 'g1');
      assert.match(await shown(rig), /not signed with this build's key/, skin);
      assert.ok((await rig.logFile()).some((l) => /client: status refused: signature: manifest signature does not verify/.test(l)), `${skin}: the log`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('BROWSE with a gate open offers that gate, never "open a gate first"', async () => {
  const rig = await gate('cosmic');
  try {
    await enterCard(rig, 'g1');
    await rig.page.click('#btn-browse');
    await rig.idle();
    assert.ok(await rig.page.evaluate(() => document.body.classList.contains('view-gates')), 'the hall with the open gate');
    assert.match(await rig.page.textContent('#gates .gcard[data-id="g1"]'), /ACTIVE/);
    assert.doesNotMatch(await shown(rig), /Open a gate first/i);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('mirror rows are asked again when a job ends: a mirror that went down reads off', async () => {
  const up = ['Dallas', 'New York', 'Chicago', 'Amsterdam', 'Los Angeles'].map((city, i) =>
    ({ host: `mirror${i + 1}.quillarc.example`, city, up: true, latency_ms: 7, rate_mbps: 2, total_mb: 1 }));
  const fourthOff = (rig) => rig.page.evaluate(() => {
    const b = document.body.classList;
    const sel = b.contains('realm') ? '#realm .r-mcell' : b.contains('minimal') ? '#m-legend .mm' : '.constellation .node';
    const el = document.querySelectorAll(sel)[3];
    return !!el && /\b(off|offline)\b/.test(el.className);
  });
  for (const skin of SKINS) {
    const rig = await gate(skin);
    try {
      await startInstall(rig, skin);
      await rig.phase('client', 'downloading');
      await rig.emit('qx://progress', tick({ done_bytes: 5 * MB, total_bytes: 10 * MB, rate_mbps: 10, mirrors: up }));
      assert.equal(await fourthOff(rig), false, `${skin}: up while it delivers`);
      await rig.phase('client', 'complete');
      assert.equal(await fourthOff(rig), true, `${skin}: the status after the job says Amsterdam is down`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('before the native side answers nothing canned shows: no demonstration strip, signature tick or built-in date', async () => {
  for (const skin of SKINS) {
    let release;
    const held = new Promise((r) => { release = r; });
    const { openPage } = await import('./lib/rig.mjs');
    const { browser } = await import('./lib/screen.mjs');
    const { gateWorld } = await import('./lib/stage.mjs');
    const rig = await openPage(browser, { mode: 'app', holdBridge: held, world: gateWorld({ settings: { skin } }) });
    try {
      // The main script has painted; the bridge has not run yet.
      await rig.page.waitForFunction(() => window.qx && qx.ui && document.getElementById('pct') && document.readyState !== 'complete' &&
        document.getElementById('sel-client'), null, { timeout: 20000 });
      await rig.page.waitForFunction(() => document.querySelector('#sel-client .sel-date') && document.querySelector('#sel-client .sel-date').textContent !== '',
        null, { timeout: 20000 });
      const seen = await rig.page.evaluate(() => ({
        demo: Array.from(document.querySelectorAll('.demo')).some((e) => e.getClientRects().length > 0),
        sig: getComputedStyle(document.getElementById('rail-sig')).visibility !== 'hidden',
        chips: Array.from(document.querySelectorAll('.sel-date')).map((e) => e.textContent),
      }));
      assert.equal(seen.demo, false, `${skin}: the demonstration's strip`);
      assert.equal(seen.sig, false, `${skin}: the signature tick`);
      assert.ok(!seen.chips.some((t) => /\d{4}-\d\d-\d\d/.test(t)), `${skin}: a built-in date on the chips: ${seen.chips}`);
    } finally {
      release();
      await rig.close();
    }
  }
});

test('an installed client keeps reading installed when the mirrors are offline, publish nothing or send a refused manifest', async () => {
  const installed = [{ id: 'g1', name: 'Main', path: '/games/main', state: 'unknown', installed: true, products: { client: { state: 'uptodate' } } }];
  const worlds = {
    offline: { offline: true },
    refused: { manifests: { client: { refuse: 'signature: manifest signature does not verify' } } },
  };
  for (const [name, extra] of Object.entries(worlds)) {
    for (const skin of SKINS) {
      const rig = await gate(skin, Object.assign({ gates: installed }, extra));
      try {
        await enterCard(rig, 'g1');
        const text = await shown(rig);
        assert.match(text, /Installed ·|stays as it is/i, `${skin} ${name}: installed`);
        assert.doesNotMatch(text, /not installed|ready to install/i, `${skin} ${name}`);
        assert.deepEqual(rig.pageErrors, [], skin);
      } finally {
        await rig.close();
      }
    }
  }
});
