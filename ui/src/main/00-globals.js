// Page-wide names shared with bridge.js. Everything the bridge reassigns is a
// `var` or a function declaration, so both scripts see one binding.

// Standalone demonstration when the shell has not injected its interface.
var MOCK = !window.__QX_SHELL__;

// Read once: continuous animations stay off for the whole run.
var REDUCED = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

function $(id) { return document.getElementById(id); }

// Escaping for the main script's own markup.
function esc2(s) {
  if (s == null) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Hooks the bridge fills in the application; null in the standalone page.
var onSelectBuild = null; // (kind, channel) after a build was selected
var canUseTab = null;     // (kind) -> exactly false vetoes a dropdown or a selection

// The rail's signature tick: in the application only after a verified status.
var railSigOk = MOCK;
