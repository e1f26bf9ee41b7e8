// The shared ground of the screen tests: one browser per test file, the
// skins, and readers of what a page states.
import { before, after } from 'node:test';
import fs from 'node:fs';
import { launchBrowser, openPage } from './rig.mjs';
import { gateWorld } from './stage.mjs';

// The test file's browser, live from its first test to its end.
export let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

export const SKINS = ['realm', 'cosmic', 'minimal-dark', 'minimal-light'];
export const MB = 1048576;

// Only what is on screen: hidden skins and views are left out.
export const shown = (rig) => rig.page.evaluate(() => document.body.innerText);

export async function gate(skin, extra = {}) {
  return openPage(browser, { mode: 'app', world: gateWorld(Object.assign({ settings: { skin } }, extra)) });
}

// The total rate as the skin writes it, and the rate of each mirror it draws.
export function readRates() {
  const vis = (q) => Array.from(document.querySelectorAll(q)).filter((e) => e.getClientRects().length > 0);
  const num = (t) => {
    const m = /(<?)(\d+(?:\.\d+)?)\s*MB\/s/.exec(t || '');
    return m ? { less: m[1] === '<', n: Number(m[2]), text: m[0] } : null;
  };
  const body = document.body.classList;
  let total, parts;
  if (body.contains('realm')) {
    total = num(document.querySelector('#r-main .r-note')?.textContent);
    parts = vis('#realm .r-mcell .r').map((e) => num(e.textContent));
  } else if (body.contains('minimal')) {
    total = num(document.getElementById('m-sub')?.textContent);
    parts = vis('#m-legend .mm-rate').map((e) => num(e.textContent));
  } else {
    total = num(document.getElementById('rail-rate').textContent);
    parts = vis('.constellation .node .rate').map((e) => num(e.textContent.replace('MB/s', ' MB/s')));
  }
  return { total, parts: parts.filter(Boolean), text: document.body.innerText };
}

export const DATED = {
  catalog: {
    clients: [{ date: '2027-02-01', name: 'VELKOR28 Full Client', channel: 'client', status: 'available' }],
    ragexes: [{ date: '2027-01-20', name: 'Ragexe', channel: 'ragexe', status: 'available' }],
  },
  manifests: {
    client: { schema: 2, version: '3', title: 'VELKOR28 Full Client', files: 2, bytes: 3 * MB },
    ragexe: { schema: 2, version: '4', title: 'Ragexe', files: 1, bytes: MB },
  },
};

export const railSig = (rig) => rig.page.$eval('#rail-sig', (e) => getComputedStyle(e).visibility !== 'hidden' && e.getClientRects().length > 0);

// The contrast measure, run inside the page.
export const CONTRAST = fs.readFileSync(new URL('./contrast.js', import.meta.url), 'utf8');
