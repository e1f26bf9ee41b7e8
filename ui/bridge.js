// bridge.js — binds the page to the native side through the shell's script
// interface (window.__QX_SHELL__: invoke, listen, currentWindow). Without that
// interface it returns at once and the page stays a standalone demonstration.
//
// Built from ui/src/bridge/*.js by scripts/build_ui.mjs; edit those files.
//
// What tests may rely on:
// - Main-script globals (index.html), shared with this bridge by name:
//   MOCK, STATES, RX, C_RING, PATH_HTML, EXE_HTML, activeTab, tabState,
//   completing, CATALOG, selected, activeKind, render (wrapped here), setState,
//   startComplete, cfg, setRing, kindOf, markOf, renderTabs, positionDD,
//   toggleDD, closeDD, selectBuild, closeDonate, closeGh, $, esc2,
//   water (.level/.target/.mode), sparkTarget, railSigOk.
// - Hooks: onSelectBuild(kind, ch) (assigned here); canUseTab(kind) (null until
//   a later feature assigns it; only an exact false vetoes); window.QX_RATE (0
//   here); window.qxChannel() answers the update channel in force.
// - Body classes: realm | minimal [minimal-light] (none: Cosmic), hide-demo,
//   show-console, show-topnote, streams-off, show-banner, view-quill,
//   view-lang, view-changelog, view-faq, is-velkor28.
// - Console: #console holds one plain div per line, "<stamp>  <message>",
//   at most 200; every line is also invoked as append_log {line}.
// - The title bar (.titlebar) is marked data-qx-drag-region; a primary press on
//   the bar itself calls currentWindow().startDragging().
// - Outbound links (open_url must allow exactly these): LINKS.ktv
//   https://velkor28.net/, LINKS.site https://velkor28.net/quillarc/,
//   LINKS.discord https://discord.gg/velkor28, LINKS.coffee
//   https://buymeacoffee.com/velkor28, LINKS.github
//   https://github.com/velkor28/VELKOR28, LINKS.darezuvirar
//   https://github.com/darezuvirar/DArezuvirAR, FAQ_LINKS.directx
//   https://www.microsoft.com/en-us/download/details.aspx?id=35,
//   FAQ_LINKS.vcredist
//   https://www.techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one/
// Everything else in here is private to the bridge function.
(function () {
'use strict';

/* ---- bridge/10-start.js ---- */
// No shell interface: standalone demonstration, nothing of the bridge runs.
if (!window.__QX_SHELL__) return;

var SHELL = window.__QX_SHELL__;

// invoke answers a promise; a refusal rejects with the native text itself.
function inv(cmd, args) {
  try {
    return Promise.resolve(args === undefined ? SHELL.invoke(cmd) : SHELL.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e && e.message ? e.message : String(e));
  }
}
function listen(event, handler) { return SHELL.listen(event, handler); }
var appWindow = SHELL.currentWindow ? SHELL.currentWindow() : null;

// Neutralise the demonstration data before anything live is painted.
Object.keys(RX).forEach(function (k) { RX[k] = {}; });
['client', 'ragexe'].forEach(function (k) {
  (CATALOG[k] || []).forEach(function (row) { delete row.mark; });
});
(function () {
  var demo = document.getElementById('demo');
  if (demo) demo.remove();
})();
window.QX_RATE = 0;
document.querySelectorAll('.ver').forEach(function (el) { el.textContent = ''; });
document.getElementById('console').textContent = '';

// ---- formatting and shared derivations ----

var KB = 1024, MB = 1048576, GB = 1073741824;

function fmtSize(b) {
  b = Number(b) || 0;
  if (b >= GB) return (b / GB).toFixed(2) + ' GB';
  if (b >= MB) return (b / MB).toFixed(1) + ' MB';
  if (b >= KB) return (b / KB).toFixed(0) + ' KB';
  return b + ' B';
}

function fmtN(n) { return (Number(n) || 0).toLocaleString('en-US'); }

// Text for markup and attribute values alike: native, catalog and gate texts
// pass through here before they are joined into markup.
function esc(s) {
  if (s == null) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function relNameOf(kind) { return kind === 'client' ? 'FULL CLIENT' : 'RAGEXE'; }

// Builds are named by their catalog date, never by the manifest's version,
// whenever the catalog knows them.
function buildDateOf(p, kind, s) {
  var rows = CATALOG[kind] || [];
  for (var i = 0; i < rows.length; i++) {
    if (rows[i] && rows[i].channel === p) return rows[i].date;
  }
  if (s && s.version) return s.version;
  return '-';
}

function sizing(s, pr) {
  var total = (s && s.bytes) || (pr && pr.total_bytes) || 0;
  var need = (s && s.plan_bytes) || total;
  return { total: total, need: need };
}

// Only an unreachable network greys the mirror cells; a disk or verification
// error is not offline.
function isOffline(s, l) {
  return !!((s && s.state === 'offline') || (l && l.phase === 'offline'));
}

/* ---- bridge/15-live.js ---- */
// The live model per channel: what the native side last said about it.
// Fields: status (last StatusReply taken), phase, message, prog (last
// progress tick), gen (raised on each start click and phase event; a status
// answer is taken only when gen is unchanged since it was asked).
var live = {};

function ensureLive(ch) {
  if (!live[ch]) live[ch] = { status: null, phase: null, message: '', prog: null, gen: 0 };
  return live[ch];
}
ensureLive('client');
ensureLive('ragexe');

// The rail's signature tick stands only once a verified manifest answered.
function noteVerifiedStatus(s) {
  if (!s || !s.version || railSigOk) return;
  railSigOk = true;
  document.getElementById('rail-sig').style.visibility = '';
  render();
}

/* ---- bridge/20-render-wrap.js ---- */
// Every repaint of the install screen also repaints the skins and the step
// badges; one painter failing never stops the others.
if (typeof render === 'function') {
  (function () {
    var pageRender = render;
    render = function () {
      pageRender.apply(this, arguments);
      try { paintMinimal(); } catch (e) { console.error('minimal:', e); }
      try { paintRealm(); } catch (e) { console.error('realm:', e); }
      try { applyStepBadges(); } catch (e) { /* badges are decoration */ }
    };
  })();
}

/* ---- bridge/30-console.js ---- */
// The activity log and the outbound links.

var timeFmt = '12h';
var consoleEl = document.getElementById('console');
var CONSOLE_MAX = 200;

function two(n) { return (n < 10 ? '0' : '') + n; }

function fmtTime() {
  var d = new Date();
  var h = d.getHours(), m = two(d.getMinutes()), s = two(d.getSeconds());
  if (timeFmt === '24h') return two(h) + ':' + m + ':' + s;
  return two(h % 12 === 0 ? 12 : h % 12) + ':' + m + ':' + s + ' ' + (h < 12 ? 'AM' : 'PM');
}

// One line to the console and the log file; the console keeps the last 200.
function logLine(msg) {
  var line = fmtTime() + '  ' + (msg == null ? '' : String(msg));
  inv('append_log', { line: line }).catch(function () { /* the log file is best effort */ });
  var div = document.createElement('div');
  div.textContent = line;
  consoleEl.appendChild(div);
  while (consoleEl.children.length > CONSOLE_MAX) consoleEl.removeChild(consoleEl.firstElementChild);
  consoleEl.scrollTop = consoleEl.scrollHeight;
}

// The same exact strings as the native allow-list: it compares byte for byte.
var LINKS = {
  ktv: 'https://velkor28.net/',
  site: 'https://velkor28.net/quillarc/',
  discord: 'https://discord.gg/velkor28',
  coffee: 'https://buymeacoffee.com/velkor28',
  github: 'https://github.com/velkor28/VELKOR28',
  darezuvirar: 'https://github.com/darezuvirar/DArezuvirAR',
};
var FAQ_LINKS = {
  discord: LINKS.discord,
  directx: 'https://www.microsoft.com/en-us/download/details.aspx?id=35',
  vcredist: 'https://www.techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one/',
};

function openExt(url) {
  inv('open_url', { url: url }).catch(function (e) { logLine('open failed: ' + e); });
}

function openExtRow(event, what) {
  var el = event.target && event.target.closest ? event.target.closest('[data-ext]') : null;
  if (!el) return false;
  var key = el.getAttribute('data-ext');
  var url = Object.prototype.hasOwnProperty.call(FAQ_LINKS, key) ? FAQ_LINKS[key] : null;
  if (url) openExt(url);
  else logLine(what + ': no url for ' + key);
  return true;
}

(function wireLinks() {
  document.querySelectorAll('.titlebar .xicon').forEach(function (icon) {
    var tip = (icon.getAttribute('title') || '').toLowerCase();
    if (tip.indexOf('github') >= 0) return; // the source popover owns it
    if (tip.indexOf('discord') >= 0) {
      icon.style.cursor = 'pointer';
      icon.addEventListener('click', function (e) { e.preventDefault(); openExt(LINKS.discord); });
    }
  });
  document.querySelectorAll('.gh-pop .gh-src').forEach(function (row) {
    row.addEventListener('click', function (e) {
      e.preventDefault();
      openExt(row.getAttribute('data-gh') === 'roeng' ? LINKS.darezuvirar : LINKS.github);
    });
  });
  document.querySelectorAll('.credit .ktv').forEach(function (a) {
    a.style.cursor = 'pointer';
    a.addEventListener('click', function (e) { e.preventDefault(); openExt(LINKS.ktv); });
  });
  var site = document.getElementById('site-chip');
  if (site) site.addEventListener('click', function (e) { e.preventDefault(); openExt(LINKS.site); });
  document.querySelectorAll('.dp-row').forEach(function (row) {
    var m = row.querySelector('.m');
    if (m && m.textContent.toUpperCase().indexOf('COFFEE') >= 0) {
      row.addEventListener('click', function () { openExt(LINKS.coffee); });
    }
  });
  var faq = document.querySelector('.faq');
  if (faq) {
    faq.addEventListener('click', function (e) { openExtRow(e, 'faq'); });
    faq.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      if (openExtRow(e, 'faq')) e.preventDefault();
    });
  }
})();

/* ---- bridge/40-titlebar.js ---- */
// The frameless window: the bare title bar moves the window, its two buttons
// minimise and close it. Presses on the bar's children never start a move.
(function wireWindow() {
  var bar = document.querySelector('.titlebar');
  if (!bar || !appWindow) return;
  bar.setAttribute('data-qx-drag-region', '');
  bar.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.target !== bar) return;
    try { appWindow.startDragging(); } catch (err) { /* the shell may refuse */ }
  });
  var min = bar.querySelector('.wb-min'), close = bar.querySelector('.wb-close');
  if (min) min.addEventListener('click', function () { appWindow.minimize(); });
  if (close) close.addEventListener('click', function () { appWindow.close(); });
})();

