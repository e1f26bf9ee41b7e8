// The Realm skin's world frame: the probe of the world site with its time
// limit, the still and the recorded loop when the site is down, and the
// frame's messages, which name the world's exact origin.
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

const WORLD_HOST = 'velkor28.net';
// A stand-in world page that keeps every message it receives.
const STAND_IN = '<!doctype html><title>world</title><script>window.__got = [];' +
  'addEventListener("message", function (e) { window.__got.push({ data: e.data, origin: e.origin }); });</script>';

// Answers the world site: the probe as `ping` says ('up', 'down' or 'hold'),
// every page with the stand-in.
function worldSite(opts = {}) {
  const site = { ping: opts.ping || 'up', pages: [], pings: 0, heldPings: [] };
  site.route = {
    match: (url) => url.hostname === WORLD_HOST || url.hostname === 'other.example',
    handle: (route, url) => {
      if (url.hostname === WORLD_HOST && url.search === '?ping') {
        site.pings++;
        if (site.ping === 'hold') return site.heldPings.push(route);
        if (site.ping === 'down') return route.abort('connectionrefused');
        return route.fulfill({ status: 204, body: '' });
      }
      site.pages.push(url.href);
      return route.fulfill({ status: 200, contentType: 'text/html', body: STAND_IN });
    },
  };
  return site;
}

const world = (extra = {}) =>
  Object.assign(
    {
      settings: { skin: 'realm' },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'install', products: { client: { state: 'install' } } }],
      active: 'g1',
    },
    extra
  );

const offline = (rig) => rig.page.evaluate(() => document.body.classList.contains('realm-offline'));
const waitFor = async (fn, what, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};
const frameOf = (rig, host) => rig.page.frames().find((f) => f.url().startsWith(`https://${host}/`));

test('the world site down: realm-offline with the still, the frame hidden, a refused loop leaves the still', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world() });
  try {
    await waitFor(() => offline(rig), 'realm-offline');
    await rig.idle();
    const look = await rig.page.evaluate(() => ({
      frame: getComputedStyle(document.getElementById('realm-world')).display,
      still: getComputedStyle(document.querySelector('.realm-fallback')).backgroundImage,
      loopReady: document.getElementById('realm-loop').classList.contains('ready'),
      tag: getComputedStyle(document.querySelector('#realm .r-tag .tg-off')).display,
    }));
    assert.equal(look.frame, 'none');
    assert.match(look.still, /realm-static-dusk\.jpg/);
    assert.equal(look.loopReady, false);
    assert.notEqual(look.tag, 'none', 'the lens tag reads "realm offline"');
    assert.equal((await rig.calls('realm_loop_data')).length, 1);
    assert.ok(!(await rig.consoleLines()).some((l) => l.includes('recorded loop')));
  } finally {
    await rig.close();
  }
});

test('the loop bytes from the native side make the recorded loop ready once the world is down', async () => {
  const rig = await openPage(browser, { mode: 'app', world: world({ realmLoopBase64: 'GkXfo0AAAAAAAAAA' }) });
  try {
    await waitFor(() => offline(rig), 'realm-offline');
    await rig.idle();
    const loop = await rig.page.evaluate(() => {
      const v = document.getElementById('realm-loop');
      return { ready: v.classList.contains('ready'), src: v.src };
    });
    assert.equal(loop.ready, true);
    assert.match(loop.src, /^blob:/);
    assert.equal((await rig.calls('realm_loop_data')).length, 1);
    assert.ok((await rig.consoleLines()).some((l) => l.endsWith('realm backdrop: playing the recorded loop')));
  } finally {
    await rig.close();
  }
});

test('the world site up: the frame loads and hears the tab every 800 ms, at its exact origin only', async () => {
  const site = worldSite();
  const rig = await openPage(browser, { mode: 'app', world: world(), routes: [site.route], clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    await waitFor(() => frameOf(rig, WORLD_HOST), 'the world frame');
    assert.equal(site.pages[0], 'https://velkor28.net/?wallpaper&src=quillarc');
    assert.equal(await offline(rig), false);
    const frame = frameOf(rig, WORLD_HOST);
    await frame.waitForFunction(() => window.__got);
    const got = () => frame.evaluate(() => window.__got.slice());
    const n0 = (await got()).length;
    await rig.page.clock.runFor(800 * 5);
    await waitFor(async () => (await got()).length >= n0 + 5, 'five messages');
    await rig.page.clock.runFor(400);
    await new Promise((r) => setTimeout(r, 200));
    const msgs = await got();
    assert.equal(msgs.length, n0 + 5, 'one message per 800 ms');
    for (const m of msgs) {
      assert.equal(m.origin, 'http://quillarc.localhost');
      assert.deepEqual(Object.keys(m.data).sort(), ['qxHidePlaque', 'qxLangTab']);
      assert.equal(m.data.qxLangTab, false);
    }
    const hall = await rig.page.evaluate(() => document.body.classList.contains('view-gates'));
    assert.equal(msgs.at(-1).data.qxHidePlaque, hall);

    // The frame leaves for another origin: it must hear nothing from the page.
    await frame.evaluate(() => { location.href = 'https://other.example/'; });
    await waitFor(() => frameOf(rig, 'other.example'), 'the frame elsewhere');
    const elsewhere = frameOf(rig, 'other.example');
    await elsewhere.waitForFunction(() => window.__got);
    await rig.page.clock.runFor(800 * 4);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await elsewhere.evaluate(() => window.__got.slice()), []);
  } finally {
    await rig.close();
  }
});

test('a probe answer after the 7 s limit changes nothing; the next probe that finds the world reloads the frame', async () => {
  const site = worldSite({ ping: 'hold' });
  const rig = await openPage(browser, { mode: 'app', world: world(), routes: [site.route], clock: { time: '2026-12-16T09:30:00Z' } });
  try {
    await waitFor(() => site.heldPings.length === 1, 'the first probe');
    await rig.page.clock.runFor(6900);
    assert.equal(await offline(rig), false, 'still within the limit');
    await rig.page.clock.runFor(200);
    assert.equal(await offline(rig), true, 'down at 7 s');
    // The late answer arrives: ignored.
    await site.heldPings[0].fulfill({ status: 204, body: '' });
    await new Promise((r) => setTimeout(r, 300));
    await rig.idle();
    assert.equal(await offline(rig), true);

    const pagesBefore = site.pages.length;
    site.ping = 'up';
    await rig.page.clock.runFor(60000 - 7100);
    await waitFor(async () => !(await offline(rig)), 'the world back');
    await waitFor(() => site.pages.length > pagesBefore, 'the frame reloaded');
    assert.equal(await rig.page.$eval('#realm-world', (f) => f.getAttribute('src')), 'https://velkor28.net/?wallpaper&src=quillarc');
  } finally {
    await rig.close();
  }
});
