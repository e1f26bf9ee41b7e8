// The reading views: release notes per update channel with their chips,
// offer and refusals; the FAQ's jumps through the title bar chips' path.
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

const NOTES = [
  {
    date: '2026-08-01',
    chips: ['QUILLARC v1.0.12', '<i>chip</i>'],
    title: 'Title <img src=x onerror="window.__pwned=1">',
    body: [
      'Kept <b>bold</b>, but <i>italic</i> as text',
      '<img src=x onerror="window.__pwned=2"> and <B>upper</B> &amp; <b onclick="window.__pwned=3">attr</b>',
    ],
  },
  { date: '2026-07-01', title: 'No chips, no body' },
];

const list = (rig) =>
  rig.page.evaluate(() =>
    Array.from(document.querySelectorAll('#log-list .log-entry')).map((e) => ({
      past: e.classList.contains('past'),
      head: e.querySelector('.log-head').textContent,
      quiet: Array.from(e.querySelectorAll('.log-chip')).map((c) => c.classList.contains('quiet')),
      title: e.querySelector('.log-title').textContent,
      items: Array.from(e.querySelectorAll('.log-body li')).map((li) => li.innerHTML),
    }))
  );
const openTab = async (rig, which) => {
  await rig.page.click(`.titlebar .tab[data-tab="${which}"]`);
  await rig.idle();
};
const offer = (rig) =>
  rig.page.$eval('#cl-offer', (e) => (e.classList.contains('show') ? [e.textContent, e.querySelector('[data-cl-go]').getAttribute('data-cl-go')] : null));

test('changelog: only the literal bold tags become markup; entries after the first are past', async () => {
  const rig = await openPage(browser, { mode: 'app', world: { settings: { skin: 'cosmic' }, changelog: { 'changelog.json': NOTES } } });
  try {
    await openTab(rig, 'changelog');
    const classes = await rig.bodyClasses();
    assert.ok(classes.includes('view-changelog') && !classes.includes('view-gates'));
    assert.deepEqual((await rig.calls('fetch_changelog')).map((c) => c.args), [{ channel: 'stable' }]);
    const entries = await list(rig);
    assert.equal(entries.length, 2);
    assert.deepEqual(entries[0], {
      past: false,
      head: '2026-08-01QUILLARC v1.0.12<i>chip</i>',
      quiet: [false, false],
      title: 'Title <img src=x onerror="window.__pwned=1">',
      items: [
        'Kept <b>bold</b>, but &lt;i&gt;italic&lt;/i&gt; as text',
        '&lt;img src=x onerror="window.__pwned=2"&gt; and &lt;B&gt;upper&lt;/B&gt; &amp;amp; &lt;b onclick="window.__pwned=3"&gt;attr',
      ],
    });
    assert.deepEqual(entries[1], { past: true, head: '2026-07-01', quiet: [], title: 'No chips, no body', items: [] });
    assert.equal(await rig.page.$$eval('#log-list img, #log-list i', (els) => els.length), 0);
    assert.equal(await rig.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await offer(rig), null, 'reading the channel in force: no offer');
    const tabs = await rig.page.$$eval('.titlebar .tab.active', (els) => els.map((e) => e.dataset.tab));
    assert.deepEqual(tabs, ['changelog']);
    assert.equal(await rig.page.$$eval('.sel.active', (els) => els.length), 0, 'no build chip is active while reading');
  } finally {
    await rig.close();
  }
});

test('changelog chips: a late answer for the chip no longer chosen is dropped; refusals show the beta note or say why there are none', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: { settings: { skin: 'cosmic' }, changelog: { 'changelog.json': NOTES, 'changelog-beta.json': [] } },
  });
  try {
    const { page } = rig;
    await openTab(rig, 'changelog');
    await rig.fake('hold', 'fetch_changelog');
    await page.click('[data-cl="stable"]');
    await page.click('[data-cl="beta"]');
    await rig.idle();
    assert.deepEqual(await offer(rig), ["You're on stable. These are the beta builds, released early and before they're finished.SWITCH TO BETA", 'beta']);
    // The stable answer comes back while BETA is chosen: dropped.
    await rig.fake('unhold', 'fetch_changelog');
    await rig.fake('release', 'fetch_changelog', { value: [{ date: 'STALE', title: 'stale stable notes' }] });
    await rig.idle();
    assert.ok(!(await page.$eval('#log-list', (e) => e.textContent)).includes('STALE'), 'the stale stable answer is dropped');
    await rig.fake('release', 'fetch_changelog');
    await rig.idle();
    assert.match(await page.$eval('#log-list .cl-empty', (e) => e.textContent), /^No beta notes yet\./);
    assert.deepEqual(await page.$$eval('[data-cl].on', (els) => els.map((e) => e.dataset.cl)), ['beta']);

    // Refusals: beta shows its empty note quietly; stable says why it has no
    // notes, and never shows the page's own notes in their place.
    await rig.fake('override', 'fetch_changelog', { error: 'changelog unavailable' });
    await page.click('[data-cl="beta"]');
    await rig.idle();
    assert.match(await page.$eval('#log-list .cl-empty', (e) => e.textContent), /^No beta notes yet\./);
    assert.ok(!(await rig.consoleLines()).some((l) => l.includes('built-in')));
    for (const [error, words] of [
      ['changelog unavailable', /^Release notes are unavailable\.The mirrors could not be reached\. Check your connection/],
      ['http: https://mirror1.quillarc.example/quillarc/changelog.json: HTTP 404', /^No release notes are published yet\./],
    ]) {
      await rig.fake('override', 'fetch_changelog', { error });
      await page.click('[data-cl="stable"]');
      await rig.idle();
      assert.deepEqual(await list(rig), [], error);
      assert.match(await page.$eval('#log-list .cl-empty', (e) => e.textContent), words);
      assert.ok((await rig.consoleLines()).at(-1).endsWith(`changelog: unavailable · ${error}`));
    }
    // An empty stable list: nothing published, and the mirrors did answer.
    await rig.fake('override', 'fetch_changelog', { value: [] });
    await page.click('[data-cl="stable"]');
    await rig.idle();
    assert.match(await page.$eval('#log-list .cl-empty', (e) => e.textContent), /^No release notes yet\.The mirrors publish no notes/);
  } finally {
    await rig.close();
  }
});