/* ---- bridge/45-catalog.js ---- */
// The signed build catalog, the installable channels and the rows' marks.

function catalogRows(list) {
  if (!Array.isArray(list)) return [];
  return list.map(function (b) {
    b = b && typeof b === 'object' ? b : {};
    return {
      date: b.date,
      name: b.name,
      // A channel becomes a product key in commands; only a non-empty text counts.
      channel: typeof b.channel === 'string' && b.channel !== '' ? b.channel : null,
      status: b.status ? b.status : 'available',
    };
  });
}

function applyCatalog(answer) {
  var a = answer && typeof answer === 'object' ? answer : {};
  CATALOG = {
    client: catalogRows(a.clients),
    ragexe: catalogRows(a.ragexes),
    quill: CATALOG.quill,
    lang: CATALOG.lang,
  };
  ['client', 'ragexe'].forEach(function (kind) {
    var rows = CATALOG[kind];
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].channel && rows[i].status !== 'soon') { selected[kind] = rows[i].channel; break; }
    }
  });
  try { renderTabs(); } catch (e) { /* chips repaint on the next change */ }
}

function availChannels() {
  var out = [];
  ['client', 'ragexe'].forEach(function (kind) {
    (CATALOG[kind] || []).forEach(function (row) {
      if (row && row.channel && row.status !== 'soon' && out.indexOf(row.channel) < 0) out.push(row.channel);
    });
  });
  return out.length ? out : ['client', 'ragexe'];
}

