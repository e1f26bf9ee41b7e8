// The page's scripts share one namespace object; every other name stays
// private to its file. This counts the names the page adds to the window
// (against a blank document of the same origin, with the same injected
// scripts) in both modes, prints the count, and fails at 15 or more.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, ORIGIN } from './lib/rig.mjs';

const LIMIT = 15;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Frames show up as numbered properties of the window; they are not names.
const ownNames = (page) => page.evaluate(() => Object.getOwnPropertyNames(window).filter((n) => !/^\d+$/.test(n)));

async function addedNames(mode) {
  const blank = await openPage(browser, { mode, url: `${ORIGIN}/blank-document` });
  let base;
  try {
    base = new Set(await ownNames(blank.page));
  } finally {
    await blank.close();
  }
  const rig = await openPage(browser, { mode });
  try {
    assert.deepEqual(rig.pageErrors, [], 'the page loads without errors');
    return (await ownNames(rig.page)).filter((n) => !base.has(n)).sort();
  } finally {
    await rig.close();
  }
}

for (const mode of ['app', 'standalone']) {
  test(`the page defines fewer than ${LIMIT} global names (${mode})`, async () => {
    const names = await addedNames(mode);
    console.log(`page globals (${mode}): ${names.length}: ${names.join(' ')}`);
    assert.ok(names.length < LIMIT, `${names.length} global names: ${names.join(' ')}`);
  });
}
