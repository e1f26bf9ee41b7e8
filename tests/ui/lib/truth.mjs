// What the verdict tests share: worlds whose answers carry the wire's
// verdict, and readers of what each skin shows of the mirrors and the log.
import { enterCard } from './stage.mjs';
import { gate } from './screen.mjs';

export const MAIN = { id: 'g1', name: 'Main', path: '/games/main' };

// One gate whose client is in `client` (a folder product entry), answered
// with the wire's verdicts.
export function wireGate(skin, client, extra = {}) {
  const g = Object.assign({}, MAIN, { state: client.state, installed: client.state !== 'install' || !!client.installed,
    products: { client, ragexe: { state: 'uptodate' } } }, extra.gate || {});
  const world = Object.assign({ wire: true, gates: [g] }, extra);
  delete world.gate;
  return gate(skin, world);
}

export async function enter(rig) {
  await enterCard(rig, 'g1');
}

// Waits until the visible text matches (a bounded wait, never a sleep).
export async function waitShown(rig, re, what) {
  try {
    await rig.page.waitForFunction(([src, flags]) => new RegExp(src, flags).test(document.body.innerText), [re.source, re.flags], { timeout: 8000 });
  } catch (e) {
    const text = await rig.page.evaluate(() => document.body.innerText);
    throw new Error(`${what || ''}: never showed ${re}; shows:\n${text.slice(0, 1500)}`);
  }
}

export async function waitLog(rig, re, count = 1) {
  try {
    await rig.page.waitForFunction(([src, flags, n]) => window.__QX_FAKE__.logFile.filter((l) => new RegExp(src, flags).test(l)).length >= n,
      [re.source, re.flags, count], { timeout: 8000 });
  } catch (e) {
    throw new Error(`the log never had ${count} line(s) like ${re}:\n${(await rig.logFile()).join('\n')}`);
  }
}

// The word or figure each drawn mirror shows, in the skin on show.
export const mirrorWords = (rig) =>
  rig.page.evaluate(() => {
    const b = document.body.classList;
    const sel = b.contains('realm') ? '#realm .r-mcell .r' : b.contains('minimal') ? '#m-legend .mm-rate' : '.constellation .node .rate';
    return Array.from(document.querySelectorAll(sel)).filter((e) => e.getClientRects().length > 0).map((e) => e.textContent.trim());
  });

export const openHall = async (rig) => {
  await rig.page.evaluate(() => qx.hooks.openGateHall());
  await rig.idle();
};

export const cardOf = (rig, id) =>
  rig.page.$eval(`#gates .gcard[data-id="${id}"]`, (c) => ({
    state: c.querySelector('.gc-state').textContent.trim(),
    first: c.querySelector('.gc-act button').textContent.trim(),
  }));
