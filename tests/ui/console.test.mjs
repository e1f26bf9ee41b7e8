// The console inside the application (the fake native side present): every
// line also goes to the log file, at most 200 stay shown, and the time stamps
// follow the clock setting.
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

// One gate, its client installed and current; the manifest's version is not
// any of the demonstration's dates, so a canned figure cannot pass for it.
const WORLD = {
  settings: { skin: 'cosmic' },
  gates: [
    {
      id: 'g1',
      name: 'Main',
      path: '/games/main',
      state: 'uptodate',
      installed: true,
      products: { client: { state: 'uptodate' }, ragexe: { state: 'install' } },
    },
  ],
  active: 'g1',
  manifests: {
    client: { schema: 2, version: '2026-11-20', title: 'VELKOR28 Full Client', files: 4321, bytes: 3000000000 },
    ragexe: { schema: 2, version: '2026-11-20', title: 'Ragexe', files: 1, bytes: 17000000 },
  },
};

const STAMP = /^(\d{2}:\d{2}:\d{2}(?: [AP]M)?)  (.*)$/s;
const msgOf = (line) => {
  const m = STAMP.exec(line);
  return m ? m[2] : `<no stamp: ${line}>`;
};

async function clickSite(rig, times = 1) {
  await rig.page.evaluate((n) => {
    const chip = document.getElementById('site-chip');
    if (!chip) throw new Error('no #site-chip');
    for (let i = 0; i < n; i++) chip.click();
  }, times);
  await rig.idle();
}

test('every console line goes to append_log exactly as shown; 201 lines leave 200', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD });
  try {
    const shown0 = await rig.consoleLines();
    const log0 = await rig.logFile();
    assert.ok(shown0.length >= 2);
    assert.deepEqual(shown0, log0, 'console and log file agree after start-up');
    for (const l of log0) assert.match(l, STAMP);

    // Markup in a message is shown as text and logged unchanged.
    await rig.fake('override', 'open_url', { error: 'bad <b>bold</b> & co' });
    await clickSite(rig);
    let shown = await rig.consoleLines();
    assert.equal(msgOf(shown.at(-1)), 'open failed: bad <b>bold</b> & co');
    assert.equal(await rig.page.$('#console b'), null, 'no markup made from a message');
    // The site's address is on the allow-list; refuse it here to get a line per click.
    await rig.fake('override', 'open_url', { error: 'url not allowed' });

    // Push the console well past its cap, one refused link per line (each
    // with its own text: identical lines in a row fold into one).
    const before = (await rig.logFile()).length;
    const extra = 201;
    for (let i = 0; i < extra; i++) {
      await rig.fake('override', 'open_url', { error: i === extra - 1 ? 'url not allowed' : `url not allowed ${i}` });
      await clickSite(rig);
    }
    const log = await rig.logFile();
    shown = await rig.consoleLines();
    assert.equal(log.length, before + extra, 'the log file got every line');
    assert.equal(shown.length, 200, 'console keeps 200');
    assert.deepEqual(shown, log.slice(-200), 'console shows the newest 200 of what was logged');
    assert.equal(msgOf(shown.at(-1)), 'open failed: url not allowed');
    const appendCalls = await rig.calls('append_log');
    assert.equal(appendCalls.length, log.length, 'one append_log per line');
    assert.deepEqual(appendCalls.map((c) => c.args), log.map((line) => ({ line })));
  } finally {
    await rig.close();
  }
});

test('identical lines in a row fold into one console line with a count, and the log file says how often', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD });
  try {
    await rig.fake('override', 'open_url', { error: 'url not allowed' });
    await clickSite(rig, 5);
    const shown = await rig.consoleLines();
    assert.match(shown.at(-1), /  \(×5\) open failed: url not allowed$/);
    assert.equal(shown.filter((l) => l.includes('open failed')).length, 1, 'one console line');
    assert.equal((await rig.logFile()).filter((l) => l.includes('open failed')).length, 1, 'one log line so far');
    await rig.fake('override', 'open_url', { error: 'another refusal' });
    await clickSite(rig);
    const log = await rig.logFile();
    assert.match(log.at(-2), /  last message repeated 4 times$/);
    assert.match(log.at(-1), /open failed: another refusal$/);
  } finally {
    await rig.close();
  }
});

