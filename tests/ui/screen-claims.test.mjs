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
          assert.match(q.rail, /nothing published/, `${skin} ${name}: the rail`);
          assert.equal(q.tag, 'Not published', `${skin} ${name}: the row agrees with the rail`);
        }
        assert.deepEqual(rig.pageErrors, [], skin);
      } finally {
        await rig.close();
      }
    }
  }
});
