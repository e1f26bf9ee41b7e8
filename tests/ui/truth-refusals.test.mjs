// Every failure and refusal reads as what happened, the same in every skin:
// a refusal or an older release found by a check the player asked for shows
// and is logged at once, the heartbeat's is logged and leaves the screen;
// the mirrors off and nothing published are states, not failures; a failed
// sync names the release the folder holds and the file that failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clickButton, tick } from './lib/stage.mjs';
import { SKINS, shown, railSig } from './lib/screen.mjs';
import { wireGate, enter, waitShown, waitLog, mirrorWords, openHall, cardOf } from './lib/truth.mjs';

const FOUND = {
  refused: {
    manifest: { refuse: 'signature: the manifest is not signed with a trusted key', kind: 'signature', reason: 'untrusted key' },
    says: /manifest refused/i, log: /client: status.* refused: signature: the manifest/,
  },
  older: {
    manifest: { refuse: 'the mirrors serve release 2, below release 3 in this folder', kind: 'older' },
    says: /older release/i, log: /client: status.* older: the mirrors serve release 2/,
  },
};

test('a refusal or an older release found by a re-check shows at once; the heartbeat only logs it', async () => {
  for (const [name, c] of Object.entries(FOUND)) {
    for (const skin of SKINS) {
      const rig = await wireGate(skin, { state: 'uptodate', held: '3' }, { manifests: { client: { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 2, bytes: 2048 } } });
      const where = `${skin} ${name}`;
      try {
        await enter(rig);
        await waitShown(rig, /up to date/i, where);
        await rig.page.evaluate((m) => {
          window.__QX_FAKE__.setManifest('client', Object.assign({ schema: 2, version: '2' }, m));
          window.__QX_FAKE__.emit('qx://refresh-status', null);
        }, c.manifest);
        await waitLog(rig, c.log);
        await rig.page.evaluate(() => window.__QX_FAKE__.settle());
        const kept = await shown(rig);
        assert.match(kept, /up to date/i, `${where}: the heartbeat changed the screen`);
        assert.doesNotMatch(kept, c.says, `${where}: the heartbeat changed the screen`);

        // The player picks the build again: the check is theirs.
        await rig.page.evaluate(() => qx.ui.selectBuild('client', 'client'));
        await waitShown(rig, c.says, where);
        await waitLog(rig, c.log, 2);
        const text = await shown(rig);
        assert.doesNotMatch(text, /up to date|✓ Verified/i, `${where}: still claims the check passed`);
        assert.match(text, /stays as it is/, `${where}: the installed client is kept`);
        assert.equal(await railSig(rig), false, `${where}: the rail's signature tick`);
        if (name === 'older') {
          // Every mirror that answered serves only the older release.
          const words = (await mirrorWords(rig)).filter((w) => !/^(off|OFFLINE)$/.test(w));
          assert.ok(words.length > 0, where);
          for (const w of words) assert.match(w, /older release/, `${where}: a mirror reads ${w}`);
        }
        // The hall's card reads the same verdict.
        await openHall(rig);
        assert.match((await cardOf(rig, 'g1')).state, c.says, `${where}: the hall card`);
        assert.deepEqual(rig.pageErrors, [], where);
      } finally {
        await rig.close();
      }
    }
  }
});

test('the mirrors off and nothing published read as states, never as a failed download', async () => {
  const cases = {
    'mirrors off': { client: { state: 'uptodate', held: '3' }, extra: { offline: true }, tab: 'client', says: /offline|not reached|couldn.t reach/i },
    'no Ragexe published': { client: { state: 'uptodate', held: '3' }, extra: { manifests: { ragexe: null } }, tab: 'ragexe', says: /not published|nothing published/i },
  };
  for (const [name, c] of Object.entries(cases)) {
    for (const skin of SKINS) {
      const rig = await wireGate(skin, c.client, c.extra);
      const where = `${skin} ${name}`;
      try {
        await enter(rig);
        if (c.tab !== 'client') {
          await rig.page.evaluate((t) => qx.ui.selectBuild(t, t), c.tab);
          await rig.idle();
        }
        await waitShown(rig, c.says, where);
        const text = await shown(rig);
        assert.doesNotMatch(text, /failed|went wrong|\berror\b/i, `${where}: reads as a failure`);
        assert.doesNotMatch(text, /ready to (install|download)/i, `${where}: the installed product`);
        assert.equal(await railSig(rig), false, `${where}: the rail's signature tick`);
        assert.deepEqual(rig.pageErrors, [], where);
      } finally {
        await rig.close();
      }
    }
  }
});

test('a sync that fails on one missing file names the release the folder holds and that file', async () => {
  for (const skin of SKINS) {
    const rig = await wireGate(skin, { state: 'update', held: '2', plan_bytes: 1024 }, {
      catalog: { clients: [{ date: '2027-02-01', name: 'VELKOR28 Full Client', channel: 'client', status: 'available' }], ragexes: [] },
      manifests: { client: { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 2, bytes: 2048 } },
    });
    try {
      await enter(rig);
      await waitShown(rig, /update/i, skin);
      await rig.page.evaluate(() => qx.ui.render());
      await rig.page.evaluate(() => {
        const b = Array.from(document.querySelectorAll('#controls button, #m-actions button, #r-side button')).find((x) => /^update/i.test(x.textContent.trim()) && x.getClientRects().length);
        b.click();
      });
      await rig.idle();
      const rows = [
        { host: 'mirror1.quillarc.example', city: 'Dallas', state: 'failing', up: true, reason: 'not found', latency_ms: 30, rate_mbps: 0, total_mb: 0 },
        { host: 'mirror2.quillarc.example', city: 'New York', state: 'up', up: true, reason: null, latency_ms: 40, rate_mbps: 0, total_mb: 0 },
      ];
      await rig.fake('emit', 'qx://progress', tick({ done_bytes: 512, total_bytes: 1024, rate_mbps: 1.5, mirrors: rows }));
      await rig.fake('phase', 'client', 'downloading');
      await rig.fake('phase', 'client', 'error', 'http: data/sprite.grf: HTTP 404', null, {
        verdict: 'update', held: '2', offered: '3',
        failure: { kind: 'http', reason: 'not found', path: 'data/sprite.grf', message: 'http: data/sprite.grf: HTTP 404' },
      });
      await rig.idle();
      await waitShown(rig, /data\/sprite\.grf/, skin);
      const text = await shown(rig);
      assert.match(text, /build 2,/, `${skin}: the release the folder holds`);
      assert.doesNotMatch(text, /build (3|2027-02-01),/, `${skin}: names the release it did not install`);
      assert.doesNotMatch(text, /couldn.t reach|not reached|mirrors offline/i, `${skin}: one missing file is not the mirrors off`);
      const words = await mirrorWords(rig);
      assert.ok(!words.some((w) => /^(off|OFFLINE)$/.test(w)), `${skin}: a mirror that lacked one file reads ${words}`);
      if (skin === 'realm') {
        const installed = await rig.page.$eval('#r-lineage .r-lnode:not(.latest) .val', (e) => e.textContent);
        assert.equal(installed, '2', 'realm: INSTALLED');
      }
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});
