// The demo's steps inside the page, shared by the demo driver and its browser
// test. `run(fn, ...args)` evaluates `fn` (self-contained: it travels as
// source) in the page and resolves to its value.

import { until } from '../../tests/desktop/lib/rig.mjs';

// Clicks the stage's button `label` (in any letter case, as the skins draw
// it) once the page shows the open gate's install screen: the gate hall is
// closed and the active tab is ready to install. False until then. A gate
// card's own "Install" only enters the gate, so it never counts.
export function clickStageButton(label) {
  const s = window.qx && window.qx.state;
  if (!s || s.tabState[s.activeTab] !== 'install') return false;
  if (document.body.classList.contains('view-gates') || document.body.classList.contains('no-gate')) return false;
  // Where each skin puts the stage's buttons: Realm, Cosmic, Minimal.
  const found = [...document.querySelectorAll('#r-side button, #controls button, #m-actions button')]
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

// Presses the stage's INSTALL and goes on through the runtime check until the
// sync has started; rejects when it has not within `ms`.
export async function pressInstall(run, ms = 60000) {
  await until(() => run(clickStageButton, 'INSTALL'), ms, "the install screen's INSTALL button");
  await until(() => run(startedOrAnswered), ms, 'the sync to start after INSTALL and the runtime check');
}

// True once the page has settled on "up to date" and the skin on show says
// so everywhere a picture would show it: the headline (Realm, Minimal or
// Cosmic) and its panel. The Realm tray's state and the rail between its
// builds must read up to date, and no part of the stage may still show a
// moving state (a download's "downloading · 0%", say) beside the headline.
export function finishedShown() {
  const s = window.qx && window.qx.state;
  if (!s || s.tabState[s.activeTab] !== 'uptodate' || s.completing) return false;
  const shown = (el) => !!el && el.offsetParent !== null;
  const heads = ['r-title', 'm-head', 'verb'].map((id) => document.getElementById(id))
    .filter(shown).map((el) => el.textContent.trim().toUpperCase());
  if (heads.length === 0 || !heads.every((text) => text === 'UP TO DATE')) return false;
  if (shown(document.getElementById('r-title'))) {
    const rail = document.querySelector('#r-lineage .mid');
    const tray = document.getElementById('r-state');
    if (!rail || rail.textContent.trim().toLowerCase() !== 'up to date') return false;
    if (!tray || !tray.textContent.trim().toLowerCase().endsWith('up to date')) return false;
  }
  const moving = /\b(downloading|extracting|merging|paused|verifying|checking)\b/i;
  return ['realm', 'minimal', 'stage'].map((id) => document.getElementById(id))
    .filter(shown).every((stage) => !moving.test(stage.innerText));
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