test('console lines from job events reach the log file too', async () => {
  const rig = await openPage(browser, { mode: 'app', world: WORLD });
  try {
    await rig.phase('ragexe', 'error', 'bad <b>bold</b> & co');
    const shown = await rig.consoleLines();
    assert.equal(msgOf(shown.at(-1)), 'ragexe: error - bad <b>bold</b> & co');
    assert.deepEqual(shown, (await rig.logFile()).slice(-shown.length));
  } finally {
    await rig.close();
  }
});

// Clock form -> (time of day, expected stamp).
const STAMPS = [
  ['12h', '2026-12-16T00:05:09Z', '12:05:09 AM'],
  ['12h', '2026-12-16T12:00:00Z', '12:00:00 PM'],
  ['12h', '2026-12-16T13:07:02Z', '01:07:02 PM'],
  ['12h', '2026-12-16T11:59:59Z', '11:59:59 AM'],
  ['24h', '2026-12-16T13:07:02Z', '13:07:02'],
  ['24h', '2026-12-16T00:05:09Z', '00:05:09'],
];

test('time stamps follow the 12-hour and 24-hour forms', async () => {
  for (const form of ['12h', '24h']) {
    const rig = await openPage(browser, {
      mode: 'app',
      world: { ...WORLD, settings: { ...WORLD.settings, time_format: form } },
      fixedTime: '2026-12-16T09:00:00Z',
    });
    try {
      await rig.fake('override', 'open_url', { error: 'url not allowed' });
      for (const [f, at, stamp] of STAMPS.filter((x) => x[0] === form)) {
        await rig.page.clock.setFixedTime(new Date(at));
        await clickSite(rig);
        const last = (await rig.logFile()).at(-1);
        assert.equal(last, `${stamp}  open failed: url not allowed`, `${f} at ${at}`);
        assert.equal((await rig.consoleLines()).at(-1), last);
      }
    } finally {
      await rig.close();
    }
  }
});

// A player on the 24-hour clock: the page learns it from the settings, which
// answer after the first lines of a start are logged. From the second start
// on, those lines carry the player's clock too, so the log holds one clock.
test('the lines of a start logged before the settings arrive carry the clock the player chose', async () => {
  const world = { ...WORLD, settings: { ...WORLD.settings, time_format: '24h' }, holds: ['get_settings'] };
  const runs = [];
  let storage = { 'qx.seenIntro': '1' };
  for (let run = 0; run < 2; run++) {
    const rig = await openPage(browser, { mode: 'app', world, storage, fixedTime: '2026-12-16T15:04:05' });
    try {
      while (!(await rig.fake('held', 'get_settings'))) await rig.idle();
      const early = await rig.logFile();
      await rig.fake('unhold', 'get_settings');
      await rig.fake('release', 'get_settings');
      await rig.idle();
      await rig.fake('override', 'open_url', { error: 'url not allowed' });
      await clickSite(rig);
      runs.push({ early, all: await rig.logFile() });
      storage = await rig.page.evaluate(() => ({ ...window.localStorage }));
    } finally {
      await rig.close();
    }
  }
  assert.ok(runs[0].early.length > 0 && runs[1].early.length > 0, 'lines are logged before the settings answer');
  // The first start cannot know the clock yet; once the settings came, it does.
  assert.ok(runs[0].early.every((line) => line.startsWith('03:04:05 PM  ')), runs[0].early.join('\n'));
  assert.equal(runs[0].all.at(-1), '15:04:05  open failed: url not allowed');
  for (const line of runs[1].all) assert.ok(line.startsWith('15:04:05  '), line);
});
