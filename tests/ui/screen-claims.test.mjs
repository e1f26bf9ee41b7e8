// What the page claims is what the core has said: the patcher claims no
// newer commit before one was learned, an installed product stays installed
// when nothing is published, mirror rows follow the status, the channel
// switch says what happened, and deletion counts and an absent changelog
// read as the core reported them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKINS, shown, gate } from './lib/screen.mjs';
import { enterCard } from './lib/stage.mjs';

const SHA = '0123456789abcdef0123456789abcdef01234567';

// The patcher's row (its tag in the chip's list) and everything on screen.
async function quillScreen(rig) {
  await rig.page.evaluate(() => qx.ui.selectBuild('quill', 'quill'));
  await rig.idle();
  await rig.page.waitForFunction(() => !/checking/.test(document.getElementById('rail-file').textContent), null, { timeout: 20000 });
  return {
    tag: await rig.page.$eval('#dd-quill .stop[data-ch="quill"] .tag', (e) => e.textContent),
    text: await shown(rig),
    rail: await rig.page.textContent('#rail-file'),
  };
}

test('the patcher claims no available, latest or none found commit before a commit was learned; row, panel and rail agree', async () => {
  const cases = {
    'nothing installed': { quill: {} },
    installed: { quill: { installed: { sha: SHA } }, settings: { install_dirs: { velkor28: '/opt/quill' } } },
  };
  for (const [name, extra] of Object.entries(cases)) {
    for (const skin of SKINS) {
      const rig = await gate(skin, Object.assign({}, extra, { settings: Object.assign({ skin }, extra.settings) }));
      try {
        await enterCard(rig, 'g1');
        const q = await quillScreen(rig);
        assert.doesNotMatch(q.tag, /Available|Update/i, `${skin} ${name}: the row`);
        assert.doesNotMatch(q.text, /\bAvailable\b|\blatest\b|none found|up to date/i, `${skin} ${name}: the panel`);
        if (name === 'installed') {
          assert.match(q.rail, /installed/, `${skin} ${name}: the rail`);
          assert.match(q.text, /0123456/, `${skin} ${name}: the installed commit`);
        } else {
          // GitHub not reached and GitHub listing nothing read alike: nothing is claimed.
          assert.match(q.rail, /GitHub not reached/, `${skin} ${name}: the rail`);
          assert.equal(q.tag, 'Not checked', `${skin} ${name}: the row agrees with the rail`);
        }
        assert.deepEqual(rig.pageErrors, [], skin);
      } finally {
        await rig.close();
      }
    }
  }
});

// The lines of the screen that name the newest release on the mirrors'
// side; with nothing published there must be none.
const claimsLatest = (text) => text.split('\n').map((l) => l.trim()).filter((l) => /^(latest|available|current)$/.test(l));

