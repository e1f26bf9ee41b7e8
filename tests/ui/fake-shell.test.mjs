// The fake native side against the commands' contracts, on a blank document:
// the page tests are only as good as the answers and refusals it gives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, ORIGIN } from './lib/rig.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Runs a list of [cmd, args] in order and returns each outcome.
async function run(rig, steps) {
  return rig.page.evaluate(async (list) => {
    const out = [];
    for (const [cmd, args] of list) {
      try {
        out.push({ ok: await window.__QX_SHELL__.invoke(cmd, args) });
      } catch (e) {
        out.push({ err: e });
      }
    }
    return out;
  }, steps);
}

const blank = (world) => openPage(browser, { mode: 'app', world, url: `${ORIGIN}/__blank__` });

test('refusals and guards follow the commands\' contracts', async () => {
  const rig = await blank({
    gates: [{ id: 'g1', name: 'Main', path: '/g/main' }, { id: 'g2', name: 'Two', path: '/g/two' }],
    active: 'g1',
    dialogs: { adopt_folder: ['/not/a/gate'] },
  });
  try {
    const r = await run(rig, [
      ['switch_update_channel', { channel: 'nightly' }],
      ['start_sync', { product: 'client', takeUpdates: false }],
      ['start_sync', { product: 'client', takeUpdates: false }],
      ['switch_update_channel', { channel: 'beta' }],
      ['reset_all'],
      ['set_active_instance', { id: 'g2' }],
      ['remove_instance', { id: 'g2' }],
      ['delete_instance_files', { id: 'g2' }],
      ['cancel_job', { product: 'client' }],
      ['start_sync', { product: 'velkor28', takeUpdates: false }],
      ['pick_dir', { product: 'ragexe' }],
      ['open_url', { url: 'https://example.com/' }],
      ['adopt_folder', {}],
      ['set_active_instance', { id: 'nope' }],
      ['quill_install'],
      ['realm_loop_data'],
      ['fetch_changelog', { channel: 'beta' }],
      ['set_settings', { workers: 'eight' }],
      ['start_sync', { product: 'client', takeUpdates: 'yes' }],
    ]);
    assert.deepEqual(r, [
      { err: 'unknown update channel' },
      { ok: null },
      { err: 'a client download is already running' },
      { err: 'a download is running, cancel it before switching channels' },
      { err: 'a download is running, cancel it before resetting' },
      { err: 'a download is running, finish or cancel it before switching gates' },
      { err: 'a download is running, cancel it first' },
      { err: 'a download is running, cancel it first' },
      { ok: null },
      { err: 'choose a folder for QUILL first' },
      { err: 'a gate is open, so the Ragexe installs into it' },
      { err: 'url not allowed' },
      { err: "That folder isn't a QUILLARC client (no .quillarc state found)." },
      { err: 'no such gate' },
      { err: 'choose a folder first' },
      { err: 'no cached realm loop' },
      { err: 'changelog not published' },
      { err: 'invalid args `workers` for command `set_settings`: invalid type: string, expected an unsigned integer' },
      { err: 'invalid args `takeUpdates` for command `start_sync`: invalid type: string, expected a boolean' },
    ]);
    // The cancel ended the job with the cancelled error phase and freed it.
    await rig.idle();
    const phases = await rig.page.evaluate(() => window.__QX_FAKE__.state.phases);
    assert.equal(phases.client, 'error');
    assert.deepEqual(await run(rig, [['set_active_instance', { id: 'g2' }]]), [{ ok: null }]);
  } finally {
    await rig.close();
  }
});

test('settings: defaults, clamping, dropped values, reset keeps the channel', async () => {
  const rig = await blank({ gates: [{ id: 'g1', name: 'Main', path: '/g/main' }], active: 'g1' });
  try {
    const r = await run(rig, [
      ['get_settings'],
      ['set_settings', { workers: 0, timeFormat: '24H', skin: 'minimal-light' }],
      ['get_settings'],
      ['set_settings', { workers: 99, timeFormat: '24h', skin: 'dark' }],
      ['get_settings'],
      ['switch_update_channel', { channel: 'stable' }],
      ['switch_update_channel', { channel: 'beta' }],
      ['reset_all'],
      ['get_settings'],
      ['list_instances'],
    ]);
    assert.deepEqual(r[0].ok, { workers: 8, time_format: '12h', skin: 'realm', update_channel: 'stable' });
    assert.deepEqual(r[2].ok, { workers: 1, time_format: '12h', skin: 'minimal-light', update_channel: 'stable' });
    assert.deepEqual(r[4].ok, { workers: 16, time_format: '24h', skin: 'minimal-light', update_channel: 'stable' });
    assert.deepEqual(r[5], { ok: null });
    // The second switch finds the update running and stores nothing.
    assert.deepEqual(r[6], { err: 'an update is already running' });
    assert.deepEqual(r[7], { ok: { forgot_gates: 1 } });
    assert.deepEqual(r[8].ok, { workers: 8, time_format: '12h', skin: 'realm', update_channel: 'stable' });
    assert.deepEqual(r[9].ok, { instances: [], active: null });
  } finally {
    await rig.close();
  }
});

test('status shapes: busy, offline, no folder, with a folder', async () => {
  const rig = await blank({
    gates: [{ id: 'g1', name: 'Main', path: '/g/main', products: { client: { state: 'update', plan_bytes: 5 } } }],
    active: 'g1',
  });
  try {
    let r = await run(rig, [['status', { product: 'client' }], ['status', { product: 'ragexe' }], ['status', { product: 'nope' }]]);
    assert.equal(r[0].ok.state, 'update');
    assert.equal(r[0].ok.plan_bytes, 5);
    assert.equal(r[0].ok.dir, '/g/main');
    assert.equal(r[0].ok.mirrors.length, 5);
    assert.equal(r[1].ok.state, 'install');
    assert.match(r[2].err, /^http: /);
    // A phase alone makes nothing busy; a running job does.
    await rig.fake('phase', 'client', 'downloading', '');
    r = await run(rig, [['status', { product: 'client' }], ['start_sync', { product: 'client' }], ['status', { product: 'client' }]]);
    assert.equal(r[0].ok.busy, undefined);
    assert.deepEqual(r[2].ok, { state: 'checking', busy: true, dir: '/g/main' });
    await rig.fake('phase', 'client', 'downloading', '');
    r = await run(rig, [['status', { product: 'client' }]]);
    assert.deepEqual(r[0].ok, { state: 'downloading', busy: true, dir: '/g/main' });
    await rig.page.evaluate(() => {
      window.__QX_FAKE__.world.offline = true;
    });
    r = await run(rig, [['status', { product: 'ragexe' }]]);
    assert.equal(r[0].ok.state, 'offline');
  } finally {
    await rig.close();
  }
});

test('held answers wait for release; events reach every listener', async () => {
  const rig = await blank({});
  try {
    const got = await rig.page.evaluate(async () => {
      const f = window.__QX_FAKE__;
      const seen = [];
      await window.__QX_SHELL__.listen('qx://phase', (e) => seen.push(e.payload.state));
      f.hold('app_version');
      let answered = null;
      const p = window.__QX_SHELL__.invoke('app_version').then((v) => (answered = v));
      await f.settle();
      const before = answered;
      f.release('app_version');
      await p;
      f.phase('client', 'checking', '');
      await f.settle();
      return { before, answered, seen };
    });
    assert.deepEqual(got, { before: null, answered: '1.0.12', seen: ['checking'] });
  } finally {
    await rig.close();
  }
});
