// The step badges sit inside their chips in every skin: no rule of another
// part of the page (the walkthrough's) reaches the title bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './lib/rig.mjs';
import { gateWorld, enterCard } from './lib/stage.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('completed and pending step badges stay inside their chips, in every skin', async () => {
  for (const skin of ['realm', 'cosmic', 'minimal', 'minimal-light']) {
    const rig = await openPage(browser, {
      mode: 'app',
      world: gateWorld({
        settings: { skin },
        gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'uptodate', installed: true, products: { client: { state: 'uptodate' } } }],
      }),
    });
    try {
      await enterCard(rig, 'g1');
      const boxes = await rig.page.evaluate(() =>
        Array.from(document.querySelectorAll('.titlebar .step'))
          .filter((s) => s.getClientRects().length > 0)
          .map((s) => {
            const chip = s.closest('.sel, .gate-chip');
            const a = s.getBoundingClientRect(), b = chip.getBoundingClientRect();
            return { chip: chip.id, cls: s.className, w: a.width, h: a.height,
              inside: a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom };
          })
      );
      assert.ok(boxes.some((b) => /\bdone\b/.test(b.cls)), `${skin}: a completed badge is drawn`);
      for (const b of boxes) {
        assert.ok(b.inside, `${skin}: ${b.chip}'s badge (${b.cls}, ${b.w}×${b.h}) leaves its chip`);
        assert.ok(b.w <= 20 && b.h <= 20, `${skin}: ${b.chip}'s badge is ${b.w}×${b.h}`);
      }
      assert.deepEqual(rig.pageErrors, []);
    } finally {
      await rig.close();
    }
  }
});
