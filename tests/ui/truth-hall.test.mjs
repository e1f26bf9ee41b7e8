// The hall card, the GATE dropdown and the stage read one verdict in every
// skin: an interrupted install, an offline listing and a refused manifest
// found by "Check all gates".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKINS, shown } from './lib/screen.mjs';
import { wireGate, enter, waitShown, waitLog, openHall, cardOf } from './lib/truth.mjs';

const MANIFEST = { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 4, bytes: 8 * 1048576 };

test('after an interrupted install the hall card offers to resume, as the stage does', async () => {
  for (const skin of SKINS) {
    const rig = await wireGate(skin, { state: 'install', plan_bytes: 4 * 1048576 }, { manifests: { client: MANIFEST }, gate: { installed: false } });
    try {
      await enter(rig);
      await waitShown(rig, /install interrupted/i, skin);
      await openHall(rig);
      const card = await cardOf(rig, 'g1');
      assert.equal(card.state, 'Install interrupted', `${skin}: the card`);
      assert.equal(card.first, 'Resume', `${skin}: the card's button`);
      assert.doesNotMatch(await rig.page.textContent('#gates .gh-count'), /not checked/, skin);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('an offline listing never calls an installed gate not installed', async () => {
  for (const skin of SKINS) {
    const rig = await wireGate(skin, { state: 'uptodate', held: '3' }, {
      offline: true,
      gates: [
        { id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true, client_build: '3', products: { client: { state: 'uptodate', held: '3' } } },
        { id: 'g2', name: 'Second', path: '/games/second', state: 'uptodate', installed: true, client_build: '3', products: { client: { state: 'uptodate', held: '3' } } },
      ],
    });
    try {
      await openHall(rig);
      for (const id of ['g1', 'g2']) assert.doesNotMatch((await cardOf(rig, id)).state, /not installed/i, `${skin}: card ${id}`);
      await rig.page.click('#gate-chip');
      const dd = await rig.page.$$eval('#gate-dd .stop[data-id]', (els) => els.map((e) => e.querySelector('.tag').textContent));
      const trust = await rig.page.textContent('#gate-dd .trust');
      assert.ok(!dd.some((t) => /not installed/i.test(t)), `${skin}: the dropdown says ${dd} above ${trust}`);
      assert.match(trust, /2 INSTALLED/, skin);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});

test('"Check all gates" that finds a refused manifest turns the card and the stage to it', async () => {
  for (const skin of SKINS) {
    const rig = await wireGate(skin, { state: 'uptodate', held: '3' }, { manifests: { client: MANIFEST } });
    try {
      await enter(rig);
      await waitShown(rig, /up to date/i, skin);
      await openHall(rig);
      assert.equal((await cardOf(rig, 'g1')).state, 'Up to date', skin);
      await rig.fake('setManifest', 'client', Object.assign({}, MANIFEST, { refuse: 'signature: not signed with a trusted key', kind: 'signature' }));
      await rig.page.click('#gh-check');
      await rig.idle();
      await waitShown(rig, /manifest refused/i, skin);
      assert.equal((await cardOf(rig, 'g1')).state, 'Manifest refused', `${skin}: the card`);
      assert.doesNotMatch(await rig.page.textContent('#gates .gh-foot'), /not checked against the mirrors yet/, `${skin}: the hall's foot`);
      await waitLog(rig, /client: gate check refused: signature/);
      await enter(rig);
      await waitShown(rig, /manifest refused/i, `${skin}: the stage`);
      assert.doesNotMatch(await shown(rig), /up to date/i, `${skin}: the stage`);
      assert.deepEqual(rig.pageErrors, [], skin);
    } finally {
      await rig.close();
    }
  }
});