var INSTALLED_STATES = ['uptodate', 'complete', 'verifying', 'downloading'];

function syncBuild(channel) {
  var row = null;
  ['client', 'ragexe'].forEach(function (kind) {
    if (!row) row = rowFor(kind, channel);
  });
  var l = live[channel];
  if (row && l) {
    var st = l.phase || (l.status && l.status.state);
    var mark = st === 'update' ? 'update' : INSTALLED_STATES.indexOf(st) >= 0 ? 'installed' : 'new';
    row.mark = mark;
    var s = l.status;
    if (s) {
      var meta;
      if (mark === 'update' && s.plan_bytes) {
        meta = fmtSize(s.plan_bytes) + ' to update';
      } else {
        var size = s.bytes ? fmtSize(s.bytes) : '';
        var files = s.files ? fmtN(s.files) + (s.files === 1 ? ' file' : ' files') : '';
        meta = size + (size && files ? ' · ' : '') + files;
      }
      row.meta = meta || row.name;
      noteVerifiedStatus(s);
    }
  }
  try { renderTabs(); } catch (e) { /* chips repaint on the next change */ }
}

// Shows a channel's display state from its phase. The live model replaces
// this with its own once it is wired; until then a channel paints as it is.
function showChannel(ch) {
  if (typeof show === 'function') { show(ch); return; }
  if (ch === activeTab) render();
}