test('the offer switches through the confirmed channel switch; after it the offer is gone', async () => {
  const rig = await openPage(browser, { mode: 'app', world: { settings: { skin: 'cosmic' }, changelog: { 'changelog-beta.json': NOTES } } });
  try {
    const { page } = rig;
    await openTab(rig, 'changelog');
    await page.click('[data-cl="beta"]');
    await rig.idle();
    await page.click('#cl-offer [data-cl-go="beta"]');
    assert.equal(await page.$eval('.era-modal h3', (e) => e.textContent), 'SWITCH TO BETA');
    await page.click('.era-modal .e-ok');
    await rig.idle();
    assert.deepEqual((await rig.calls('switch_update_channel')).map((c) => c.args), [{ channel: 'beta' }]);
    assert.equal(await offer(rig), null);
    await page.click('[data-cl="stable"]');
    await rig.idle();
    assert.deepEqual(await offer(rig), ["You're on beta. These are the finished releases, which may be behind the build you're running.SWITCH TO STABLE", 'stable']);
  } finally {
    await rig.close();
  }
});

test('FAQ: six entries; the translation jump on a gate without a client opens the need dialog over the FAQ; other jumps open their tab', async () => {
  const rig = await openPage(browser, {
    mode: 'app',
    world: {
      settings: { skin: 'cosmic' },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'install', products: { client: { state: 'install' } } }],
      active: 'g1',
    },
  });
  try {
    const { page } = rig;
    await openTab(rig, 'faq');
    assert.ok((await rig.bodyClasses()).includes('view-faq'));
    const items = await page.$$eval('.faq .fq-item', (els) => els.map((e) => [e.querySelector('.fq-stage').textContent, e.classList.contains('ran')]));
    assert.deepEqual(items, [
      ['NOTHING TO RUN', false], ['BLOCKED', false], ['NO WINDOW', false], ['MISSING RUNTIME', false], ['CRASH', false], ['RUNNING', true],
    ]);
    // The walkthrough steps show only while the built-in patcher build is selected.
    const qtut = () => page.$$eval('.faq .fq-qtut', (els) => els.filter((e) => getComputedStyle(e).display !== 'none').length);
    assert.ok((await rig.bodyClasses()).includes('is-velkor28'));
    assert.equal(await qtut(), 2);
    await page.evaluate(() => document.body.classList.remove('is-velkor28'));
    assert.equal(await qtut(), 0);

    await page.click('.faq .fq-jump[data-go="lang"] >> nth=0');
    await rig.idle();
    const classes = await rig.bodyClasses();
    assert.ok(classes.includes('view-faq') && !classes.includes('view-lang'), 'the FAQ stays');
    assert.deepEqual(
      await page.$eval('.gate-del-bg.open', (e) => [e.getAttribute('data-want'), e.querySelector('.gd-title').textContent]),
      ['client', 'Install the client first']
    );
    await page.click('.gate-del-bg.open .gd-cancel');

    await page.click('.faq .fq-jump[data-go="ragexe"]');
    await rig.idle();
    const after = await rig.bodyClasses();
    assert.ok(!after.includes('view-faq'));
    assert.equal(await rig.global('qx.state.activeTab'), 'ragexe');
    assert.equal(await page.$$eval('.titlebar .tab.active', (els) => els.length), 0, 'the FAQ tab is no longer marked');

    // The discord link goes through the allow-list.
    await openTab(rig, 'faq');
    await page.click('.faq .fq-foot [data-ext="discord"]');
    await rig.idle();
    assert.deepEqual((await rig.calls('open_url')).map((c) => c.args), [{ url: 'https://discord.gg/velkor28' }]);
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});

test('standalone: the reading tabs and the FAQ jumps work without the native side', async () => {
  const rig = await openPage(browser, { mode: 'standalone' });
  try {
    const { page } = rig;
    await page.click('.titlebar .tab[data-tab="changelog"]');
    assert.equal(await page.$$eval('#log-list .log-entry', (els) => els.length), 4, 'the built-in notes');
    await page.click('.titlebar .tab[data-tab="faq"]');
    await page.click('.faq .fq-jump[data-go="lang-prere"]');
    const classes = await rig.bodyClasses();
    assert.ok(classes.includes('view-lang') && !classes.includes('view-faq'));
    assert.equal(await rig.global('qx.state.selected.lang'), 'lang-prere');
    assert.deepEqual(rig.pageErrors, []);
  } finally {
    await rig.close();
  }
});