test('an installed client with nothing published keeps reading installed at its release', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      manifests: { client: { refuse: undefined } },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'unknown', installed: true, client_build: '2026-03-02',
        products: { client: { state: 'unpublished' } } }],
    });
    try {
      await enterCard(rig, 'g1');
      const text = await shown(rig);
      assert.match(text, /nothing published|not published/i, `${skin}: says nothing is published`);
      assert.match(text, /Installed|stays as it is/, `${skin}: installed`);
      assert.match(text, /2026-03-02/, `${skin}: at its release`);
      assert.doesNotMatch(text, /not installed|ready to (install|download)/i, skin);
      assert.deepEqual(claimsLatest(text), [], `${skin}: no newest release is claimed`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('an installed Ragexe whose release is withdrawn keeps reading installed, and nothing published', async () => {
  for (const skin of SKINS) {
    const rig = await gate(skin, {
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true,
        products: { client: { state: 'uptodate' }, ragexe: { state: 'uptodate' } } }],
      manifests: { ragexe: { schema: 2, version: '2025-07-16', title: 'Ragexe 2025-07-16', files: 1, bytes: 16 * 1048576 } },
    });
    try {
      await enterCard(rig, 'g1');
      await rig.page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
      await rig.idle();
      assert.match(await shown(rig), /up to date/i, `${skin}: installed and current first`);
      await rig.fake('override', 'status', { value: { state: 'unpublished', mirrors: [] } });
      await rig.page.evaluate(() => qx.ui.selectBuild('client', 'client'));
      await rig.idle();
      await rig.page.evaluate(() => qx.ui.selectBuild('ragexe', 'ragexe'));
      await rig.idle();
      const text = await shown(rig);
      assert.match(text, /nothing published|not published/i, `${skin}: the mirrors' answer`);
      assert.match(text, /Installed|stays as it is/, `${skin}: installed`);
      assert.match(text, /2025-07-16/, `${skin}: at its release`);
      assert.doesNotMatch(text, /not installed|ready to (install|download)/i, skin);
      assert.deepEqual(claimsLatest(text), [], `${skin}: no newest release is claimed`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('mirror rows follow the status: up, off, and behind for a mirror that serves an older release', async () => {
  const rows = ['Dallas', 'New York', 'Chicago', 'Amsterdam', 'Los Angeles'].map((city, i) =>
    ({ host: `mirror${i + 1}.quillarc.example`, city, up: i !== 3, behind: i === 2, latency_ms: i === 3 ? 18446744073709552000 : 30 + i, rate_mbps: 0, total_mb: 0 }));
  const cells = (rig) => rig.page.evaluate(() => {
    const b = document.body.classList;
    const sel = b.contains('realm') ? '#realm .r-mcell' : b.contains('minimal') ? '#m-legend .mm' : '.constellation .node';
    return Array.from(document.querySelectorAll(sel)).map((e) => ({ text: e.textContent, off: /\b(off|offline)\b/.test(e.className) }));
  });
  for (const skin of SKINS) {
    const rig = await gate(skin, { mirrors: rows });
    try {
      await enterCard(rig, 'g1');
      const c = await cells(rig);
      assert.equal(c.length, 5, skin);
      assert.deepEqual(c.map((x) => x.off), [false, false, false, true, false], `${skin}: only the mirror that is down reads off`);
      assert.match(c[2].text, /older release/i, `${skin}: the lagging mirror says so`);
      assert.doesNotMatch(c[0].text + c[1].text + c[4].text, /older release/i, `${skin}: the current mirrors`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('a switch to beta with nothing published says beta is stored and the build unchanged; switching back speaks of no beta', async () => {
  const failures = [
    'the beta channel has nothing published yet, so nothing changed',
    'http: https://mirror1.quillarc.example/quillarc/launcher-beta/latest.json: HTTP 404',
  ];
  for (const skin of SKINS) {
    for (const message of failures) {
      const rig = await gate(skin);
      try {
        const { page } = rig;
        await page.click('#rail-settings');
        await page.click('#settings-pop [data-uc="beta"]');
        await page.click('.era-modal .e-ok');
        await rig.idle();
        await rig.emit('qx://selfupdate', { state: 'error', message });
        const card = await page.$eval('.su-pop', (e) => e.textContent);
        assert.match(card, /beta is stored/i, `${skin}: ${card}`);
        assert.match(card, /this build is unchanged/i, `${skin}: ${card}`);
        assert.match(card, /nothing published/i, `${skin}: ${card}`);
        assert.doesNotMatch(card, /update failed|HTTP 404/i, `${skin}: no raw failure on the card`);
        assert.ok((await rig.consoleLines()).some((l) => /channel switch: beta stored, this build unchanged/.test(l)), `${skin}: the log`);
        await page.click('.su-pop');
        await page.click('#rail-settings');
        await page.click('#settings-pop [data-uc="stable"]');
        const body = await page.$eval('.era-modal', (e) => e.textContent);
        assert.match(body, /SWITCH TO STABLE/, skin);
        assert.doesNotMatch(body, /beta/i, `${skin}: the build never changed, so no beta is spoken of: ${body}`);
        assert.deepEqual(rig.pageErrors, [], skin);
      } finally {
        await rig.close();
      }
    }
  }
});

test('an absent changelog reads as not published when the mirrors answered so, and as unavailable only without them', async () => {
  for (const skin of SKINS) {
    for (const [extra, words, not] of [
      [{}, /No release notes are published yet/, /Check your connection|unavailable/i],
      [{ offline: true }, /unavailable/i, /published yet/],
    ]) {
      const rig = await gate(skin, extra);
      try {
        await rig.page.click('.titlebar .tab[data-tab="changelog"]');
        await rig.idle();
        const text = await rig.page.$eval('#log-list', (e) => e.textContent);
        assert.match(text, words, `${skin}: ${text}`);
        assert.doesNotMatch(text, not, `${skin}: ${text}`);
        assert.deepEqual(rig.pageErrors, [], skin);
      } finally {
        await rig.close();
      }
    }
  }
});
