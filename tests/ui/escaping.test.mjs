// Text from the native side, the catalog or a gate's record reaches the page
// only as text: hostile names and messages make no element, no attribute and
// run no script.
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

const ATTR = 'x" onmouseover="alert(1)';
const ATTR1 = "x' onmouseover='alert(1)";
const TAG = '<img src=x onerror=alert(1)>';

// Every element carrying an event-handler attribute, and every image that
// the payload could have made.
async function injected(page) {
  return page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll('*')) {
      for (const a of Array.from(el.attributes)) {
        if (/^on/i.test(a.name)) found.push(`<${el.tagName.toLowerCase()} ${a.name}="${a.value}">`);
      }
    }
    for (const img of document.querySelectorAll('img')) {
      const src = img.getAttribute('src') || '';
      if (src === 'x' || src.endsWith('/x')) found.push('<img src=x>');
    }
    return found;
  });
}

test('hostile catalog rows and a hostile refusal text stay text', async () => {
  const world = {
    settings: { skin: 'cosmic' },
    // An open gate, so the client chip is not vetoed.
    gates: [{ id: 'g1', name: 'Home', path: 'C:\\Gates\\Home' }],
    active: 'g1',
    catalog: {
      clients: [
        { date: ATTR, name: ATTR, channel: 'client', status: 'available' },
        { date: TAG, name: TAG, channel: ATTR, status: 'available' },
        { date: ATTR1, name: ATTR1, channel: ATTR1, status: 'soon' },
      ],
      ragexes: [{ date: '2025-07-16', name: TAG, channel: 'ragexe' }],
    },
    // The mirror's release names the client row once its status answers.
    manifests: { client: { schema: 2, version: ATTR, title: ATTR, files: 1, bytes: 1 } },
  };
  const rig = await openPage(browser, { mode: 'app', world });
  try {
    const { page } = rig;
    for (const kind of ['client', 'ragexe']) {
      await page.evaluate((k) => {
        qx.ui.closeDD();
        qx.ui.toggleDD(k);
      }, kind);
      for (const stop of await page.$$(`#dd-${kind} .stop`)) await stop.hover().catch(() => {});
    }
    // The hostile channel can be selected like any other.
    await page.evaluate((ch) => qx.ui.selectBuild('client', ch), ATTR);
    await rig.idle();
    await page.evaluate(() => {
      qx.ui.closeDD();
      qx.ui.toggleDD('client');
    });
    // A refusal text carrying markup reaches the console.
    await rig.fake('override', 'open_url', { error: TAG });
    await page.evaluate(() => document.getElementById('site-chip').click());
    await rig.idle();
    await page.mouse.move(10, 10);
    await page.mouse.move(700, 400);

    assert.deepEqual(await injected(page), [], 'elements made from hostile text');
    assert.deepEqual(rig.dialogs, [], 'scripts run from hostile text');
    // The texts did arrive, as text.
    const dates = await page.$$eval('#dd-client .stop .date', (els) => els.map((e) => e.textContent));
    assert.ok(dates.includes(ATTR) && dates.includes(TAG), `dropdown dates as text: ${JSON.stringify(dates)}`);
    assert.deepEqual(
      await page.$$eval('#dd-client .stop', (els) => els.map((e) => e.getAttribute('data-ch'))),
      [ATTR, 'client', ATTR1],
      'channels survive as attribute values'
    );
    assert.ok((await rig.consoleLines()).at(-1).endsWith(`open failed: ${TAG}`), 'refusal logged as text');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('hostile gate records, phase messages and progress texts stay text', async () => {
  const world = {
    settings: { skin: 'cosmic' },
    catalog: {
      clients: [
        { date: ATTR, name: ATTR, channel: 'client', status: 'available' },
        { date: TAG, name: TAG, channel: ATTR, status: 'available' },
        { date: ATTR1, name: ATTR1, channel: ATTR1, status: 'soon' },
      ],
      ragexes: [{ date: '2025-07-16', name: TAG, channel: 'ragexe' }],
    },
    gates: [
      {
        id: 'g1',
        name: TAG,
        path: '/games/main',
        server: ATTR,
        era: TAG,
        client_build: ATTR,
        state: 'update',
        installed: true,
        products: { client: { state: 'update' } },
      },
      { id: ATTR, name: ATTR, path: '/games/other', state: 'install' },
    ],
    active: 'g1',
    manifests: { client: { schema: 2, version: TAG, title: ATTR, files: 3, bytes: 3000 } },
  };
  const rig = await openPage(browser, { mode: 'app', world });
  try {
    const { page } = rig;
    // Open every place these texts are drawn: the hall (as booted), the gate
    // dropdown, the client tab, each build dropdown with a hover over its
    // rows, and messages through the phase event into the stage and console.
    await page.evaluate(() => {
      const chip = document.getElementById('gate-chip');
      if (chip) chip.click();
    });
    await rig.idle();
    await page.evaluate(() => {
      const card = document.querySelector('#gates .gcard[data-id="g1"]');
      if (card) card.click();
      document.body.click();
    });
    await rig.idle();
    for (const kind of ['client', 'ragexe']) {
      await page.evaluate((k) => {
        qx.ui.closeDD();
        qx.ui.toggleDD(k);
      }, kind);
      for (const stop of await page.$$(`#dd-${kind} .stop`)) await stop.hover().catch(() => {});
    }
    await page.evaluate(() => qx.ui.closeDD());
    await rig.phase('client', 'error', TAG);
    await rig.phase('ragexe', 'error', ATTR);
    await rig.emit('qx://progress', {
      product: 'client', done_bytes: 1, total_bytes: 2, verifying: false, verify_done: 0, verify_total: 0,
      verify_what: TAG, stalls: 1, last_stall: TAG, done_units: 0, total_units: 0, rate_mbps: 1,
      current: TAG, paused: false, extracting: false, extract_done: 0, extract_total: 0,
      mirrors: [{ host: TAG, up: true, latency_ms: 5, rate_mbps: 1, total_mb: 1, excluded: false }],
    });
    await page.mouse.move(10, 10);
    await page.mouse.move(700, 400);

    assert.deepEqual(await injected(page), [], 'elements made from hostile text');
    assert.deepEqual(rig.dialogs, [], 'scripts run from hostile text');

    // The texts arrived, as text: the console shows the message verbatim.
    const lines = await rig.consoleLines();
    assert.ok(lines.some((l) => l.endsWith(`client: error - ${TAG}`)), 'message logged as text');
    assert.ok(lines.some((l) => l.endsWith(`ragexe: error - ${ATTR}`)), 'quote-laden message logged as text');
  } finally {
    await rig.close();
  }
});
