// The page's one shared name. Each source file runs in a function of its own,
// so its names stay private; what the files and the bridge share lives here:
//   qx.state  data several files read or replace (MOCK, activeTab, tabState,
//             completing, STATES, RX, LANG_ERAS, CATALOG, selected, activeKind,
//             water, sparkTarget, railSigOk, QX_RATE)
//   qx.ui     painting and shared functions (render, setState, renderTabs,
//             selectBuild, kindOf, $, escText, escAttr, ...)
//   qx.hooks  calls between files and scripts, null until their owner sets them
window.qx = {
  state: {},
  ui: {},
  hooks: {
    onSelectBuild: null, // (kind, channel) after a build was selected
    canUseTab: null,     // (kind) -> exactly false vetoes a dropdown or a selection
    canUseRow: null,     // (kind, channel) -> exactly false vetoes selecting that row
    openGateHall: null,  // () shows the gate hall (the bridge)
    dismissIntro: null,  // () closes the first-run intro (the intro)
    channel: null,       // () -> the update channel in force (the bridge's settings)
    switchChannel: null, // (channel) asks for the confirmed channel switch (the bridge's settings)
    fitTitlebar: null,   // () sheds title-bar chrome until the row fits (the title-bar fit)
  },
};

// Standalone demonstration when the shell has not injected its interface.
qx.state.MOCK = !window.__QX_SHELL__;

// Read once: continuous animations stay off for the whole run.
qx.state.REDUCED = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

// The rail's signature tick: in the application only after a verified status.
qx.state.railSigOk = qx.state.MOCK;

qx.ui.$ = function (id) { return document.getElementById(id); };

// Text for markup: element content only.
qx.ui.escText = function (s) {
  if (s == null) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
};

// Text for a quoted attribute value (and content alike).
qx.ui.escAttr = function (s) {
  if (s == null) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
};