onSelectBuild = function (kind, channel) {
  if (typeof leaveGateHall === 'function') leaveGateHall();
  if (kind === 'lang') {
    if (typeof langEraSelected === 'function') langEraSelected(channel);
    return;
  }
  if (kind === 'quill') {
    if (typeof quillSelected === 'function') quillSelected();
    return;
  }
  var l = ensureLive(channel);
  if (l.status) {
    showChannel(channel);
    if (l.status.dir) recheckQuietly(channel);
  } else if (typeof refresh === 'function') {
    refresh(channel);
  } else {
    render();
  }
  syncBuild(channel);
};

// Files may have changed on disk while another tab was shown: ask again
// without showing "checking". A late answer or one owned by a job changes nothing.
function recheckQuietly(channel) {
  var l = ensureLive(channel);
  var gen = l.gen || 0;
  inv('status', { product: channel }).then(function (s) {
    if ((l.gen || 0) !== gen || !s || s.busy) return;
    l.status = s;
    l.phase = s.state;
    if (typeof updateMirrors === 'function' && s.mirrors) updateMirrors(s.mirrors);
    syncBuild(channel);
    if (channel === activeTab) showChannel(channel);
  }, function () { /* a quiet re-check that fails keeps what is shown */ });
}

/* ---- bridge/50-settings.js ---- */
// Settings from the native side: the clock, the update channel and the skin.

var currentChannel = 'stable';

function paintChannel(ch) {
  currentChannel = ch === 'beta' ? 'beta' : 'stable';
  try { if (typeof clPaintChips === 'function') clPaintChips(); } catch (e) { /* view repaints later */ }
}

function applySkin(skin) {
  skin = skin == null ? '' : String(skin);
  try { window.localStorage.setItem('qx.skin', skin); } catch (e) { /* next start paints the default */ }
  var minimal = skin.indexOf('minimal') === 0;
  var realm = skin === 'realm';
  var bcl = document.body.classList;
  bcl.toggle('minimal', minimal);
  bcl.toggle('minimal-light', skin === 'minimal-light');
  bcl.toggle('realm', realm);
  try { if (typeof setRealmWorld === 'function') setRealmWorld(realm); } catch (e) { /* world layer optional */ }
  try { paintMinimal(); } catch (e) { /* ignored */ }
  try { paintRealm(); } catch (e) { /* ignored */ }
  try { drawWater(); } catch (e) { /* the water reads the new accent */ }
}

window.qxChannel = function () { return currentChannel; };

inv('get_settings').then(function (s) {
  s = s && typeof s === 'object' ? s : {};
  timeFmt = s.time_format || '12h';
  paintChannel(s.update_channel || 'stable');
  applySkin(s.skin || 'realm');
}, function () {
  applySkin('realm');
  paintChannel('stable');
});

/* ---- bridge/85-painters.js ---- */
// Skin painters and step badges called after every render. The Minimal and
// Realm screens and the badges fill these in; until then they paint nothing.
function paintMinimal() {}
function paintRealm() {}
function applyStepBadges() {}

/* ---- bridge/90-boot.js ---- */
// Start-up: version, catalog, then every installable channel asks its status.
(async function boot() {
  try {
    var version = await inv('app_version');
    document.querySelectorAll('.ver').forEach(function (el) { el.textContent = 'v' + String(version); });
  } catch (e) { /* the footer stays empty */ }

  var catalog = null, refused = false;
  try {
    catalog = await inv('fetch_catalog');
  } catch (e) {
    refused = true;
  }
  if (refused) {
    logLine('catalog unavailable, using built-in client/ragexe');
  } else {
    applyCatalog(catalog);
    var c = catalog && typeof catalog === 'object' ? catalog : {};
    var n = Array.isArray(c.clients) ? c.clients.length : 0;
    var m = Array.isArray(c.ragexes) ? c.ragexes.length : 0;
    logLine('catalog: ' + n + ' client build(s), ' + m + ' ragexe build(s)');
  }

  var channels = availChannels();
  channels.forEach(function (ch) {
    ensureLive(ch);
    tabState[ch] = 'checking';
  });
  render();
  renderTabs();
  logLine('quillarc starting, probing mirrors');

  if (typeof refresh === 'function') channels.forEach(function (ch) { refresh(ch, true); });
  if (typeof refreshQuill === 'function') refreshQuill();
  if (typeof refreshLang === 'function') refreshLang();
  if (typeof loadChangelog === 'function') {
    loadChangelog(typeof window.qxChannel === 'function' ? window.qxChannel() : 'stable');
  }
  if (typeof loadGates === 'function') loadGates(true);
})();
})();
