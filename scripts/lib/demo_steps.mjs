// The demo's steps inside the page, shared by the demo driver and its browser
// test. `run(fn, ...args)` evaluates `fn` (self-contained: it travels as
// source) in the page and resolves to its value.

import { until } from '../../tests/desktop/lib/rig.mjs';

// Clicks the first visible button whose text is `label` (in any letter case,
// as the skins draw it); false when none.
export function clickButton(label) {
  const found = [...document.querySelectorAll('button, .btn, [role="button"]')]
    .find((b) => b.offsetParent !== null && b.textContent.trim().toUpperCase() === label);
  if (!found) return false;
  found.click();
  return true;
}

// One look after INSTALL: answers the runtime check's dialog once it is open
// (it opens only when the page has the check's answer), and is true once the
// page has logged its started sync.
function startedOrAnswered() {
  const dialog = document.getElementById('rt-bg');
  if (dialog && dialog.classList.contains('open')) {
    document.getElementById('rt-go').click();
    return false;
  }
  const log = document.getElementById('console');
  return !!log && [...log.children].some((line) => line.textContent.includes('sync started · '));
}

// Presses INSTALL and goes on through the runtime check until the sync has
// started; rejects when it has not within `ms`.
export async function pressInstall(run, ms = 60000) {
  await until(() => run(clickButton, 'INSTALL'), ms, 'the INSTALL button');
  await until(() => run(startedOrAnswered), ms, 'the sync to start after INSTALL and the runtime check');
}

// True once the page has settled on "up to date" and says so in the headline
// of the skin on show (Realm, Minimal or Cosmic), so a picture shows it.
export function finishedShown() {
  const s = window.qx && window.qx.state;
  if (!s || s.tabState[s.activeTab] !== 'uptodate' || s.completing) return false;
  const heads = ['r-title', 'm-head', 'verb'].map((id) => document.getElementById(id))
    .filter((el) => el && el.offsetParent !== null).map((el) => el.textContent.trim().toUpperCase());
  return heads.length > 0 && heads.every((text) => text === 'UP TO DATE');
}

// What the page shows and last logged, for a demo that stops: the active
// tab's state, the stage's headline and the console's last lines.
export function pageReport() {
  const log = document.getElementById('console');
  const s = window.qx && window.qx.state;
  return {
    tab: s && typeof s.activeTab === 'string' ? s.activeTab : null,
    state: s && typeof s.activeTab === 'string' ? s.tabState[s.activeTab] : null,
    headline: ['r-title', 'm-head', 'verb'].map((id) => document.getElementById(id))
      .filter((el) => el && el.offsetParent !== null).map((el) => el.textContent.trim()).join(' | '),
    runtimeDialogOpen: !!document.getElementById('rt-bg')?.classList.contains('open'),
    console: log ? [...log.children].slice(-25).map((line) => line.textContent) : [],
  };
}
