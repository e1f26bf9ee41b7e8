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
//   here); window.qxChannel() answers the update channel in force;
//   window.qxSwitchChannel(ch) asks for the confirmed channel switch.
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

// Two sizes in one unit read "1.62 / 4.10 GB"; the unit is written once.
function fmtPair(a, b) {
  var x = fmtSize(a), y = fmtSize(b);
  var ux = x.slice(x.lastIndexOf(' ')), uy = y.slice(y.lastIndexOf(' '));
  return (ux === uy ? x.slice(0, -ux.length) : x) + ' / ' + y;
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

function given(v) { return v !== undefined && v !== null; }

// A 0 is a value (nothing left to fetch); only an absent size falls through.
function sizing(s, pr) {
  var total = s && given(s.bytes) ? s.bytes : pr && given(pr.total_bytes) ? pr.total_bytes : 0;
  var need = s && given(s.plan_bytes) ? s.plan_bytes : total;
  return { total: Number(total) || 0, need: Number(need) || 0 };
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

onSelectBuild = function (kind, channel) {
  hideGates();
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
    show(channel);
    if (l.status.dir) recheckQuietly(channel);
  } else {
    refresh(channel);
  }
  syncBuild(channel);
};

// Files may have changed on disk while another tab was shown: ask again
// without showing "checking". An answer the live model drops (a job, a phase
// or a gate switch came in meanwhile) or one owned by a job changes nothing.
function recheckQuietly(channel) {
  var l = ensureLive(channel);
  statusFor(channel).then(function (s) {
    if (!s || s.busy) return;
    l.status = s;
    l.phase = s.state;
    updateMirrors(s.mirrors);
    syncBuild(channel);
    if (channel === activeTab) show(channel);
  }, function () { /* a quiet re-check that fails keeps what is shown */ });
}

/* ---- bridge/47-confirm-modal.js ---- */
// The page's one generic confirmation: a title, a body and CANCEL beside a
// confirming button. A second call while one is open replaces it, and the
// replaced one's callbacks never run.

var eraBg = document.createElement('div');
eraBg.className = 'era-bg';
document.body.appendChild(eraBg);

// opts: {title, body, bodyHtml, ok, onOk, onCancel}. title, ok and body are
// plain text; bodyHtml is the page's own markup, used unchanged.
function confirmModal(opts) {
  opts = opts || {};
  var body = opts.bodyHtml != null ? String(opts.bodyHtml) : '<p>' + esc(opts.body) + '</p>';
  eraBg.innerHTML = '<div class="era-modal" role="alertdialog" aria-modal="true"><h3>' + esc(opts.title) + '</h3>' + body +
    '<div class="m-btns"><button type="button" class="e-cancel">CANCEL</button><button type="button" class="e-ok">' + esc(opts.ok) + '</button></div></div>';
  eraBg.classList.add('show');
  function close(cb) {
    eraBg.classList.remove('show');
    eraBg.onclick = null;
    if (typeof cb === 'function') cb();
  }
  eraBg.onclick = function (e) {
    if (e.target === eraBg || e.target.closest('.e-cancel')) { close(opts.onCancel); return; }
    if (e.target.closest('.e-ok')) close(opts.onOk);
  };
}

/* ---- bridge/50-settings.js ---- */
// Settings from the native side and the settings popover: connections, the
// update channel (a confirmed switch that replaces the running build), the
// console clock, the skin, and the reset that forgets every gate and
// preference but no file.

var currentChannel = 'stable';
var lastMinTheme = 'dark';
var UC_NOTE = { stable: 'finished releases, after testing', beta: 'early builds; expect rough edges' };

var settingsPop = document.createElement('div');
settingsPop.className = 'settings-pop';
settingsPop.id = 'settings-pop';
settingsPop.innerHTML =
  '<div class="sp-title">SETTINGS</div>' +
  '<div class="sp-row"><span class="sp-k">connections</span><span class="sp-chips">' +
  ['4', '8', '12', '16'].map(function (n) { return '<button type="button" class="sp-chip" data-w="' + n + '">' + n + '</button>'; }).join('') +
  '</span></div><div class="sp-note">parallel mirror connections, applied to the next download</div>' +
  '<div class="sp-row"><span class="sp-k">updates</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-uc="stable">STABLE</button><button type="button" class="sp-chip beta" data-uc="beta">BETA</button>' +
  '</span></div><div class="sp-note" id="sp-uc-note">' + UC_NOTE.stable + '</div>' +
  '<div class="sp-row"><span class="sp-k">log clock</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-tf="24h">24H</button><button type="button" class="sp-chip" data-tf="12h">AM/PM</button></span></div>' +
  '<div class="sp-row"><span class="sp-k">interface</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-skin="realm">REALM</button><button type="button" class="sp-chip" data-skin="cosmic">COSMIC</button>' +
  '<button type="button" class="sp-chip" data-skin="minimal">MINIMAL</button></span></div>' +
  '<div class="sp-row" id="sp-theme-row"><span class="sp-k">minimal theme</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-mt="dark">DARK</button><button type="button" class="sp-chip" data-mt="light">LIGHT</button></span></div>' +
  '<div class="sp-sep"></div><button type="button" class="sp-danger" id="sp-reset">RESET QUILLARC</button>';
document.body.appendChild(settingsPop);

var resetBg = document.createElement('div');
resetBg.className = 'modal-bg';
resetBg.innerHTML =
  '<div class="modal" role="alertdialog" aria-modal="true"><h3>RESET QUILLARC?</h3>' +
  '<p>This clears your <b>gate list and settings</b>. It does <b>not</b> delete any game files.</p>' +
  '<ul class="m-list"><li>· forgets every gate (your installs stay on disk)</li><li>· resets settings, skin, and mirror choices</li></ul>' +
  '<p>Your clients re-add any time with <b>Add existing folder</b>. To delete a client\u2019s files, use that gate\u2019s menu.</p>' +
  '<div class="m-btns"><button type="button" id="m-cancel">CANCEL</button><button type="button" id="m-confirm">FORGET &amp; RESET</button></div></div>';
document.body.appendChild(resetBg);

// Marks the chip of one row whose attribute equals value (none when no chip
// does).
function markChip(attr, value) {
  settingsPop.querySelectorAll('[' + attr + ']').forEach(function (c) {
    c.classList.toggle('on', value != null && c.getAttribute(attr) === String(value));
  });
}

function paintChannel(ch) {
  currentChannel = ch === 'beta' ? 'beta' : 'stable';
  try { if (typeof clPaintChips === 'function') clPaintChips(); } catch (e) { /* view repaints later */ }
  markChip('data-uc', currentChannel);
  var note = document.getElementById('sp-uc-note');
  note.textContent = UC_NOTE[currentChannel];
  note.classList.toggle('warn', currentChannel === 'beta');
}

function applySkin(skin) {
  skin = skin == null ? '' : String(skin);
  try { window.localStorage.setItem('qx.skin', skin); } catch (e) { /* next start paints the default */ }
  var minimal = skin.indexOf('minimal') === 0;
  var realm = skin === 'realm';
  if (minimal) lastMinTheme = skin === 'minimal-light' ? 'light' : 'dark';
  var bcl = document.body.classList;
  bcl.toggle('minimal', minimal);
  bcl.toggle('minimal-light', skin === 'minimal-light');
  bcl.toggle('realm', realm);
  try { if (typeof setRealmWorld === 'function') setRealmWorld(realm); } catch (e) { /* world layer optional */ }
  markChip('data-skin', minimal ? 'minimal' : realm ? 'realm' : 'cosmic');
  markChip('data-mt', lastMinTheme);
  document.getElementById('sp-theme-row').style.opacity = minimal ? '1' : '0.4';
  try { paintMinimal(); } catch (e) { /* ignored */ }
  try { paintRealm(); } catch (e) { /* ignored */ }
  try { drawWater(); } catch (e) { /* the water reads the new accent */ }
}

function setSkin(skin) {
  applySkin(skin);
  inv('set_settings', { skin: skin }).catch(function () { /* the page keeps what it shows */ });
  logLine('settings: ' + skin + ' skin');
}

function applySettings(s) {
  s = s && typeof s === 'object' ? s : {};
  timeFmt = s.time_format || '12h';
  markChip('data-w', s.workers);
  markChip('data-tf', timeFmt);
  paintChannel(s.update_channel || 'stable');
  applySkin(s.skin || 'realm');
}

function readSettings() {
  return inv('get_settings').then(applySettings, function () {
    applySkin('realm');
    paintChannel('stable');
  });
}

function closeSettings() { document.body.classList.remove('show-settings'); }

function askChannelSwitch(ch) {
  if (ch === currentChannel) return;
  var before = currentChannel;
  var beta = ch === 'beta';
  confirmModal({
    title: beta ? 'SWITCH TO BETA' : 'SWITCH TO STABLE',
    body: beta
      ? 'QUILLARC will download the beta build and restart. Beta builds are released early, before they\u2019re finished, so expect rough edges.'
      : 'QUILLARC will download the stable build and restart. You\u2019ll go back to finished releases, which may be an older version than the beta you\u2019re on.',
    ok: 'SWITCH AND RESTART',
    onCancel: function () { paintChannel(before); },
    onOk: function () {
      paintChannel(ch);
      logLine('settings: switching to the ' + ch + ' channel');
      closeSettings();
      suShow(beta ? 'SWITCHING TO BETA' : 'SWITCHING TO STABLE', 0, 'contacting the mirrors\u2026');
      inv('switch_update_channel', { channel: ch }).catch(function (e) {
        // Nothing will follow a refused switch, so its card goes too.
        suHide();
        paintChannel(before);
        logLine('channel switch refused: ' + e);
      });
    },
  });
}

window.qxChannel = function () { return currentChannel; };
window.qxSwitchChannel = function (ch) { askChannelSwitch(ch === 'beta' ? 'beta' : 'stable'); };

settingsPop.addEventListener('click', function (e) {
  var t = e.target.closest('button');
  if (!t) return;
  if (t.id === 'sp-reset') {
    closeSettings();
    document.body.classList.add('show-confirm');
    return;
  }
  if (t.hasAttribute('data-w')) {
    var n = parseInt(t.getAttribute('data-w'), 10);
    markChip('data-w', n);
    inv('set_settings', { workers: n }).catch(function () { /* the page keeps what it shows */ });
    logLine('settings: ' + n + ' connections');
  } else if (t.hasAttribute('data-tf')) {
    timeFmt = t.getAttribute('data-tf');
    markChip('data-tf', timeFmt);
    inv('set_settings', { timeFormat: timeFmt }).catch(function () { /* the page keeps what it shows */ });
    logLine(timeFmt === '24h' ? 'settings: log clock 24-hour' : 'settings: log clock 12-hour (AM/PM)');
  } else if (t.hasAttribute('data-skin')) {
    var sk = t.getAttribute('data-skin');
    setSkin(sk === 'minimal' ? 'minimal-' + lastMinTheme : sk === 'realm' ? 'realm' : 'cosmic');
  } else if (t.hasAttribute('data-mt')) {
    setSkin('minimal-' + t.getAttribute('data-mt'));
  } else if (t.hasAttribute('data-uc')) {
    askChannelSwitch(t.getAttribute('data-uc'));
  }
});

(function wireSettingsLink() {
  var link = document.getElementById('rail-settings');
  if (!link) return;
  function toggle(e) {
    e.stopPropagation();
    document.body.classList.toggle('show-settings');
  }
  link.addEventListener('click', toggle);
  link.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    toggle(e);
  });
  document.addEventListener('click', function (e) {
    if (settingsPop.contains(e.target) || resetBg.contains(e.target)) return;
    closeSettings();
  });
})();

// ---- reset ----

function forgetEverythingShown() {
  availChannels().forEach(function (ch) {
    var gen = live[ch] ? live[ch].gen + 1 : 0;
    live[ch] = { status: null, phase: null, message: '', prog: null, gen: gen };
  });
  try { resetLangState(); } catch (e) { /* no translation panel in this page */ }
  try {
    if (typeof quill === 'object' && quill) {
      Object.assign(quill, { installed: null, latest: null, update: false, phase: 'idle', prog: null, checking: false });
    }
  } catch (e) { /* no patcher panel in this page */ }
  ['client', 'ragexe', 'quill', 'lang'].forEach(function (kind) {
    (CATALOG[kind] || []).forEach(function (row) {
      if (row && row.channel && row.status !== 'soon') row.mark = 'new';
    });
  });
  try { renderTabs(); } catch (e) { /* repainted on the next change */ }
}

resetBg.addEventListener('click', function (e) {
  if (e.target === resetBg || e.target.id === 'm-cancel') {
    document.body.classList.remove('show-confirm');
    return;
  }
  var btn = e.target.closest('#m-confirm');
  if (!btn || btn.disabled) return;
  btn.disabled = true;
  btn.textContent = 'RESETTING\u2026';
  inv('reset_all').then(function (r) {
    logLine('reset: forgot ' + (Number(r && r.forgot_gates) || 0) + ' gate(s), settings cleared (no files deleted)');
    var channels = availChannels();
    forgetEverythingShown();
    document.body.classList.remove('show-confirm');
    closeSettings();
    channels.forEach(function (ch) { refresh(ch); });
    if (typeof refreshQuill === 'function') refreshQuill();
    if (typeof refreshLang === 'function') refreshLang();
    if (kindOf(activeTab) === 'lang' && typeof paintLang === 'function') paintLang();
    gates = [];
    activeGateId = null;
    setGateChip('');
    loadGates(true);
    // The native side now answers its defaults (the channel kept): show them.
    readSettings();
  }, function (err) {
    logLine('reset failed: ' + err);
    window.alert('Reset failed: ' + err);
  }).then(function () {
    btn.disabled = false;
    btn.textContent = 'FORGET & RESET';
  });
});

readSettings();

/* ---- bridge/55-live-model.js ---- */
// Status, job control and the three job events of client and Ragexe channels.
// The live record of a channel only changes here; apply() turns it into the
// stage's texts and figures right before each repaint.

var PHASE_TO_STATE = {
  checking: 'checking',
  downloading: 'downloading',
  verifying: 'verifying',
  paused: 'paused',
  uptodate: 'uptodate',
  complete: 'complete',
  error: 'error',
  update: 'install',
  install: 'install',
  offline: 'error',
};
var OFFLINE_MESSAGE = 'no mirrors reachable, check your connection';
var BUSY_REASK_MS = 700;

function stateOfPhase(phase) {
  return Object.prototype.hasOwnProperty.call(PHASE_TO_STATE, phase) ? PHASE_TO_STATE[phase] : 'install';
}

// Resolves to the answer, or null when a start click, a phase event or a gate
// switch came in while it was out: the answer describes a moment that is gone.
function statusFor(p) {
  var l = ensureLive(p);
  var gen = l.gen || 0;
  var gate = activeGateId;
  return inv('status', { product: p }).then(function (s) {
    if (!s || (l.gen || 0) !== gen || activeGateId !== gate) {
      logLine(p + ': status ignored, it outlived its moment');
      return null;
    }
    if (s.busy) logLine(p + ': status deferred, a job is running (' + s.state + ')');
    return s;
  });
}

function refresh(p, reasked) {
  var l = ensureLive(p);
  l.phase = 'checking';
  if (p === activeTab) { apply(p); setState('checking'); }
  return ask(p, reasked);
}

// refresh()'s question. A busy answer shows the running job's phase and asks
// again later, quietly, and only while no phase event has come since: the
// job's own events are newer than any answer, and its last one stands.
function ask(p, reasked) {
  var l = ensureLive(p);
  var gate = activeGateId;
  return statusFor(p).then(function (s) {
    if (!s) {
      if (activeGateId !== gate && activeGateId !== null && !reasked) refresh(p, true);
      return;
    }
    if (s.busy) {
      l.phase = s.state;
      syncBuild(p);
      show(p);
      var gen = l.gen || 0;
      setTimeout(function () { if ((l.gen || 0) === gen) ask(p); }, BUSY_REASK_MS);
      return;
    }
    l.status = s;
    l.phase = s.state;
    l.message = s.state === 'offline' ? OFFLINE_MESSAGE : '';
    updateMirrors(s.mirrors);
    syncBuild(p);
    show(p);
    logLine(p + ': ' + s.state + (s.version ? ' · release ' + s.version : ''));
  }, function (e) {
    l.phase = 'error';
    l.message = e == null ? '' : String(e);
    syncBuild(p);
    show(p);
  });
}

function show(p) {
  var st = stateOfPhase(ensureLive(p).phase);
  if (p === activeTab) {
    apply(p);
    setState(st);
  } else {
    tabState[p] = st === 'complete' ? 'uptodate' : st;
  }
}

function startSync(p, takeUpdates) {
  var take = takeUpdates === true;
  inv('start_sync', { product: p, takeUpdates: take }).then(function () {
    logLine('sync started · ' + p + (take ? ' · taking your kept updates' : ''));
  }, function (e) { rollbackPhase(p, 'sync', e); });
  var l = ensureLive(p);
  l.gen = (l.gen || 0) + 1;
  l.phase = 'checking';
  if (p === activeTab) { apply(p); setState('checking'); }
}

function startVerify(p) {
  inv('start_verify', { product: p }).then(function () {
    logLine('verify started · ' + p);
  }, function (e) { rollbackPhase(p, 'verify', e); });
  var l = ensureLive(p);
  l.gen = (l.gen || 0) + 1;
  l.phase = 'verifying';
  if (p === activeTab) { apply(p); setState('verifying'); }
}

function rollbackPhase(p, verb, e) {
  logLine(verb + ' refused: ' + e);
  var l = ensureLive(p);
  l.phase = (l.status && l.status.state) || 'idle';
  if (p === activeTab) { apply(p); setState(stateOfPhase(l.phase)); }
}

function quietly(promise) { promise.catch(function () { /* never refuses */ }); }

function doPause(p) {
  quietly(inv('set_paused', { product: p, paused: true }));
  ensureLive(p).phase = 'paused';
  apply(p);
  setState('paused');
}

function doResume(p) {
  quietly(inv('set_paused', { product: p, paused: false }));
  ensureLive(p).phase = 'downloading';
  apply(p);
  setState('downloading');
}

function doCancel(p) {
  quietly(inv('cancel_job', { product: p }));
  logLine('cancelled · ' + p);
}

function doOpen(p) { quietly(inv('open_folder', { product: p })); }

function doInstall(p) {
  if (activeGateId) { runtimeGate(p, function () { startSync(p); }); return; }
  if (p === 'ragexe') { installRagexeAlone(); return; }
  showNeedGate();
}

// Stores a folder picked for the gate-less Ragexe as its status' dir.
function keepRagexeDir(p, dir) {
  var l = ensureLive(p);
  if (l.status) l.status.dir = dir;
  else l.status = { dir: dir };
}

function installRagexeAlone() {
  var go = function () {
    var s = ensureLive('ragexe').status;
    if (s && s.dir) { startSync('ragexe'); return; }
    inv('pick_dir', { product: 'ragexe' }).then(function (dir) {
      if (!dir) return;
      keepRagexeDir('ragexe', dir);
      logLine('ragexe: standalone folder ' + dir);
      startSync('ragexe');
    }, function (e) { logLine('ragexe: ' + e); });
  };
  if (ragexeAloneWarned) go();
  else showRagexeAlone(go);
}

function doBrowse(p) {
  if (p !== 'ragexe' || activeGateId) { showNeedGate(); return; }
  if (!ragexeAloneWarned) { showRagexeAlone(function () { doBrowse(p); }); return; }
  inv('pick_dir', { product: p }).then(function (dir) {
    if (!dir) return;
    keepRagexeDir(p, dir);
    refresh(p);
  }, function (e) { logLine('folder: ' + e); });
}

(function wireBrowse() {
  var extra = document.getElementById('extra');
  if (!extra) return;
  extra.addEventListener('click', function (e) {
    var b = e.target && e.target.closest ? e.target.closest('#btn-browse') : null;
    if (b) doBrowse(activeTab);
  });
})();

function onPhase(ev) {
  var d = (ev && ev.payload) || {};
  var p = d.product;
  if (!p) return;
  var l = ensureLive(p);
  l.gen = (l.gen || 0) + 1;
  if (d.state !== 'downloading' && d.state !== 'checking') window.QX_RATE = 0;
  var message = d.message == null ? '' : String(d.message);
  if (d.state === 'error' && message === 'cancelled') {
    logLine(p + ': cancelled - partial download saved, resumes where it left off');
    l.prog = null;
    refresh(p);
    return;
  }
  l.phase = d.state;
  l.message = message;
  if (d.state === 'complete' || d.state === 'uptodate') {
    l.prog = null;
    statusFor(p).then(function (s) {
      if (!s || s.busy) return;
      l.status = s;
      syncBuild(p);
      if (p === activeTab) apply(p);
    }, function () { /* the finished job's own phase already shows */ });
    var conflicts = d.extra && d.extra.conflicts;
    if (d.state === 'complete' && Array.isArray(conflicts) && conflicts.length) showConflicts(p, conflicts);
  }
  syncBuild(p);
  logLine(p + ': ' + d.state + (message ? ' - ' + message : ''));
  show(p);
}

function onProgress(ev) {
  var pr = ev && ev.payload;
  if (!pr || !pr.product) return;
  var l = ensureLive(pr.product);
  var stalls = Number(pr.stalls) || 0;
  if (stalls > (l.stalls || 0)) logLine('mirror stalled, failing over: ' + (pr.last_stall == null ? '' : pr.last_stall));
  l.stalls = stalls;
  l.prog = pr;
  window.QX_RATE = pr.paused ? 0 : Number(pr.rate_mbps) || 0;
  updateMirrors(pr.mirrors);
  if (pr.product === activeTab && tabState[pr.product] === 'downloading') {
    apply(pr.product);
    render();
  }
}

var SETTLED = [null, undefined, 'install', 'update', 'uptodate', 'complete', 'offline', 'error'];

// The heartbeat's re-check: settled channels only, and no "checking" flash.
function onRefreshStatus() {
  availChannels().forEach(function (p) {
    var l = ensureLive(p);
    if (SETTLED.indexOf(l.phase) < 0) return;
    statusFor(p).then(function (s) {
      if (!s || s.busy) return;
      var before = l.phase;
      l.status = s;
      l.phase = s.state;
      updateMirrors(s.mirrors);
      syncBuild(p);
      if (p === activeTab) show(p);
      if (s.state === 'update' && before !== 'update') logLine(p + ': update available · release ' + s.version);
    }, function () { /* the next heartbeat asks again */ });
  });
}

listen('qx://phase', onPhase);
listen('qx://progress', onProgress);
listen('qx://refresh-status', onRefreshStatus);

/* ---- bridge/60-progress.js ---- */
// The stage's texts and figures for the channel on show, from its live
// record. Every *Html field takes markup: native values go in through esc().

var RAGEXE_SOLO_TOPNOTE =
  '<b>On its own</b> · the Ragexe needs a folder that already holds a client, the exe is not a game by itself';

function ragexeSolo(p) { return kindOf(p) === 'ragexe' && !activeGateId; }

function rail(k, v) { return '<span class="k">' + esc(k) + '</span> <span class="v">' + esc(v) + '</span>'; }

function pctOf(f) {
  f = Math.max(0, Math.min(1, Number(f) || 0));
  return { pct: String(Math.floor(100 * f)), pctS: '.' + (Math.floor(1000 * f) % 10) + '%' };
}

// Rates arrive in decimal MB/s, so the bytes left divide by 1,000,000 per MB.
function mEta(pr) {
  if (!pr || !(Number(pr.rate_mbps) >= 0.1) || !pr.total_bytes) return '';
  var left = Number(pr.total_bytes) - (Number(pr.done_bytes) || 0);
  if (left <= 0) return '';
  var s = left / (Number(pr.rate_mbps) * 1000000);
  if (s < 1) return '';
  if (s > 90) return ' · about ' + Math.round(s / 60) + 'm left';
  return ' · about ' + Math.round(s) + 's left';
}

function verifyFrac(pr) {
  if (!pr || !pr.verify_total) return 0;
  return Math.min(1, (Number(pr.verify_done) || 0) / Number(pr.verify_total));
}

function verifyWhat(pr) {
  var w = pr && pr.verify_what != null ? String(pr.verify_what).trim() : '';
  return w || 'the download';
}

function unpackName(current) {
  var u = String(current || '').replace(/^(extracting|applying)\s+/i, '');
  return u.trim() ? u : 'the client';
}

function apply(p) {
  var l = ensureLive(p);
  var s = l.status || {};
  var pr = l.prog;
  var kind = kindOf(p);
  var isUpdate = s.state === 'update';
  var relName = relNameOf(kind);
  var buildDate = buildDateOf(p, kind, s);
  var sz = sizing(s, pr);
  var files = Number(s.files) || 0;
  var soloNote = ragexeSolo(p) ? RAGEXE_SOLO_TOPNOTE : '';
  var msg = l.message ? esc(l.message) : '';

  var I = STATES.install;
  I.verb = isUpdate ? 'UPDATE AVAILABLE' : kind === 'client' ? 'READY TO INSTALL' : 'READY TO DOWNLOAD';
  if (isUpdate) I.subHtml = esc(fmtSize(sz.need)) + (kind === 'client' ? ' to update · only changed files download' : ' to update');
  else if (kind === 'client') I.subHtml = esc(fmtSize(sz.total) + ' · ' + fmtN(files) + ' ' + (files === 1 ? 'file' : 'files')) + ' · updates download only what changed';
  else I.subHtml = esc(fmtSize(sz.total)) + ' · the 2025-07-16 Ragexe';
  I.extra = '';
  I.extraHtml = '<div class="pathrow"><span class="path">' + (s.dir ? esc(s.dir) : 'choose an install folder…') +
    '</span><button type="button" class="ghost" id="btn-browse">BROWSE…</button></div>';
  I.topnoteHtml = soloNote || (kind === 'client' && !isUpdate && s.dir ? 'existing files are <b>verified &amp; adopted</b>, not re-downloaded' : '');
  I.buttons = [[isUpdate ? 'UPDATE' : kind === 'client' ? 'INSTALL' : 'DOWNLOAD', '', function () { doInstall(p); }]];
  if (s.dir) I.buttons.push(['VERIFY', 'ghost', function () { startVerify(p); }]);
  I.railFileHtml = rail('status', isUpdate ? 'update available' : 'not installed');
  I.railVerHtml = rail('build', buildDate);

  STATES.uptodate.topnoteHtml = soloNote;

  var C = STATES.checking;
  C.subHtml = msg || 'comparing local files against manifest ' + esc(s.version || '');
  C.railFileHtml = rail('status', 'checking manifest ' + (s.version || ''));
  C.railVerHtml = '';

  var D = STATES.downloading, P = STATES.paused;
  if (pr) {
    var f;
    if (pr.verifying) {
      var w = verifyWhat(pr);
      f = verifyFrac(pr);
      Object.assign(D, pctOf(f), {
        verb: 'VERIFYING', mode: 'scan', fill: 1, ring: f,
        gb: fmtPair(pr.verify_done, pr.verify_total),
        subHtml: 'checking ' + esc(w) + ' against its signature · no download, this is local',
        railFileHtml: rail('verify', w), railRate: '-', rateN: 0,
      });
    } else if (pr.extracting && Number(pr.extract_total) > 0) {
      f = (Number(pr.extract_done) || 0) / Number(pr.extract_total);
      Object.assign(D, pctOf(f), {
        verb: 'EXTRACTING', mode: 'scan', fill: 1, ring: f,
        gb: fmtN(pr.extract_done) + ' / ' + fmtN(pr.extract_total) + ' files',
        subHtml: 'unpacking ' + esc(unpackName(pr.current)) + ' · no download, this is local',
        railFileHtml: rail('extract', pr.current || '…'), railRate: '-', rateN: 0,
      });
    } else if (pr.extracting) {
      var m = String(pr.current || 'merging data.grf').split('·')[0].trim() || 'merging data.grf';
      Object.assign(D, {
        verb: 'MERGING', mode: 'scan', fill: 1, ring: 'indet', pct: '', pctS: '', gb: '',
        subHtml: esc(m) + ' · patching header · verifying archive',
        railFileHtml: rail('grf', pr.current || 'verifying…'), railRate: '-', rateN: 0,
      });
    } else {
      f = Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
      var rate = Number(pr.rate_mbps) || 0;
      var sub;
      if (pr.paused) sub = 'paused';
      else if (Number(pr.total_units) > 0) sub = esc(fmtN(pr.done_units) + ' / ' + fmtN(pr.total_units) + ' pieces · ' + relName) + esc(mEta(pr));
      else sub = esc('data.grf update · ' + relName) + esc(mEta(pr));
      Object.assign(D, pctOf(f), {
        verb: 'DOWNLOADING', mode: '', fill: f, ring: f,
        gb: fmtPair(pr.done_bytes, pr.total_bytes),
        subHtml: sub, railFileHtml: rail('file', pr.current || '…'),
        railRate: rate.toFixed(1) + ' MB/s', rateN: rate,
      });
      Object.assign(P, { fill: D.fill, ring: D.ring, pct: D.pct, pctS: D.pctS, gb: D.gb, railFileHtml: D.railFileHtml });
      P.subHtml = esc(D.gb) + ' · segments are saved, resume anytime';
    }
  }
  var openBtn = ['OPEN FOLDER', 'ghost', function () { doOpen(p); }];
  D.buttons = pr && (pr.extracting || pr.verifying) ? [openBtn] : [['PAUSE', '', function () { doPause(p); }], openBtn];
  P.buttons = [['RESUME', '', function () { doResume(p); }], ['CANCEL', 'ghost', function () { doCancel(p); }]];

  var V = STATES.verifying;
  V.ring = 'indet';
  V.subHtml = msg || 'sha256 per file, per segment on large files';
  V.railFileHtml = rail('status', 'verifying every file');
  V.railVerHtml = '';

  var U = STATES.uptodate;
  U.subHtml = msg || (s.title ? esc(s.title) : esc(relName));
  U.gb = fmtN(files) + ' files verified';
  U.extra = '';
  U.extraHtml = '';
  U.buttons = [['VERIFY', '', function () { startVerify(p); }], openBtn];
  U.railFileHtml = rail('status', 'verified');
  U.railVerHtml = rail('build', buildDate) + ' <span class="ok">sha256 ✓</span>';

  var E = STATES.error;
  E.subHtml = msg || 'something went wrong, see the log';
  E.buttons = [['RETRY', '', function () { startSync(p); }], ['VIEW LOG', 'ghost', '__console']];
}

/* ---- bridge/62-self-update.js ---- */
// The program updating itself: the banner that offers an optional update,
// the progress card (also used by the update-channel switch), and the
// forced-update gate that takes over the window when the running build is no
// longer supported. The native side does the work; this only shows it.

var forcedActive = false;
var forcedKicked = false;
var UG_C = 339.292; // 2π × 54: the ring's circumference in its 120 × 120 view box
var UG_NOTE = 'QUILLARC updates itself automatically. Keep this window open.';
var UG_FALLBACK = 'Couldn\u2019t reach the mirrors. Check your connection, then try again.';

var suPop = document.createElement('div');
suPop.className = 'su-pop';
suPop.innerHTML = '<div class="su-title">QUILLARC UPDATE</div><div class="su-track"><div class="su-fill"></div></div><div class="su-status">starting\u2026</div>';
document.body.appendChild(suPop);

function suShow(title, pct, status) {
  suPop.querySelector('.su-title').textContent = String(title);
  suPop.querySelector('.su-status').textContent = String(status);
  suPop.querySelector('.su-fill').style.width = pct + '%';
  suPop.classList.add('show');
}

function suHide() { suPop.classList.remove('show'); }

var updGate = document.getElementById('updgate');
if (updGate) {
  updGate.innerHTML =
    '<div class="ug-card">' +
    '<div class="ug-ring"><svg viewBox="0 0 120 120" width="118" height="118" aria-hidden="true">' +
    '<circle class="ug-trk" cx="60" cy="60" r="54"/>' +
    '<circle class="ug-arc" id="ugArc" cx="60" cy="60" r="54" stroke-dasharray="' + UG_C + '" stroke-dashoffset="' + UG_C + '"/></svg>' +
    '<div class="ug-mid"><span class="ug-glyph" id="ugGlyph"></span><span class="ug-pct" id="ugPct" hidden>0%</span>' +
    '<span class="ug-lab" id="ugLab">preparing</span></div></div>' +
    '<div class="ug-t">Update required</div>' +
    '<div class="ug-b">QUILLARC <span id="ugVer"></span> is required to continue.</div>' +
    '<button type="button" class="ug-go" id="ugBtn" disabled>Preparing update\u2026</button>' +
    '<div class="ug-note" id="ugNote">' + UG_NOTE + '</div></div>';
  document.getElementById('ugBtn').addEventListener('click', function () {
    forcedKicked = false;
    ugSet('idle');
    inv('self_update_start').catch(function (e) { logLine('self-update refused: ' + e); });
  });
}

function ugSet(state, pct, latest, msg) {
  if (!updGate) return;
  var $id = function (id) { return document.getElementById(id); };
  if (latest != null) $id('ugVer').textContent = 'v' + latest;
  var note = $id('ugNote');
  note.classList.toggle('err', state === 'error');
  var p = Math.max(0, Math.min(100, Number(pct) || 0));
  var glyph = $id('ugGlyph'), pctEl = $id('ugPct'), lab = $id('ugLab'), arc = $id('ugArc'), btn = $id('ugBtn');
  function paint(showGlyph, pctText, label, offset, btnText, enabled, noteText) {
    glyph.hidden = !showGlyph;
    pctEl.hidden = pctText == null;
    if (pctText != null) pctEl.textContent = pctText;
    lab.textContent = label;
    if (offset != null) arc.setAttribute('stroke-dashoffset', String(offset));
    btn.textContent = btnText;
    btn.disabled = !enabled;
    note.textContent = noteText;
  }
  if (state === 'idle') paint(true, null, 'preparing', UG_C, 'Preparing update\u2026', false, UG_NOTE);
  else if (state === 'downloading') paint(false, p + '%', 'downloading', UG_C * (1 - p / 100), 'Downloading\u2026 ' + p + '%', false, UG_NOTE);
  else if (state === 'restarting') paint(false, '\u2713', 'ready', 0, 'Restarting\u2026', false, 'Update verified. Restarting to apply\u2026');
  else if (state === 'error') {
    paint(false, null, 'paused', null, 'Try again', true, msg ? String(msg) : UG_FALLBACK);
    forcedKicked = false;
  }
}

function forceGate(latest) {
  forcedActive = true;
  document.body.classList.remove('show-banner');
  if (document.body.classList.contains('show-intro') && typeof window.qxDismissIntro === 'function') window.qxDismissIntro();
  ugSet('idle', 0, latest);
  if (updGate) updGate.classList.add('show');
  if (forcedKicked) return;
  forcedKicked = true;
  setTimeout(function () {
    inv('self_update_start').catch(function () { /* the gate keeps its painting */ });
  }, 1000);
}

function showUpdateBanner(su) {
  var banner = document.querySelector('.banner');
  if (!banner) return;
  banner.innerHTML = '<span class="bn-glyph"></span>' +
    '<span class="bn-brand">QUILLARC <span class="bn-ver">v' + esc(su.latest) + '</span></span>' +
    '<span class="bn-msg">new version available · ' + fmtSize(su.size) + ' · installs and restarts in place</span>' +
    '<button type="button" class="bn-cta" id="banner-restart">UPDATE NOW</button>';
  document.body.classList.add('show-banner');
  document.getElementById('banner-restart').addEventListener('click', function () {
    logLine('self-update to v' + su.latest + ', downloading...');
    document.body.classList.remove('show-banner');
    inv('self_update_start').catch(function (e) { logLine('self-update refused: ' + e); });
  });
}

function onSelfUpdate(ev) {
  var d = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  var total = Number(d.total) || 0, done = Number(d.done) || 0;
  if (d.forced === true || forcedActive) {
    if (d.state === 'available') {
      logLine('required update: v' + d.latest + ' (' + fmtSize(d.size) + ')');
      forceGate(d.latest);
    } else if (d.state === 'downloading') {
      ugSet('downloading', total ? Math.round(done / total * 100) : 0);
    } else if (d.state === 'restarting') {
      ugSet('restarting');
    } else if (d.state === 'error') {
      ugSet('error', 0, null, d.message);
    }
    return;
  }
  if (d.state === 'available') {
    logLine('launcher update available: v' + d.latest + ' (' + fmtSize(d.size) + ')');
    if (!suPop.classList.contains('show')) showUpdateBanner(d);
  } else if (d.state === 'downloading') {
    suShow('QUILLARC v' + d.latest, total ? Math.floor(done * 100 / total) : 0, 'downloading\u2026 ' + fmtSize(done) + ' / ' + fmtSize(total));
  } else if (d.state === 'restarting') {
    suShow('QUILLARC v' + d.latest, 100, 'verified \u2713 · restarting to apply...');
  } else if (d.state === 'error') {
    logLine('self-update failed: ' + d.message);
    suHide();
  }
}

listen('qx://selfupdate', onSelfUpdate);

/* ---- bridge/64-changelog.js ---- */
// Release notes of an update channel, fetched from the mirrors. The chips
// filter the notes (they never switch the channel); the offer line switches
// through the settings' confirmed switch.

var clView = 'stable';
var clAsked = 0; // raised per fetch: only the answer to the latest one paints

var CL_EMPTY = {
  beta: '<b>No beta notes yet.</b><br>Nothing has been published to the beta channel. When a beta build ships, what changed in it shows up here.',
  stable: '<b>Release notes are unavailable.</b><br>The mirrors could not be reached. Check your connection and open this tab again.',
};
var CL_OFFER = {
  beta: '<span class="cl-ot">You\u2019re on <b>stable</b>. These are the beta builds, released early and before they\u2019re finished.</span>' +
    '<button type="button" class="cl-go" data-cl-go="beta">SWITCH TO BETA</button>',
  stable: '<span class="cl-ot">You\u2019re on <b>beta</b>. These are the finished releases, which may be behind the build you\u2019re running.</span>' +
    '<button type="button" class="cl-go" data-cl-go="stable">SWITCH TO STABLE</button>',
};

function clRender(markup) {
  var list = document.getElementById('log-list');
  if (list) list.innerHTML = markup;
}

function clEmpty() { return '<div class="cl-empty">' + CL_EMPTY[clView] + '</div>'; }

function clPaintChips() {
  document.querySelectorAll('[data-cl]').forEach(function (c) { c.classList.toggle('on', c.getAttribute('data-cl') === clView); });
  var offer = document.getElementById('cl-offer');
  if (!offer) return;
  var mine = typeof window.qxChannel === 'function' ? window.qxChannel() : 'stable';
  if (mine === clView) {
    offer.classList.remove('show');
    offer.innerHTML = '';
  } else {
    offer.innerHTML = CL_OFFER[clView];
    offer.classList.add('show');
  }
}

// Escaped like every outside text; then only the literal bold tags come
// back as markup.
function clLine(s) {
  return esc(s).replace(/&lt;(\/?)b&gt;/g, '<$1b>');
}

function renderChangelog(entries) {
  if (!Array.isArray(entries) || !entries.length) { clRender(clEmpty()); return; }
  clRender(entries.map(function (en, i) {
    en = en && typeof en === 'object' ? en : {};
    var past = i > 0;
    var chips = Array.isArray(en.chips) ? en.chips : [];
    var body = Array.isArray(en.body) ? en.body : [];
    return '<div class="log-entry' + (past ? ' past' : '') + '">' +
      '<div class="log-marker"><span class="d"></span><span class="l"></span></div>' +
      '<div class="log-main"><div class="log-head"><span class="log-date">' + esc(en.date) + '</span>' +
      chips.map(function (c) { return '<span class="log-chip' + (past ? ' quiet' : '') + '">' + esc(c) + '</span>'; }).join('') +
      '</div><div class="log-title">' + esc(en.title) + '</div>' +
      '<ul class="log-body">' + body.map(function (b) { return '<li>' + clLine(b) + '</li>'; }).join('') + '</ul></div></div>';
  }).join(''));
}

function loadChangelog(channel) {
  clView = channel === 'beta' ? 'beta' : 'stable';
  clPaintChips();
  var asked = ++clAsked, view = clView;
  inv('fetch_changelog', { channel: view }).then(function (r) {
    if (asked !== clAsked) return;
    if (Array.isArray(r) && r.length) renderChangelog(r);
    else clRender(clEmpty());
  }, function () {
    if (asked !== clAsked) return;
    if (view === 'beta') { clRender(clEmpty()); return; }
    clRender(BUILTIN_NOTES_HTML);
    logLine('changelog: using built-in notes');
  });
}

document.addEventListener('click', function (e) {
  if (!e.target.closest) return;
  var chip = e.target.closest('[data-cl]');
  if (chip) { loadChangelog(chip.getAttribute('data-cl')); return; }
  var go = e.target.closest('[data-cl-go]');
  if (go && typeof window.qxSwitchChannel === 'function') window.qxSwitchChannel(go.getAttribute('data-cl-go'));
});

/* ---- bridge/64-lang-panel.js ---- */
// The translation of the active gate in the selected era: its record, the
// LANG panel, install / update / skip with the era-replacement question, and
// the translation job's events.

var LANG_OWNER = 'darezuvirar';

var lang = { installed: null, latest: null, update: false, phase: 'idle', prog: null, message: '', checking: false };

var LANG_ERAS = {
  lang: { era: 'Renewal', variant: 'translation' },
  'lang-prere': { era: 'Pre-Renewal', variant: 'translation-prere' },
};

function eraOf(ch) { return (LANG_ERAS[ch] || LANG_ERAS.lang).era; }
function variantOf(ch) { return (LANG_ERAS[ch] || LANG_ERAS.lang).variant; }
function channelForEra(era) { return era === 'Pre-Renewal' ? 'lang-prere' : 'lang'; }
function otherLangChannel(ch) { return ch === 'lang-prere' ? 'lang' : 'lang-prere'; }
function langVariant() { return variantOf(selected.lang); }

function LSUB(era) {
  return 'From ' + LANG_OWNER + '’s DArezuvirAR (' + era + '), for the 2025-07-16 client. ' +
    'Delivered as a signed overlay; your edited files are kept.';
}

function langTabActive() { return kindOf(activeTab) === 'lang'; }
function langRunning() { return lang.phase === 'downloading' || lang.phase === 'extracting'; }

function clientPresent() {
  if (!activeGateId) return false;
  var l = live.client;
  if (l && l.status && typeof l.status.state === 'string') return l.status.state !== 'install';
  var g = gateById(activeGateId);
  if (g) return !!g.installed;
  return true;
}

function paintLang() {
  paintLangPanel();
  try { paintRealm(); } catch (e) { /* the Realm view repaints on its next paint */ }
}

// The placeholder stands where the card would show a release.
function qpPlaceholder(text) { return '<div class="qp-lbl qp-wait">' + esc(text) + '</div>'; }

function openClientFolder() { inv('open_folder', { product: 'client' }).catch(function () { /* not shown */ }); }

function paintLangPanel() {
  var card = document.getElementById('lp-card');
  if (!card) return;
  var era = eraOf(selected.lang);
  var sub = document.getElementById('lp-sub'), meta = document.getElementById('lp-meta');
  var acts = document.getElementById('lp-actions'), skip = document.getElementById('lp-skip');
  acts.textContent = '';
  skip.hidden = true;
  sub.textContent = LSUB(era);
  var html = '', metaText = '', btns = [];
  var openBtn = function () { return quillBtn('OPEN FOLDER', 'ghost', openClientFolder); };
  var availNode = function () {
    return lang.latest ? quillNode('avail', 'LATEST', lang.latest, ['Available', 'avail']) : '';
  };
  if (lang.checking) {
    html = lang.latest
      ? quillNode('cur', lang.installed ? 'INSTALLED' : 'LATEST', lang.installed || lang.latest, ['Checking…', 'cur'])
      : qpPlaceholder('checking the mirrors…');
    metaText = 'checking the mirrors for the latest translation…';
  } else if (langRunning()) {
    sub.textContent = 'Updating the English translation. Your edited files are backed up to .bak.';
    html = quillNode('update', 'UPDATING TO', lang.latest, null);
    metaText = lang.phase === 'extracting' && lang.prog
      ? 'applying ' + fmtN(lang.prog.done) + ' / ' + fmtN(lang.prog.total) + ' files'
      : 'downloading the signed overlay';
    btns.push(openBtn());
  } else if (lang.phase === 'error') {
    html = availNode();
    metaText = lang.message || 'something went wrong, see the log';
    btns.push(quillBtn('TRY AGAIN', '', langInstall));
  } else if (!lang.installed && !clientPresent()) {
    html = availNode();
    metaText = 'this gate has no client yet - the English patch installs on top of one';
    btns.push(quillBtn('INSTALL THE CLIENT FIRST', '', function () { selectBuild('client', selected.client); }));
  } else if (!lang.installed) {
    html = lang.latest ? availNode() : qpPlaceholder('checking for the translation…');
    metaText = 'add the English translation to your client';
    if (lang.latest) btns.push(quillBtn('INSTALL', '', langInstall));
  } else if (lang.update && lang.latest) {
    html = quillNode('cur', 'INSTALLED', lang.installed, ['Yours', 'cur']) +
      quillNode('update', 'LATEST', lang.latest, ['Update ready', 'update']);
    metaText = 'a newer translation is available';
    btns.push(quillBtn('UPDATE TRANSLATION', '', langInstall), openBtn());
    skip.hidden = false;
  } else {
    html = quillNode('cur', 'INSTALLED · LATEST', lang.installed, ['Up to date', 'cur']);
    metaText = 'your translation is current';
    btns.push(openBtn(), quillBtn('CHECK AGAIN', 'ghost', refreshLang));
  }
  card.innerHTML = html;
  meta.textContent = metaText;
  btns.forEach(function (b) { acts.appendChild(b); });
}

function reconcileLangMarks() {
  var busy = !!lang.installed || langRunning();
  (CATALOG.lang || []).forEach(function (row) {
    if (!row || !row.channel || row.status === 'soon') return;
    if (row.channel === selected.lang) {
      row.mark = langRunning() ? 'installed' : !lang.installed ? 'new' : lang.update ? 'update' : 'installed';
    } else if (busy) {
      row.mark = 'new';
    } else {
      var gate = activeGateId;
      inv('lang_installed_local', { variant: variantOf(row.channel) }).then(function (yes) {
        if (gate !== activeGateId) return;
        row.mark = yes ? 'installed' : 'new';
        try { renderTabs(); } catch (e) { /* chips repaint on the next change */ }
      }, function () { /* the row keeps its mark */ });
    }
  });
  try { renderTabs(); } catch (e) { /* chips repaint on the next change */ }
}

function applyLangStatus(s) {
  s = s && typeof s === 'object' ? s : {};
  lang.installed = s.installed || null;
  lang.latest = s.latest || null;
  lang.update = !!s.update;
  if (!langRunning()) lang.phase = 'idle';
  reconcileLangMarks();
  try { applyStepBadges(); } catch (e) { /* badges are decoration */ }
  if (!lang.checking && langTabActive()) paintLang();
}

// Without a visible beat a CHECK AGAIN whose answer changes nothing would look
// dead, so the checking state stays at least 550 ms.
var LANG_BEAT_MS = 550;

function refreshLang() {
  lang.checking = true;
  if (langTabActive()) paintLang();
  var t0 = performance.now();
  var gate = activeGateId, variant = langVariant();
  var fresh = function () { return gate === activeGateId && variant === langVariant(); };
  var end = function (wasFresh) {
    setTimeout(function () {
      lang.checking = false;
      if (wasFresh && langTabActive()) paintLang();
    }, Math.max(0, LANG_BEAT_MS - (performance.now() - t0)));
  };
  inv('lang_status', { variant: variant }).then(function (s) {
    // A status describes one gate and one era; another's would paint the old
    // gate's install under the new one.
    var ok = fresh();
    if (ok) applyLangStatus(s);
    end(ok);
  }, function (e) {
    logLine('lang: ' + e);
    end(fresh());
  });
}

function langInstall(takeUpdates) {
  var take = takeUpdates === true;
  if (!clientPresent()) {
    logLine('lang: install the client first, the translation overlays it');
    showNeedClient();
    return;
  }
  if (take) { doLangInstall(true); return; }
  // Both eras overlay the same client data: replacing the other one asks first.
  inv('lang_installed_local', { variant: variantOf(otherLangChannel(selected.lang)) }).then(function (yes) {
    if (yes) {
      confirmReplaceEra(eraOf(selected.lang), eraOf(otherLangChannel(selected.lang)), function () { doLangInstall(false); });
    } else {
      doLangInstall(false);
    }
  }, function () { doLangInstall(false); });
}

function doLangInstall(take) {
  lang.phase = 'downloading';
  if (langTabActive()) paintLang();
  inv('lang_install', { variant: langVariant(), takeUpdates: take }).then(function () {
    logLine(take ? 'lang: taking your kept updates' : 'lang: update started');
  }, function (e) {
    lang.phase = 'idle';
    logLine('lang update refused: ' + e);
    refreshLang();
  });
}

function langSkip() {
  if (!lang.latest || !lang.latest.version) return;
  inv('lang_skip', { variant: langVariant(), version: lang.latest.version }).catch(function () { /* not shown */ });
  lang.update = false;
  logLine('lang: skipped this version');
  reconcileLangMarks();
  if (langTabActive()) paintLang();
}

function confirmReplaceEra(newEra, oldEra, onOk) {
  confirmModal({
    title: 'SWITCH TO ' + String(newEra).toUpperCase(),
    bodyHtml: '<p>You have <b>' + esc(oldEra) + '</b> English installed. Only one English translation can be active at a time, ' +
      'so installing <b>' + esc(newEra) + '</b> replaces it.</p>' +
      '<p>Anything you customized is still kept. Your files are backed up to <code>.bak</code> before they\'re overwritten.</p>',
    ok: 'REPLACE',
    onOk: onOk,
  });
}

(function () {
  var skip = document.getElementById('lp-skip');
  if (skip) skip.addEventListener('click', function () { langSkip(); });
})();

// Choosing a LANG row: the record belongs to the era on show.
function langEraSelected() {
  Object.assign(lang, { installed: null, latest: null, update: false, phase: 'idle', prog: null, checking: false });
  paintLang();
  refreshLang();
}

// The payload names no era: an event lands in the one record.
listen('qx://lang', function (ev) {
  var p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  if (p.kind === 'phase') {
    lang.phase = p.phase;
    if ('total' in p) lang.prog = { done: p.done || 0, total: p.total || 0 };
    if (langTabActive()) paintLang();
  } else if (p.kind === 'done') {
    lang.phase = 'idle';
    lang.prog = null;
    logLine('lang: updated to ' + (p.version == null ? '' : p.version));
    refreshLang();
    if (Array.isArray(p.conflicts) && p.conflicts.length) showConflicts('translation', p.conflicts);
  } else if (p.kind === 'error') {
    lang.phase = 'error';
    lang.message = p.message ? String(p.message) : 'update failed';
    logLine('lang update failed: ' + lang.message);
    if (langTabActive()) paintLang();
  }
});

/* ---- bridge/66-quill-panel.js ---- */
// The patcher (QUILL, build VELKOR28) in its own folder: its record, the
// QUILL panel, the commit nodes and buttons both panels use, install / update
// / skip, and the install job's events.

var quill = { dir: null, installed: null, latest: null, update: false, phase: 'idle', prog: null, message: '', checking: false };

var QSUB = 'Client patch toolkit for the 2025-07-16 Ragexe. Downloads and updates straight from GitHub.';

function commitId(c) {
  if (!c) return '???????';
  if (c.short) return String(c.short);
  if (c.sha) return String(c.sha).slice(0, 7);
  return '???????';
}

// Markup of one commit node. Every text taken from the commit is escaped.
function quillNode(cls, lbl, c, pill) {
  var date = c && c.date ? String(c.date).slice(0, 10) : '';
  var msg = c && c.message ? String(c.message) : '';
  return '<div class="qp-node ' + cls + '"><div class="gate"><div class="line"></div><div class="g"></div></div>' +
    '<div class="qp-io"><div class="qp-lbl">' + lbl + '</div>' +
    '<div class="qp-line1"><span class="qp-sha">' + esc(commitId(c)) + '</span><span class="qp-when">' + esc(date) + '</span>' +
    (pill ? '<span class="qp-pill ' + pill[1] + '">' + esc(pill[0]) + '</span>' : '') + '</div>' +
    (msg ? '<div class="qp-msg">' + esc(msg) + '</div>' : '') + '</div></div>';
}

function quillBtn(label, cls, fn) {
  var b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (cls) b.className = cls;
  b.addEventListener('click', fn);
  return b;
}

function quillTabActive() { return activeTab === 'quill' || kindOf(activeTab) === 'quill'; }
function quillRunning() { return quill.phase === 'downloading' || quill.phase === 'extracting'; }

function paintQuill() {
  paintQuillPanel();
  try { paintRealm(); } catch (e) { /* the Realm view repaints on its next paint */ }
}

function openQuillFolder() { inv('open_folder', { product: 'velkor28' }).catch(function () { /* not shown */ }); }

function paintQuillPanel() {
  var card = document.getElementById('qp-card');
  if (!card) return;
  var sub = document.getElementById('qp-sub'), meta = document.getElementById('qp-meta');
  var acts = document.getElementById('qp-actions'), skip = document.getElementById('qp-skip');
  acts.textContent = '';
  skip.hidden = true;
  sub.textContent = QSUB;
  var html = '', metaText = '', btns = [];
  var openBtn = function () { return quillBtn('OPEN FOLDER', 'ghost', openQuillFolder); };
  var availNode = function () {
    return quill.latest ? quillNode('avail', 'LATEST', quill.latest, ['Available', 'avail']) : '';
  };
  if (quill.checking) {
    html = quill.installed ? quillNode('cur', 'INSTALLED', quill.installed, ['Checking…', 'cur']) : qpPlaceholder('checking GitHub…');
    metaText = 'checking GitHub for the newest commit…';
  } else if (quillRunning()) {
    sub.textContent = 'Updating VELKOR28. Your Settings.yml and custom profiles are kept.';
    html = quillNode('update', 'UPDATING TO', quill.latest, null);
    metaText = quill.phase === 'extracting' && quill.prog
      ? 'unpacking ' + fmtN(quill.prog.done) + ' / ' + fmtN(quill.prog.total) + ' files'
      : 'downloading from GitHub';
    btns.push(openBtn());
  } else if (quill.phase === 'error') {
    html = availNode();
    metaText = quill.message || 'something went wrong, see the log';
    btns.push(quillBtn('TRY AGAIN', '', quillInstall));
    if (quill.dir) btns.push(openBtn());
  } else if (!quill.installed) {
    sub.textContent = 'Client patch toolkit for the 2025-07-16 Ragexe. Not installed yet.';
    html = quill.latest ? availNode() : qpPlaceholder('checking GitHub…');
    metaText = quill.dir ? '' : 'choose a folder to install into';
    if (quill.latest) btns.push(quillBtn('INSTALL', '', quillInstall));
    btns.push(quillBtn(quill.dir ? 'CHANGE FOLDER' : 'CHOOSE FOLDER', 'ghost', quillPick));
  } else if (quill.update && quill.latest) {
    html = quillNode('cur', 'INSTALLED', quill.installed, ['Yours', 'cur']) +
      quillNode('update', 'LATEST', quill.latest, ['Update ready', 'update']);
    metaText = 'a newer commit is available';
    btns.push(quillBtn('UPDATE', '', quillInstall), openBtn());
    skip.hidden = false;
  } else {
    html = quillNode('cur', 'INSTALLED · LATEST', quill.installed, ['Up to date', 'cur']);
    metaText = 'you are on the latest commit · reinstall repairs missing files, your Settings.yml is kept';
    btns.push(openBtn(), quillBtn('CHECK AGAIN', 'ghost', function () { refreshQuill(true); }), quillBtn('REINSTALL', 'ghost', quillInstall));
  }
  card.innerHTML = html;
  meta.textContent = metaText;
  btns.forEach(function (b) { acts.appendChild(b); });
}

function syncQuillBuild() {
  var row = rowFor('quill', 'quill');
  if (row) {
    if (quillRunning()) { row.mark = 'installed'; row.meta = 'updating…'; }
    else if (!quill.installed) { row.mark = 'new'; row.meta = 'not installed'; }
    else if (quill.update) { row.mark = 'update'; row.meta = '1 new commit'; }
    else { row.mark = 'installed'; row.meta = 'installed ' + (quill.installed.short ? String(quill.installed.short) : ''); }
  }
  try { renderTabs(); } catch (e) { /* chips repaint on the next change */ }
  try { applyStepBadges(); } catch (e) { /* badges are decoration */ }
}

function applyQuillStatus(s) {
  s = s && typeof s === 'object' ? s : {};
  quill.dir = s.dir || null;
  quill.installed = s.installed || null;
  quill.latest = s.latest || null;
  quill.update = !!s.update;
  if (!quillRunning()) quill.phase = 'idle';
  syncQuillBuild();
  if (!quill.checking && quillTabActive()) paintQuill();
}

var QUILL_BEAT_MS = 550;
var quillAskGate = null; // the gate of the latest status request

function refreshQuill(force) {
  quill.checking = true;
  if (quillTabActive()) paintQuill();
  var t0 = performance.now();
  // A status asked before a gate switch is dropped: the page has moved on.
  // Learning the registry's active gate at start-up is no switch.
  var gate = activeGateId;
  quillAskGate = gate;
  inv('quill_status', { force: force === true }).then(function (s) {
    if (gate === quillAskGate && (gate === null || gate === activeGateId)) applyQuillStatus(s);
  }, function (e) {
    logLine('quill: ' + e);
  }).then(function () {
    setTimeout(function () {
      quill.checking = false;
      if (quillTabActive()) paintQuill();
    }, Math.max(0, QUILL_BEAT_MS - (performance.now() - t0)));
  });
}

function quillPick() {
  return inv('pick_dir', { product: 'velkor28' }).then(function (dir) {
    if (!dir) return;
    quill.dir = dir;
    refreshQuill();
  }, function () { /* a refused dialog changes nothing */ });
}

async function quillInstall() {
  if (!quill.dir) {
    var dir = null;
    try { dir = await inv('pick_dir', { product: 'velkor28' }); } catch (e) { dir = null; }
    if (!dir) return;
    quill.dir = dir;
  }
  quill.phase = 'downloading';
  if (quillTabActive()) paintQuill();
  try {
    await inv('quill_install');
    logLine('quill: update started');
  } catch (e) {
    quill.phase = 'idle';
    logLine('quill update refused: ' + e);
    refreshQuill();
  }
}

function quillSkip() {
  if (!quill.latest || !quill.latest.sha) return;
  inv('quill_skip', { sha: quill.latest.sha }).catch(function () { /* not shown */ });
  quill.update = false;
  logLine('quill: skipped this commit');
  syncQuillBuild();
  if (quillTabActive()) paintQuill();
}

(function () {
  var skip = document.getElementById('qp-skip');
  if (skip) skip.addEventListener('click', function () { quillSkip(); });
})();

// Choosing the QUILL row: paint what is known, ask only when nothing is.
function quillSelected() {
  paintQuill();
  if (quill.latest == null) refreshQuill();
}

listen('qx://quill', function (ev) {
  var p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  if (p.kind === 'status') {
    applyQuillStatus(p);
  } else if (p.kind === 'phase') {
    quill.phase = p.phase;
    if ('total' in p) quill.prog = { done: p.done || 0, total: p.total || 0 };
    if (quillTabActive()) paintQuill();
  } else if (p.kind === 'done') {
    quill.phase = 'idle';
    quill.prog = null;
    var n = Array.isArray(p.conflicts) ? p.conflicts.length : 0;
    logLine('quill: updated to ' + (p.short == null ? '' : p.short) + (n > 0 ? ' · kept ' + n + ' of your edited file(s)' : ''));
    refreshQuill();
  } else if (p.kind === 'error') {
    quill.phase = 'error';
    quill.message = p.message ? String(p.message) : 'update failed';
    logLine('quill update failed: ' + quill.message);
    if (quillTabActive()) paintQuill();
  }
});

/* ---- bridge/70-gates.js ---- */
// Gates: the hall (the home screen), the GATE chip and its dropdown, entering
// a gate, the removal dialog and the need dialog. Every gate text from the
// native registry is escaped before it joins markup.

var gates = [];
var activeGateId = null;
var gatesBooted = false;
var ragexeAloneWarned = false;
var needAction = null;
var _gateActId = null;
var _gateAct = null;

var gateChip = document.getElementById('gate-chip');
var gcNameEl = document.getElementById('gc-name');
var gateDD = document.getElementById('gate-dd');
var gatesEl = document.getElementById('gates');

var GD_CONF = {
  remove: {
    title: 'Remove this gate from QUILLARC?',
    body: 'This takes <b>{name}</b> out of your gate list.',
    body2: 'Its files stay on disk. Add it back any time with <b>Add existing folder</b>.',
    button: 'REMOVE', busy: 'REMOVING…', danger: false, cmd: 'remove_instance',
    done: function () { return 'gate removed from library (files kept)'; },
  },
  delete: {
    title: 'Delete this gate & its files?',
    body: 'This permanently deletes <b>{name}</b> and its downloaded game files.',
    body2: 'The folder and anything you added yourself are left. <b>This cannot be undone.</b>',
    button: 'DELETE FILES', busy: 'DELETING…', danger: true, cmd: 'delete_instance_files',
    done: function (r) {
      r = r || {};
      return 'gate deleted: ' + (Number(r.deleted_files) || 0) + ' files, ' + (Number(r.cleared_dirs) || 0) + ' folders';
    },
  },
};

var NEED_WHY_CLIENT = 'The English patch lays its files <b>on top of the client</b>, so there has to be a client in this gate before it can go anywhere.';

function gateById(id) {
  for (var i = 0; i < gates.length; i++) if (gates[i] && gates[i].id === id) return gates[i];
  return null;
}

function setGateChip(name) {
  if (gcNameEl) gcNameEl.textContent = name ? String(name) : 'none yet';
  try { if (typeof fitTitlebar === 'function') fitTitlebar(); } catch (e) { /* the row refits on resize */ }
}

// ---- the dialogs: made once, shown and hidden ----

function makeDialog(html) {
  var bg = document.createElement('div');
  bg.className = 'gate-del-bg';
  bg.innerHTML = '<div class="gate-del" role="alertdialog" aria-modal="true">' + html + '</div>';
  document.body.appendChild(bg);
  return bg;
}

var gdBg = makeDialog(
  '<h3 class="gd-title"></h3><p class="gd-body"></p><p class="gd-body2"></p>' +
  '<div class="gd-btns"><button type="button" class="gd-cancel">CANCEL</button><button type="button" class="gd-confirm"></button></div>'
);
var needBg = makeDialog(
  '<h3 class="gd-title">Install the client first</h3><p class="need-body"></p><p class="need-why">' + NEED_WHY_CLIENT + '</p>' +
  '<div class="gd-btns"><button type="button" class="gd-cancel">NOT NOW</button><button type="button" class="gd-confirm">GO TO THE CLIENT</button></div>'
);

function askGateAction(action, id, name) {
  var c = GD_CONF[action];
  if (!c) return;
  _gateAct = action;
  _gateActId = id;
  gdBg.querySelector('.gd-title').textContent = c.title;
  gdBg.querySelector('.gd-body').innerHTML = c.body.replace('{name}', esc(name));
  gdBg.querySelector('.gd-body2').innerHTML = c.body2;
  var btn = gdBg.querySelector('.gd-confirm');
  btn.textContent = c.button;
  btn.disabled = false;
  btn.classList.toggle('danger', c.danger);
  gdBg.classList.add('open');
}

function closeGateDialog() { gdBg.classList.remove('open'); }

gdBg.addEventListener('click', function (e) {
  if (e.target === gdBg || e.target.closest('.gd-cancel')) { closeGateDialog(); return; }
  var btn = e.target.closest('.gd-confirm');
  if (!btn || btn.disabled) return;
  var c = GD_CONF[_gateAct];
  if (!c) return;
  btn.disabled = true;
  btn.textContent = c.busy;
  inv(c.cmd, { id: _gateActId }).then(function (r) {
    logLine(c.done(r));
    btn.disabled = false;
    btn.textContent = c.button;
    closeGateDialog();
    return loadGates(true);
  }, function (err) {
    logLine(c.cmd + ' failed: ' + err);
    btn.disabled = false;
    btn.textContent = c.button;
    gdBg.querySelector('.gd-body2').innerHTML =
      '<b style="color: var(--alarm)">Couldn\u2019t complete that:</b> ' + esc(err);
  });
});

function openNeed(want, title, body, why, confirm) {
  if (want) needBg.setAttribute('data-want', want);
  needBg.querySelector('.gd-title').textContent = title;
  needBg.querySelector('.need-body').innerHTML = body;
  needBg.querySelector('.need-why').innerHTML = why;
  needBg.querySelector('.gd-confirm').textContent = confirm;
  needBg.classList.add('open');
}

function closeNeed() {
  needAction = null;
  needBg.classList.remove('open');
}

function showNeedGate() {
  needAction = null;
  openNeed('gate', 'Open a gate first', 'You have no gate yet.',
    'A <b>gate</b> is the folder a client installs into, and the English patch lays its files inside one, so there has to be a gate before either has somewhere to go. (The Ragexe is the exception: that one you can take on its own.)',
    'OPEN THE GATE HALL');
}

function showNeedClient() {
  needAction = null;
  var g = gateById(activeGateId);
  openNeed('client', 'Install the client first',
    g ? '<b>' + esc(g.name) + '</b> has no client installed yet.' : 'This gate has no client installed yet.',
    NEED_WHY_CLIENT, 'GO TO THE CLIENT');
}

function showRagexeAlone(onConfirm) {
  needAction = function () {
    ragexeAloneWarned = true;
    onConfirm();
  };
  openNeed(null, 'The Ragexe on its own',
    'The Ragexe is the game\u2019s executable, about 4 MB. <b>It is not a playable game by itself.</b>',
    'It has to sit in a folder that already holds a Ragnarok Online client (its <b>data.grf</b> and <b>data</b> folder). If you do not have one, open a gate and install the full client instead: the client comes with this exe.',
    'CHOOSE A FOLDER');
}

needBg.addEventListener('click', function (e) {
  if (e.target === needBg || e.target.closest('.gd-cancel')) { closeNeed(); return; }
  if (!e.target.closest('.gd-confirm')) return;
  needBg.classList.remove('open');
  var act = needAction;
  needAction = null;
  if (act) { act(); return; }
  if (needBg.getAttribute('data-want') === 'gate') {
    if (typeof window.qxOpenGateHall === 'function') window.qxOpenGateHall();
  } else {
    selectBuild('client', selected.client);
  }
});

// ---- the hall ----

var GATE_STATE_CLASS = { update: 'upd', uptodate: 'cur' };
var GATE_STATE_LABEL = { update: 'Update ready', uptodate: 'Up to date', install: 'Not installed' };

function gateInitial(name) {
  var t = name == null ? '' : String(name).trim();
  return t ? t.charAt(0).toUpperCase() : '?';
}

function gateCardHTML(g) {
  var cls = g.active ? 'active' : (GATE_STATE_CLASS[g.state] || 'unknown');
  var tags = '';
  if (g.server) tags += '<span class="gc-tag"><i></i><b>' + esc(g.server) + '</b></span>';
  if (g.era) tags += '<span class="gc-tag lang ' + (g.era === 'Pre-Renewal' ? 'prere' : 're') + '"><i></i>English · ' + esc(g.era) + '</span>';
  else tags += '<span class="gc-tag lang none"><i></i>No English</span>';
  if (g.client_build) tags += '<span class="gc-tag build"><i></i>' + esc(g.client_build) + '</span>';
  var first = g.state === 'update' ? ['Update', 'up'] : g.state === 'install' ? ['Install', 'primary'] : ['Open', 'primary'];
  return '<div class="gcard ' + cls + '" data-id="' + esc(g.id) + '">' +
    '<button type="button" class="gc-more" title="More" data-act="menu">⋯</button>' +
    '<div class="gc-menu"><button type="button" class="gc-mi" data-act="remove">Remove from library</button>' +
    '<button type="button" class="gc-mi danger" data-act="delete">Delete gate &amp; files</button></div>' +
    '<div class="gl">' + esc(gateInitial(g.name)) + '</div>' +
    '<div class="gc-main"><div class="gc-head"><span class="gc-title">' + esc(g.name) + '</span>' +
    (g.active ? '<span class="gc-active-tag">ACTIVE</span>' : '') + '</div>' +
    '<div class="gc-tags">' + tags + '</div>' +
    '<div class="gc-state"><i></i>' + (GATE_STATE_LABEL[g.state] || 'Not checked') + '</div></div>' +
    '<div class="gc-act"><button type="button" class="' + first[1] + '" data-act="enter">' + first[0] + '</button>' +
    '<button type="button" class="ghost" data-act="enter">Manage</button></div></div>';
}

var NEW_CARD =
  '<div class="gcard new"><button type="button" class="gl gl-new" data-act="install" title="Install a fresh client">+</button>' +
  '<div class="gn-title">Open a new gate</div><div class="gn-text">Install a fresh client, or add one you already have.</div>' +
  '<button type="button" class="gn-adopt" data-act="adopt">Add existing folder</button></div>';

// "All up to date" only when every gate is: gates not installed or not
// checked are counted instead of being passed off as current.
function hallCount() {
  var n = gates.length, u = 0, cur = 0;
  gates.forEach(function (g) {
    if (g.state === 'update') u++;
    else if (g.state === 'uptodate') cur++;
  });
  if (u > 0) return n + ' installed · <b>' + u + '</b> update ready';
  if (cur === n) return n + ' installed · all up to date';
  return n + ' installed · ' + (n - cur) + ' not installed or not checked';
}

function renderGates() {
  if (!gatesEl) return;
  var html;
  if (!gates.length) {
    html = '<div class="gh-head"><div><div class="gh-eyebrow">Gate hall</div>' +
      '<h2 class="gh-title">Welcome to QUILLARC<span class="gh-count">No gates yet</span></h2></div></div>' +
      '<div class="gh-grid one">' + NEW_CARD + '</div>' +
      '<div class="gh-foot"><span class="ok">✓</span> Your first gate installs to its own folder · Ed25519 signed</div>';
  } else {
    html = '<div class="gh-head"><div><div class="gh-eyebrow">Gate hall</div>' +
      '<h2 class="gh-title">Your gates<span class="gh-count">' + hallCount() + '</span></h2></div>' +
      '<div class="gh-acts"><button type="button" class="gh-btn gh-new" data-act="install">+ New gate</button>' +
      '<button type="button" class="gh-btn" id="gh-check">Check all gates</button></div></div>' +
      '<div class="gh-grid">' + gates.map(gateCardHTML).join('') + NEW_CARD + '</div>' +
      '<div class="gh-foot"><span class="ok">✓</span> Each gate is its own client folder · updates tracked per gate · Ed25519 signed</div>';
  }
  gatesEl.innerHTML = html;
}

function showGates() {
  var bcl = document.body.classList;
  bcl.remove('view-changelog', 'view-faq', 'view-quill', 'view-lang');
  bcl.add('view-gates');
  document.querySelectorAll('.titlebar .tab').forEach(function (t) { t.classList.remove('active'); });
  if (gateChip) gateChip.classList.add('on');
  try { if (typeof stopRealmAperture === 'function') stopRealmAperture(); } catch (e) { /* hidden anyway */ }
  renderGates();
}

function hideGates() {
  document.body.classList.remove('view-gates');
  if (gateChip) gateChip.classList.remove('on');
}

function resetLangState() {
  try {
    if (typeof lang === 'object' && lang) {
      Object.assign(lang, { installed: null, latest: null, update: false, phase: 'idle', prog: null, checking: false });
    }
  } catch (e) { /* no translation panel in this page */ }
}

function resetTabsNoGate() {
  live.client = { status: null, phase: 'install', message: '', prog: null, gen: (live.client && live.client.gen) || 0 };
  tabState.client = 'install';
  resetLangState();
  try {
    if (typeof quill === 'object' && quill) Object.assign(quill, { installed: null, update: false, phase: 'idle', prog: null, checking: false });
  } catch (e) { /* no patcher panel in this page */ }
  ['client', 'quill', 'lang'].forEach(function (kind) {
    (CATALOG[kind] || []).forEach(function (row) { delete row.mark; });
  });
  try { renderTabs(); applyStepBadges(); } catch (e) { /* repainted on the next change */ }
  if (activeTab === 'client' && !document.body.classList.contains('view-gates')) { apply('client'); render(); }
  refresh('ragexe');
}

function resetLiveForGate() {
  availChannels().forEach(function (ch) {
    var l = ensureLive(ch);
    l.status = null;
    l.phase = null;
    l.message = '';
    l.prog = null;
  });
  ['client', 'ragexe'].forEach(function (kind) {
    (CATALOG[kind] || []).forEach(function (row) { if (row.channel) delete row.mark; });
  });
}

function syncLangSelection(g) {
  selected.lang = g && g.era === 'Pre-Renewal' ? 'lang-prere' : 'lang';
  resetLangState();
  (CATALOG.lang || []).forEach(function (row) { if (row.channel) delete row.mark; });
  try { renderTabs(); } catch (e) { /* repainted on the next change */ }
}

function loadGates(showHall) {
  return inv('list_instances').then(function (r) {
    r = r && typeof r === 'object' ? r : {};
    gates = Array.isArray(r.instances) ? r.instances : [];
    activeGateId = r.active ? r.active : null;
    var act = gateById(activeGateId);
    setGateChip(act ? act.name : gates.length ? gates[0].name : '');
    if (!gatesBooted) {
      gatesBooted = true;
      syncLangSelection(act);
    }
    document.body.classList.toggle('no-gate', !act);
    if (!act) resetTabsNoGate();
    if (showHall || !act) showGates();
    else renderGates();
    try { applyStepBadges(); } catch (e) { /* badges are decoration */ }
  }).catch(function (e) { logLine('gates: ' + e); });
}

async function enterGate(id) {
  try {
    await inv('set_active_instance', { id: id });
  } catch (e) {
    logLine('gate switch refused: ' + e);
    return;
  }
  activeGateId = id;
  var g = gateById(id);
  setGateChip(g ? g.name : '');
  document.body.classList.remove('no-gate');
  try { hideConflicts(); } catch (e) { /* no card shown */ }
  resetLiveForGate();
  syncLangSelection(g);
  hideGates();
  selectBuild('client', selected.client || 'client');
  availChannels().forEach(function (ch) { refresh(ch); });
  if (typeof refreshQuill === 'function') refreshQuill();
  if (typeof refreshLang === 'function') refreshLang();
}

async function addGate(action) {
  var r;
  try {
    r = action === 'install' ? await inv('create_instance', { name: null }) : await inv('adopt_folder', {});
  } catch (e) {
    logLine('gate: ' + e);
    return;
  }
  if (!r || !r.id) return;
  await loadGates(true);
  logLine('gate: added ' + (r.name ? r.name : r.id));
}

function closeCardMenus(except) {
  if (!gatesEl) return;
  gatesEl.querySelectorAll('.gcard.menu-open').forEach(function (c) { if (c !== except) c.classList.remove('menu-open'); });
}

if (gatesEl) {
  gatesEl.addEventListener('click', function (e) {
    var t = e.target;
    if (t.closest('#gh-check')) { loadGates(true); return; }
    var actEl = t.closest('[data-act]');
    var act = actEl ? actEl.getAttribute('data-act') : null;
    if (act === 'install' || act === 'adopt') { addGate(act); return; }
    var card = t.closest('.gcard[data-id]');
    if (!card) return;
    var id = card.getAttribute('data-id');
    if (act === 'menu') {
      e.stopPropagation();
      closeGateDD();
      closeCardMenus(card);
      card.classList.toggle('menu-open');
      return;
    }
    if (act === 'remove' || act === 'delete') {
      card.classList.remove('menu-open');
      var g = gateById(id);
      askGateAction(act, id, g ? g.name : 'this gate');
      return;
    }
    if (t.closest('.gc-menu')) return;
    enterGate(id);
  });
}
document.addEventListener('click', function (e) {
  if (e.target.closest && (e.target.closest('.gc-menu') || e.target.closest('.gc-more'))) return;
  closeCardMenus(null);
});

// ---- the GATE chip's dropdown ----

function gateRowTag(g) {
  if (g.id === activeGateId) return ['cur selected', 'avail', 'Active'];
  if (g.state === 'update') return ['update', 'update', 'Update ready'];
  if (g.state === 'uptodate') return ['avail', 'cur', 'Up to date'];
  return ['avail', 'soon', 'Not installed'];
}

function renderGateDropdown() {
  if (!gateDD) return;
  var rows = gates.map(function (g) {
    var t = gateRowTag(g);
    var meta = [g.era, g.client_build, g.server].filter(function (x) { return x; }).map(esc).join(' · ');
    return '<div class="stop ' + t[0] + '" role="option" data-id="' + esc(g.id) + '"><div class="gcol"><div class="line"></div><div class="g"></div></div>' +
      '<div class="sbody"><div class="date">' + esc(g.name) + '</div>' + (meta ? '<div class="meta">' + meta + '</div>' : '') + '</div>' +
      '<span class="tag ' + t[1] + '">' + t[2] + '</span></div>';
  }).join('');
  gateDD.innerHTML = '<div class="route gates">' + rows + '</div>' +
    '<div class="route hall"><div class="stop newgate" data-hall="1"><div class="gcol"><div class="g"></div></div>' +
    '<div class="sbody"><div class="date">Gate hall</div><div class="meta">manage clients or add a new one</div></div></div></div>' +
    '<div class="trust">YOUR GATES · ' + gates.length + ' INSTALLED</div>';
}

function positionGateDD() {
  if (!gateChip || !gateDD) return;
  var r = gateChip.getBoundingClientRect();
  gateDD.style.left = Math.max(8, Math.round(r.left)) + 'px';
  gateDD.style.top = Math.round(r.bottom) + 5 + 'px';
}

function closeGateDD() {
  if (gateDD) gateDD.classList.remove('show');
  if (gateChip) gateChip.classList.remove('open');
}

function toggleGateDD() {
  var wasOpen = gateDD && gateDD.classList.contains('show');
  closeGateDD();
  closeDD();
  if (wasOpen || !gateDD) return;
  renderGateDropdown();
  gateDD.classList.add('show');
  gateChip.classList.add('open');
  positionGateDD();
}

if (gateChip) {
  gateChip.addEventListener('click', function (e) { e.stopPropagation(); toggleGateDD(); });
  gateChip.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    toggleGateDD();
  });
}
if (gateDD) {
  gateDD.addEventListener('click', function (e) {
    e.stopPropagation();
    var stop = e.target.closest('.stop');
    if (!stop) return;
    closeGateDD();
    if (stop.hasAttribute('data-hall')) { loadGates(true); return; }
    var id = stop.getAttribute('data-id');
    if (id !== activeGateId) { enterGate(id); return; }
    var bcl = document.body.classList;
    if (bcl.contains('view-gates') || bcl.contains('view-changelog') || bcl.contains('view-faq')) {
      hideGates();
      selectBuild('client', selected.client || 'client');
    }
  });
}
document.addEventListener('click', function () { closeGateDD(); });
document.querySelectorAll('.titlebar .tab').forEach(function (tab) {
  tab.addEventListener('click', function () { closeGateDD(); hideGates(); });
});
document.querySelectorAll('.titlebar .sel').forEach(function (chip) {
  chip.addEventListener('click', function () { closeGateDD(); });
});

canUseTab = function (kind) {
  if (!activeGateId && (kind === 'client' || kind === 'lang')) { showNeedGate(); return false; }
  if (kind !== 'lang') return true;
  var present = false;
  try { present = typeof clientPresent === 'function' ? !!clientPresent() : !!(gateById(activeGateId) || {}).installed; } catch (e) { present = false; }
  if (present) return true;
  showNeedClient();
  return false;
};

window.qxOpenGateHall = function () { return loadGates(true); };
setGateChip('');

/* ---- bridge/75-runtime.js ---- */
// The runtime libraries the 32-bit client needs, checked before a client
// install. Advisory only: any failure of the check lets the install go on,
// and the dialog's main button starts the download at once.

var RT_COPY = {
  vcredist: { name: 'Visual C++ runtimes, every version in one package', host: 'www.techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one' },
  directx: { name: 'DirectX End-User Runtime, web installer', host: 'www.microsoft.com/download/details.aspx?id=35' },
};
var rtRestoreFocus = null;
var rtBg = document.getElementById('rt-bg');

function runtimeGate(p, go) {
  if (kindOf(p) !== 'client') { go(); return Promise.resolve(); }
  var s = ensureLive(p).status;
  var dir = s && s.dir ? s.dir : null;
  return inv('check_runtimes', { dir: dir }).catch(function (e) {
    logLine('runtime check skipped: ' + e);
    return null;
  }).then(function (rep) {
    if (!rep || rep.ok || !Array.isArray(rep.packages) || !rep.packages.length) { go(); return; }
    logLine('runtime: missing ' + rep.packages.map(function (k) {
      return (Array.isArray(k.missing) ? k.missing : []).join(', ');
    }).join(' | '));
    showRuntimeCheck(rep, go);
  });
}

function showRuntimeCheck(rep, go) {
  if (!rtBg) { go(); return; }
  var pkgs = Array.isArray(rep.packages) ? rep.packages : [];
  var many = pkgs.length > 1;
  document.getElementById('rt-title').textContent = many
    ? 'Windows is missing two runtimes the client needs'
    : 'Windows is missing a runtime the client needs';
  document.getElementById('rt-lede').innerHTML = 'The client will not start without ' + (many ? 'them' : 'it') +
    '. <b>Your download can begin now</b> and ' + (many ? 'they' : 'it') + ' can install alongside it.';
  document.getElementById('rt-pkgs').innerHTML = pkgs.map(function (k) {
    var copy = Object.prototype.hasOwnProperty.call(RT_COPY, k.id) ? RT_COPY[k.id] : { name: k.label, host: '' };
    return '<button type="button" class="rt-pkg" data-ext="' + esc(k.id) + '"><span class="tag">' + esc(k.label) + '</span>' +
      '<span class="body"><span class="name">' + esc(copy.name) + '</span>' +
      '<span class="files">not found: ' + esc((Array.isArray(k.missing) ? k.missing : []).join(' · ')) + '</span>' +
      '<span class="host">' + esc(copy.host) + '</span></span><span class="go">OPEN ↗</span></button>';
  }).join('');
  document.getElementById('rt-foot').textContent = 'Looked in ' + (rep.checked_in || 'the Windows system folder') +
    '. QUILLARC checks again each time you install.';
  // Fresh buttons: a listener from an earlier opening would start the wrong install.
  ['rt-go', 'rt-later'].forEach(function (id) {
    var old = document.getElementById(id);
    old.replaceWith(old.cloneNode(true));
  });
  document.getElementById('rt-go').addEventListener('click', function () { rtClose(); go(); });
  document.getElementById('rt-later').addEventListener('click', function () { rtClose(); });
  rtRestoreFocus = document.activeElement;
  rtBg.classList.add('open');
  document.getElementById('rt-go').focus();
}

function rtClose() {
  if (!rtBg) return;
  rtBg.classList.remove('open');
  try { if (rtRestoreFocus && typeof rtRestoreFocus.focus === 'function') rtRestoreFocus.focus(); } catch (e) { /* gone */ }
  rtRestoreFocus = null;
}

if (rtBg) {
  rtBg.addEventListener('click', function (e) {
    if (e.target === rtBg) { rtClose(); return; }
    openExtRow(e, 'runtime');
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && rtBg.classList.contains('open')) rtClose();
  });
}

/* ---- bridge/80-conflicts.js ---- */
// The kept-files card: customised files an update left alone, and the way to
// take the updates after all. It acts only on the gate (and translation era)
// it was shown for.

var CF_MAX_ROWS = 300;
var cfCtx = null;

var cfStyle = document.createElement('style');
cfStyle.textContent = [
  '.cf-pop{position:fixed;right:16px;bottom:46px;width:600px;max-width:calc(100vw - 32px);box-sizing:border-box;display:none;',
  'background:linear-gradient(rgba(20,26,34,.99),rgba(16,20,26,.99));border:1px solid rgba(var(--blue),.28);border-radius:10px;',
  'padding:22px 24px 20px;box-shadow:0 24px 60px rgba(0,0,0,.55);color:var(--frost);font-family:var(--f-sans)}',
  'body.minimal-light .cf-pop{background:#fff}',
  '.cf-pop.show{display:block}',
  '.cf-head{display:flex;align-items:center;gap:11px}',
  '.cf-pip{width:9px;height:9px;border-radius:50%;background:var(--ok);box-shadow:0 0 0 3px color-mix(in srgb,var(--ok) 22%,transparent)}',
  '.cf-title{font-family:var(--f-display);font-weight:600;font-size:15px;letter-spacing:.06em}',
  '.cf-cnt{margin-left:auto;font-family:var(--f-mono);font-size:11px;color:var(--dim);border:1px solid var(--line);border-radius:999px;padding:2px 10px}',
  '.cf-sub{font-size:12.5px;color:var(--dim);line-height:1.6;margin:10px 0 12px}',
  '.cf-sub b{color:var(--frost);font-weight:600}',
  '.cf-sub code{font-family:var(--f-mono);font-size:11.5px;color:var(--portal)}',
  '.cf-list{border:1px solid var(--line);border-radius:7px;background:rgba(0,0,0,.16);max-height:230px;overflow-y:auto}',
  '.cf-list::-webkit-scrollbar{width:9px}',
  '.cf-row{display:flex;gap:10px;padding:8px 13px;border-top:1px solid var(--line)}',
  '.cf-row:first-child{border-top:0}',
  '.cf-row .mk{color:var(--ok);font-family:var(--f-mono)}',
  '.cf-row .p{font-family:var(--f-mono);font-size:12px;line-height:1.5;word-break:break-all;color:var(--frost)}',
  '.cf-row .p .dir{color:var(--faint)}',
  '.cf-foot{display:flex;align-items:center;gap:10px;margin-top:16px}',
  '.cf-hint{font-size:11px;color:var(--faint);max-width:270px;margin-right:auto}',
  '.cf-foot button{flex:none;white-space:nowrap;font-family:var(--f-mono);font-size:11px;letter-spacing:.1em;text-indent:0;border-radius:5px;padding:11px 18px;cursor:pointer;background:transparent}',
  '.cf-keep{color:var(--frost);border:1px solid var(--faint)}',
  '.cf-keep:hover{border-color:var(--dim)}',
  '.cf-take{color:var(--portal);border:1px solid rgba(var(--blue),.5);background:color-mix(in srgb,var(--portal) 8%,transparent)!important}',
  '.cf-take:hover{background:color-mix(in srgb,var(--portal) 16%,transparent)!important}',
].join('\n');
document.head.appendChild(cfStyle);

var cfPop = document.createElement('div');
cfPop.className = 'cf-pop';
cfPop.setAttribute('role', 'status');
document.body.appendChild(cfPop);

function cfPathHTML(path) {
  var p = String(path);
  var cut = p.lastIndexOf('/');
  if (cut < 0) return esc(p);
  return '<span class="dir">' + esc(p.slice(0, cut + 1)) + '</span>' + esc(p.slice(cut + 1));
}

function showConflicts(product, files) {
  var n = files.length;
  var one = n === 1;
  var rows = files.slice(0, CF_MAX_ROWS).map(function (f) {
    return '<div class="cf-row"><span class="mk">›</span><span class="p">' + cfPathHTML(f) + '</span></div>';
  }).join('');
  if (n > CF_MAX_ROWS) rows += '<div class="cf-row more"><span class="mk">…</span><span class="p">and ' + (n - CF_MAX_ROWS) + ' more</span></div>';
  var sub = one
    ? 'A file you\'d customized also changed in the update, so we <b>kept your version</b>. Choose <b>Take the updates</b> to overwrite it with the new version (your copy is saved as <code>.bak</code> first).'
    : 'Files you\'d customized also changed in the update, so we <b>kept your versions</b>. Choose <b>Take the updates</b> to overwrite them with the new versions (your copies are saved as <code>.bak</code> first).';
  cfPop.innerHTML = '<div class="cf-head"><span class="cf-pip"></span><span class="cf-title">Your edits were kept</span>' +
    '<span class="cf-cnt">' + n + (one ? ' file' : ' files') + '</span></div>' +
    '<div class="cf-sub">' + sub + '</div><div class="cf-list">' + rows + '</div>' +
    '<div class="cf-foot"><span class="cf-hint">Keeping is safe: nothing you edited is lost either way.</span>' +
    '<button type="button" class="cf-keep">KEEP MINE</button><button type="button" class="cf-take">TAKE THE UPDATES</button></div>';
  cfCtx = { product: product, n: n, gate: activeGateId, lang: selected.lang };
  cfPop.classList.add('show');
}

function hideConflicts() { cfPop.classList.remove('show'); }

cfPop.addEventListener('click', function (e) {
  if (e.target.closest('.cf-keep')) { hideConflicts(); return; }
  if (!e.target.closest('.cf-take') || !cfCtx) return;
  hideConflicts();
  var c = cfCtx;
  var isLang = String(c.product).indexOf('translation') === 0;
  if (c.gate !== activeGateId || (isLang && c.lang !== selected.lang)) {
    logLine('take-the-updates cancelled: the gate or era changed since those conflicts were shown');
    return;
  }
  logLine('taking updates for ' + c.n + ' customized file' + (c.n === 1 ? '' : 's') + ' · your versions saved as .bak');
  if (isLang) {
    if (typeof langInstall === 'function') langInstall(true);
  } else {
    startSync(c.product, true);
  }
});

/* ---- bridge/85-painters.js ---- */
// Step badges, painted after every render next to the skins' painters.

function tabDone(ch) { return tabState[ch] === 'uptodate' || tabState[ch] === 'complete'; }
function finished(st) {
  try { return !!(st && st.installed && !st.update && st.phase === 'idle'); } catch (e) { return false; }
}

// The step each chip stands for: done (and current), the one to do next, or
// still ahead. The guided path walks gate, client, translation only.
function stepStates() {
  var langSt = null, quillSt = null;
  try { langSt = typeof lang === 'object' ? lang : null; } catch (e) { langSt = null; }
  try { quillSt = typeof quill === 'object' ? quill : null; } catch (e) { quillSt = null; }
  var done = { client: tabDone('client'), lang: finished(langSt), ragexe: tabDone('ragexe'), quill: finished(quillSt) };
  var cur = !activeGateId ? 'gate' : !done.client ? 'client' : !done.lang ? 'lang' : null;
  var out = {};
  ['client', 'lang', 'ragexe', 'quill'].forEach(function (k) {
    out[k] = done[k] ? 'done' : cur === k ? 'current' : 'pending';
  });
  return out;
}

function setBadge(el, state, text) {
  if (!el) return;
  el.classList.remove('done', 'current', 'pending');
  el.classList.add(state);
  el.textContent = state === 'done' ? '✓' : text;
}

function applyStepBadges() {
  var st = stepStates();
  var present = false;
  try { present = typeof clientPresent === 'function' ? !!clientPresent() : tabDone('client') || !!(gateById(activeGateId) || {}).installed; } catch (e) { present = false; }
  document.body.classList.toggle('no-client', !present);
  setBadge(document.getElementById('gc-step'), activeGateId ? 'done' : 'current', '1');
  [['client', '2'], ['lang', '3'], ['ragexe', '4'], ['quill', '5']].forEach(function (p) {
    var chip = document.getElementById('sel-' + p[0]);
    setBadge(chip ? chip.querySelector('.sel-step') : null, st[p[0]], p[1]);
  });
}

/* ---- bridge/86-constellation.js ---- */
// The mirror constellation above the Cosmic stage: one node per mirror
// position, repainted from every mirror list the native side sends. A click
// benches or restores that mirror. The Realm and Minimal skins read the same
// stored list.

var lastMirrors = null;
var M_CITIES = ['Dallas', 'New York', 'Chicago', 'Amsterdam', 'Los Angeles'];
var nodes = Array.prototype.slice.call(document.querySelectorAll('.constellation .node'));
var netCount = document.getElementById('net-count');

function nodeRate(m) {
  if (!m.up) return 'OFFLINE';
  if (m.excluded) return '<small>excluded</small>';
  var r = Number(m.rate_mbps) || 0;
  if (r > 0.05) return esc(r.toFixed(1)) + '<small>MB/s</small>';
  return '<small>idle</small>';
}

function nodeTip(m) {
  var head = '<b>' + esc(m.host) + '</b><br>';
  if (!m.up) return head + 'unreachable, excluded automatically<span class="hint">RETRIES AUTOMATICALLY</span>';
  if (m.excluded) return head + 'benched by you, not used for downloads<span class="hint">CLICK TO INCLUDE</span>';
  return head + 'ping ' + esc(String(Number(m.latency_ms) || 0)) + ' ms · served ' +
    esc((Number(m.total_mb) || 0).toFixed(0)) + ' MB<span class="hint">CLICK TO EXCLUDE</span>';
}

function updateMirrors(rows) {
  if (!Array.isArray(rows)) return;
  lastMirrors = rows;
  rows.forEach(function (m, i) {
    var n = nodes[i];
    if (!n || !m) return;
    n.classList.toggle('offline', !m.up);
    n.classList.toggle('excluded', !!(m.excluded && m.up));
    n.querySelector('.rate').innerHTML = nodeRate(m);
    n.querySelector('.tip').innerHTML = nodeTip(m);
  });
  var up = rows.filter(function (m) { return m && m.up; }).length;
  if (netCount) netCount.textContent = up + ' OF ' + rows.length + ' ONLINE';
  var sum = document.getElementById('cn-sum');
  if (sum) sum.hidden = false;
  try { paintMinimal(); } catch (e) { /* painted again on the next render */ }
  try { paintRealm(); } catch (e) { /* painted again on the next render */ }
}

function toggleMirror(i) {
  var m = lastMirrors && lastMirrors[i];
  if (!m || !m.up) return;
  var goingOut = !m.excluded;
  var avail = lastMirrors.filter(function (r) { return r && r.up && !r.excluded; }).length;
  if (goingOut && avail <= 1) {
    logLine('cannot exclude the last available mirror');
    return;
  }
  m.excluded = goingOut;
  inv('set_mirror_excluded', { host: m.host, excluded: goingOut }).catch(function () { /* the next list shows the native state */ });
  logLine(m.host + (goingOut ? ' excluded from the download pool' : ' returned to the download pool'));
  updateMirrors(lastMirrors);
}

nodes.forEach(function (n, i) {
  n.addEventListener('click', function () { toggleMirror(i); });
});

/* ---- bridge/87-minimal.js ---- */
// The Minimal skin's status column: headline, icon, sentence, the five-part
// mirror track with its legend of cities, and plain buttons. Painted from the
// same live record as the Cosmic stage after every render.

var M_COLOR = { ok: 'var(--ok)', up: 'var(--portal)', dl: 'var(--portal)', work: 'var(--portal)', err: 'var(--alarm)' };
var M_RING = '<circle cx="11" cy="11" r="10" stroke-width="1.6"/>';
var M_IC = {
  ok: M_RING + '<path d="M6.5 11.3 9.5 14.3 15.5 7.8" stroke-width="1.8" stroke-linejoin="round"/>',
  up: M_RING + '<path d="M11 15.5V7M7.5 10.5 11 7l3.5 3.5" stroke-width="1.7"/>',
  dl: '<path d="M11 4v10M6.5 10 11 14.5 15.5 10M4 17.5h14" stroke-width="1.7"/>',
  err: M_RING + '<path d="M11 6.5v6" stroke-width="1.8"/><circle cx="11" cy="15.2" r="0.6" stroke-width="1.8"/>',
  work: '<circle cx="11" cy="11" r="8.5" stroke-width="2" opacity="0.22"/><path class="m-spin" d="M11 2.5A8.5 8.5 0 0 1 19.5 11" stroke-width="2"/>',
};

function mIcon(name) {
  return '<svg width="22" height="22" viewBox="0 0 22 22" fill="none" stroke="currentColor" stroke-linecap="round">' + M_IC[name] + '</svg>';
}

function mN(text) { return '<span class="n">' + esc(text) + '</span>'; }

function mFrac(pr) {
  return pr && Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
}

// One row per display state: what the column says and which actions it offers.
function minimalView(p) {
  var l = live[p] || {};
  var s = l.status || {};
  var pr = l.prog;
  var kind = kindOf(p);
  var state = tabState[p];
  var msg = l.message ? esc(l.message) : '';
  var v = { head: '', icon: '', sub: '', meta: '', mode: 'idle', frac: 0, done: false, allOff: false, rates: false, actions: [] };
  if (state === 'checking') {
    Object.assign(v, { head: 'Checking for updates', icon: 'work', mode: 'scan', sub: msg || 'Comparing your files against the signed manifest' });
  } else if (state === 'downloading' && pr && pr.verifying) {
    Object.assign(v, { head: 'Verifying the download', icon: 'work', mode: 'busy', frac: verifyFrac(pr),
      sub: 'Checking ' + esc(verifyWhat(pr)) + ' against its signature · local, no download' });
  } else if (state === 'downloading' && pr && pr.extracting && Number(pr.extract_total) > 0) {
    Object.assign(v, { head: 'Extracting', icon: 'work', mode: 'scan',
      sub: 'Unpacking ' + mN(fmtN(pr.extract_done)) + ' of ' + mN(fmtN(pr.extract_total)) + ' files' });
  } else if (state === 'downloading' && pr && pr.extracting) {
    Object.assign(v, { head: 'Updating game data', icon: 'work', mode: 'scan', sub: 'Patching data.grf and verifying the archive' });
  } else if (state === 'downloading') {
    Object.assign(v, { head: 'Downloading', mode: 'busy', frac: mFrac(pr), rates: true,
      sub: pr ? mN(fmtSize(pr.done_bytes)) + ' of ' + mN(fmtSize(pr.total_bytes)) + ' · ' +
        mN((Number(pr.rate_mbps) || 0).toFixed(0) + ' MB/s') + esc(mEta(pr)) : 'starting…',
      actions: [['Pause', '', function () { doPause(p); }]] });
  } else if (state === 'paused') {
    Object.assign(v, { head: 'Paused', mode: 'paused', frac: mFrac(pr),
      sub: mN(fmtSize(pr ? pr.done_bytes : 0)) + ' of ' + mN(fmtSize(pr ? pr.total_bytes : 0)) + ' · segments saved, resume anytime',
      actions: [['Resume', 'primary', function () { doResume(p); }], ['Cancel', 'ghost', function () { doCancel(p); }]] });
  } else if (state === 'verifying') {
    Object.assign(v, { head: 'Verifying files', icon: 'work', mode: 'scan', sub: msg || 'Checking your files against the signed manifest' });
  } else if (state === 'uptodate' || state === 'complete') {
    var title = s.title || (kind === 'client' ? 'VELKOR28 Full Client' : 'Ragexe');
    Object.assign(v, { head: 'Up to date', icon: 'ok', mode: 'done', done: true,
      sub: '<b>' + esc(title) + '</b>' + (s.version ? ' · build ' + esc(s.version) : ''),
      meta: s.files ? fmtN(s.files) + ' files' : '',
      actions: [['Verify files', 'ghost', function () { startVerify(p); }], ['Open folder', 'ghost', function () { doOpen(p); }]] });
  } else if (state === 'error') {
    var off = isOffline(s, l);
    Object.assign(v, { head: off ? "Couldn't reach the mirrors" : 'Something went wrong', icon: 'err', allOff: off,
      sub: msg || 'Check your internet connection, then try again.',
      actions: [['Try again', 'primary', function () { startSync(p); }]] });
  } else if (s.state === 'update') {
    var need = mN(fmtSize(sizing(s, pr).need));
    Object.assign(v, { head: 'Update available', icon: 'up',
      sub: 'A newer build is ready. ' + need + (kind === 'client' ? ' to download, only changed files.' : ' to download.'),
      actions: [['Update now', 'primary', function () { doInstall(p); }]] });
  } else {
    var total = mN(fmtSize(sizing(s, pr).total));
    Object.assign(v, { head: kind === 'client' ? 'Ready to install' : 'Ready to download', icon: 'dl',
      sub: kind === 'client' ? '<b>VELKOR28 Full Client</b> · ' + total + ' · ' + mN(fmtN(s.files)) + ' files'
        : '<b>Ragexe</b> · ' + total + ' · the 2025-07-16 build',
      meta: s.dir ? '' : 'Choose a folder to begin',
      actions: [[kind === 'client' ? 'Install' : 'Download', 'primary', function () { doInstall(p); }]] });
    if (s.dir) v.actions.push(['Verify', 'ghost', function () { startVerify(p); }]);
  }
  return v;
}

// The class of track segment i and the width of its bar, in per cent.
function minimalSegment(v, row) {
  var off = v.allOff || !!(row && (!row.up || row.excluded));
  var cls = 'mseg' + (off ? ' off' : '') + (!off && v.mode === 'busy' && v.frac > 0 ? ' busy' : '') + (!off && v.done ? ' done' : '');
  var width = off ? 0 : v.done ? 100 : v.mode === 'idle' ? 0 : Math.round(v.frac * 100);
  return { cls: cls, width: width, off: off };
}

function minimalRate(v, row) {
  if (!row) return '';
  if (!row.up) return 'off';
  if (row.excluded) return 'excluded';
  var r = Number(row.rate_mbps) || 0;
  return v.rates && r > 0.05 ? r.toFixed(0) + ' MB/s' : '';
}

function paintMinimal() {
  var root = document.getElementById('minimal');
  if (!root || !document.body.classList.contains('minimal')) return;
  if (!root.querySelector('#m-head')) {
    root.innerHTML =
      '<div class="mcol"><div class="mstatus"><span id="m-ic" class="m-ic"></span><h2 id="m-head" class="m-head"></h2></div>' +
      '<p id="m-sub" class="m-sub"></p><div class="mnet"><div id="m-track" class="m-track"></div><div id="m-legend" class="m-legend"></div></div>' +
      '<div class="mact"><span id="m-meta" class="m-meta"></span><div id="m-actions" class="m-actions"></div></div></div>';
  }
  var v = minimalView(activeTab);
  var rows = lastMirrors || [];
  document.getElementById('m-head').textContent = v.head;
  document.getElementById('m-sub').innerHTML = v.sub;
  var ic = document.getElementById('m-ic');
  if (v.icon) {
    ic.innerHTML = mIcon(v.icon);
    ic.style.color = M_COLOR[v.icon];
    ic.style.display = 'flex';
  } else {
    ic.textContent = '';
    ic.style.display = 'none';
  }
  var track = document.getElementById('m-track'), legend = document.getElementById('m-legend');
  var segs = '', items = '';
  for (var i = 0; i < 5; i++) {
    var seg = minimalSegment(v, rows[i]);
    var rate = minimalRate(v, rows[i]);
    segs += '<div class="' + seg.cls + '"><i style="width:' + seg.width + '%"></i></div>';
    items += '<div class="mm' + (seg.off ? ' off' : rate ? ' on' : '') + '"><span class="mm-city"><i></i>' +
      esc(M_CITIES[i]) + '</span><span class="mm-rate">' + esc(rate) + '</span></div>';
  }
  track.innerHTML = segs;
  legend.innerHTML = items;
  document.getElementById('m-meta').textContent = v.meta;
  var acts = document.getElementById('m-actions');
  acts.textContent = '';
  v.actions.forEach(function (a) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'mbtn' + (a[1] ? ' ' + a[1] : '');
    b.textContent = a[0];
    b.addEventListener('click', a[2]);
    acts.appendChild(b);
  });
}

/* ---- bridge/87-realm-tabs.js ---- */
// The Realm skin's heads-up display for the LANG and QUILL tabs: the same
// translation and patcher records as the panels, drawn as hero, lens and
// tray. It only paints and starts the panels' own actions.

var _apTimer = null;
var AP_PAIRS = [
  ['프론테라', 'Prontera'],
  ['붉은 포션', 'Red Potion'],
  ['나비 날개', 'Butterfly Wing'],
  ['포링', 'Poring'],
  ['하얀 포션', 'White Potion'],
];
var WRENCH_SVG = '<svg viewBox="0 0 24 24" width="30" height="30" fill="none" stroke="currentColor" stroke-width="1.5" ' +
  'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14.7 6.3a4 4 0 0 0-5.4 5.2L3.6 17.2a1.6 1.6 0 0 0 ' +
  '2.3 2.3l5.7-5.7a4 4 0 0 0 5.2-5.4l-2.6 2.6-2.1-.6-.6-2.1z"/></svg>';

function realmTag(label) {
  return '<div class="r-tag"><span class="ld"></span><span class="tg-live">' + label + '</span><span class="tg-off">realm offline</span></div>';
}

function realmState(word, cls) {
  var el = document.getElementById('r-state');
  if (!el) return;
  el.className = 'r-state' + (cls ? ' ' + cls : '');
  el.innerHTML = '<span class="pip"></span>' + esc(word);
}

function realmLensLangHTML() {
  return '<div class="r-glint"></div><div class="r-band"></div><div class="r-sweep" id="r-apSweep"></div>' +
    '<div class="r-core"><div class="r-ko" id="r-apKo">프론테라</div><div class="r-en" id="r-apEn">Prontera</div></div>' +
    realmTag('Korean &rarr; English');
}

function stopRealmAperture() {
  if (_apTimer) clearInterval(_apTimer);
  _apTimer = null;
}

function startRealmAperture() {
  if (_apTimer && document.getElementById('r-apKo')) return;
  stopRealmAperture();
  var still = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  var n = 0;
  var step = function () {
    var ko = document.getElementById('r-apKo'), en = document.getElementById('r-apEn');
    var sweep = document.getElementById('r-apSweep');
    if (!ko || !en) { stopRealmAperture(); return; }
    var pair = AP_PAIRS[n % AP_PAIRS.length];
    n++;
    ko.textContent = pair[0];
    if (still) { en.textContent = pair[1]; return; }
    ko.style.opacity = '1';
    en.style.opacity = '0.25';
    en.textContent = pair[1];
    if (sweep) {
      sweep.classList.remove('flash');
      void sweep.offsetWidth;
      sweep.classList.add('flash');
    }
    setTimeout(function () {
      var k = document.getElementById('r-apKo'), e = document.getElementById('r-apEn');
      if (!k || !e) return;
      k.style.opacity = '0.18';
      e.style.opacity = '1';
    }, 560);
  };
  step();
  if (!still) _apTimer = setInterval(step, 3400);
}

function realmNote(html) { R_SET('r-main', html ? '<p class="r-note">' + html + '</p>' : ''); }

// A progress record's share in whole per cent.
function realmProgPct(prog) {
  return prog && prog.total > 0 ? Math.floor((prog.done / prog.total) * 100) : 0;
}

function paintRealmLang() {
  var w = lang;
  var era = eraOf(selected.lang);
  var inst = w.installed ? String(w.installed.short || w.installed.version || '') : '';
  var lat = w.latest ? String(w.latest.short || w.latest.version || '') || 'English' : 'English';
  var latVer = w.latest && w.latest.version ? String(w.latest.version) : '';
  var title = 'English · ' + era, word = '', cls = '', note = '', btns = [], up = false;
  var n1 = ['-', 'not installed'], n2 = [lat, latVer || 'DArezuvirAR'];
  var mode = 'cur', mid = 'up to date', fill = null;
  var openBtn = ['Open folder', 'ghost', openClientFolder];
  var running = w.phase === 'downloading' || w.phase === 'extracting';
  if (w.checking) {
    word = 'Checking'; up = true;
    n1 = [inst || '-', w.installed ? 'applied' : 'not installed'];
    mode = 'flow'; mid = 'checking';
    note = 'Checking the mirrors for the latest translation…';
  } else if (running) {
    title = 'Updating translation'; word = 'Updating'; up = true;
    n1 = [inst || '-', 'current'];
    var hasTotal = w.prog && w.prog.total > 0, N = realmProgPct(w.prog);
    if (w.phase === 'extracting' && hasTotal) { mode = 'dl'; mid = 'extracting · ' + N + '%'; fill = N; }
    else if (w.phase === 'downloading' && hasTotal) { mode = 'dl'; mid = 'downloading · ' + N + '%'; fill = N; }
    else { mode = 'flow'; mid = 'downloading'; }
    if (w.phase === 'extracting') {
      note = 'Applying <b>' + esc(fmtN(w.prog ? w.prog.done : 0)) + '</b> / <b>' + esc(fmtN(w.prog ? w.prog.total : 0)) +
        '</b> files · your edits are saved to <b>.bak</b>';
    } else if (hasTotal) {
      note = 'Downloading the signed translation overlay from the mirrors';
    } else {
      note = 'Downloading the signed overlay from the mirrors';
    }
    btns = [openBtn];
  } else if (w.phase === 'error') {
    word = 'Error'; up = true;
    n1 = [inst || '-', 'current'];
    mode = 'upd'; mid = 'retry';
    note = esc(w.message || 'Something went wrong. Check the log, then try again.');
    btns = [['Try again', 'amber', langInstall]];
  } else if (!w.installed) {
    word = 'Not installed'; up = true;
    mode = 'upd'; mid = 'ready to add';
    note = w.latest
      ? 'Add the English translation to your client. It installs as a signed overlay, so any files you\'ve edited are always kept.'
      : 'Checking the mirrors for the translation…';
    if (w.latest) btns = [['Install translation', 'primary', langInstall]];
  } else if (w.update && w.latest) {
    word = 'Update ready'; cls = 'upd'; up = true;
    n1 = [inst, 'applied'];
    mode = 'upd'; mid = 'update ready';
    note = 'Your edited files are kept. <b>Update translation</b> backs up anything you customized to <b>.bak</b> before overwriting.';
    btns = [['Update translation', 'amber', langInstall], ['Skip this version', 'link', langSkip]];
  } else {
    word = 'Up to date'; cls = 'cur';
    n1 = [inst, 'applied'];
    note = 'Your translation is current.';
    btns = [openBtn, ['Check again', 'ghost', refreshLang]];
  }
  R_TXT('r-kicker', 'Client language pack');
  R_TXT('r-title', title);
  R_SET('r-chips', '<span class="r-chip on"><i></i>' + esc(LANG_OWNER) + ' <b>· DArezuvirAR</b></span>' +
    '<span class="r-chip"><b>' + esc(era) + '</b> · 2025-07-16 client</span>');
  var lens = document.getElementById('r-lens');
  if (lens) {
    lens.className = 'r-lens' + (up ? ' up' : '');
    // Rebuilt only when missing, so repaints never restart the cycle.
    if (!document.getElementById('r-apKo')) lens.innerHTML = realmLensLangHTML();
    startRealmAperture();
  }
  R_SET('r-lineage', realmLineageHTML('Installed', n1[0], n1[1], 'Latest', n2[0], n2[1], mid, mode, fill));
  realmState(word, cls);
  R_TXT('r-counts', '');
  realmNote(note);
  realmSideButtons(btns);
  R_SET('r-foot', '<span class="tick">✓</span> Verified · Ed25519 signed');
}

function paintRealmQuill() {
  var q = quill;
  var idOf = function (c) { return c ? String(c.short || (c.sha ? String(c.sha).slice(0, 7) : '')) : ''; };
  var inst = idOf(q.installed);
  var lat = idOf(q.latest) || 'GitHub';
  var instDate = q.installed && q.installed.date ? String(q.installed.date).slice(0, 10) : '';
  var latDate = q.latest && q.latest.date ? String(q.latest.date).slice(0, 10) : 'GitHub';
  var word = '', cls = '', note = '', btns = [], up = false;
  var n1 = q.installed ? [inst || '-', instDate || 'installed'] : [inst || '-', 'not installed'];
  var n2 = [lat, latDate];
  var mode = 'cur', mid = 'up to date', fill = null;
  var openBtn = ['Open folder', 'ghost', openQuillFolder];
  var running = q.phase === 'downloading' || q.phase === 'extracting';
  if (q.checking) {
    word = 'Checking'; up = true;
    mode = 'flow'; mid = 'checking';
    note = 'Checking GitHub for the newest commit…';
  } else if (running) {
    word = 'Updating'; up = true;
    if (q.phase === 'extracting' && q.prog && q.prog.total > 0) {
      var N = realmProgPct(q.prog);
      mode = 'dl'; mid = 'extracting · ' + N + '%'; fill = N;
    } else {
      mode = 'flow'; mid = 'downloading';
    }
    note = q.phase === 'extracting'
      ? 'Unpacking <b>' + esc(fmtN(q.prog ? q.prog.done : 0)) + '</b> / <b>' + esc(fmtN(q.prog ? q.prog.total : 0)) +
        '</b> files · your Settings.yml and profiles are kept'
      : 'Downloading the patcher from GitHub';
    btns = [openBtn];
  } else if (q.phase === 'error') {
    word = 'Error'; up = true;
    mode = 'upd'; mid = 'retry';
    note = esc(q.message || 'Update failed. Check the log, then try again.');
    btns = [['Try again', 'amber', quillInstall]];
    if (q.dir) btns.push(openBtn);
  } else if (!q.installed) {
    word = 'Not installed'; up = true;
    n1 = ['-', 'not installed']; n2 = [lat, 'available'];
    mode = 'upd'; mid = 'ready to install';
    note = q.latest
      ? 'Installs and updates the VELKOR28 patcher straight from GitHub. Your Settings.yml and custom profiles are kept on update.'
      : 'Checking GitHub for the patcher…';
    if (q.latest) btns.push(['Install', 'primary', quillInstall]);
    btns.push([q.dir ? 'Change folder' : 'Choose folder', 'ghost', quillPick]);
  } else if (q.update && q.latest) {
    word = 'Update ready'; cls = 'upd'; up = true;
    n1 = [n1[0], 'yours'];
    mode = 'upd'; mid = '1 new commit';
    note = 'A newer commit is available. Your <b>Settings.yml</b> and custom profiles are kept on update.';
    btns = [['Update', 'amber', quillInstall], openBtn, ['Skip this version', 'link', quillSkip]];
  } else {
    word = 'Up to date'; cls = 'cur';
    n1 = [n1[0], 'yours · latest'];
    note = 'You are on the latest commit. <b>Reinstall</b> re-downloads it in place if files went missing - your Settings.yml and custom profiles are kept.';
    btns = [openBtn, ['Check again', 'ghost', function () { refreshQuill(true); }], ['Reinstall', 'link', quillInstall]];
  }
  R_TXT('r-kicker', 'Client patcher');
  R_TXT('r-title', 'VELKOR28');
  R_SET('r-chips', '<span class="r-chip on"><i></i>Patcher tool</span><span class="r-chip">from <b>GitHub</b></span>' +
    '<span class="r-chip">for the 07-16 Ragexe</span>' +
    '<button class="qtut-q" type="button" title="How to patch your client" aria-label="How to patch your client">?</button>');
  var lens = document.getElementById('r-lens');
  if (lens) {
    lens.className = 'r-lens' + (up ? ' up' : '');
    lens.innerHTML = '<div class="r-glint"></div><div class="r-band"></div><div class="r-core"><div class="r-glyph">' + WRENCH_SVG +
      '</div><div class="r-small">PATCHER</div></div>' + realmTag('Prontera · live');
  }
  R_SET('r-lineage', realmLineageHTML('Installed', n1[0], n1[1], 'Latest', n2[0], n2[1], mid, mode, fill));
  realmState(word, cls);
  R_TXT('r-counts', '');
  realmNote(note);
  realmSideButtons(btns);
  R_SET('r-foot', '<span class="tick">✓</span> Public source');
}

/* ---- bridge/88-realm.js ---- */
// The Realm skin's heads-up display for the client and Ragexe tabs: hero
// text, the lens, and the glass tray with the lineage rail, mirror cells and
// buttons. It only paints and starts the same actions as the other skins.

var R_ARC_C = 2 * Math.PI * 71.5;

function R_SET(id, html) { var el = document.getElementById(id); if (el) el.innerHTML = html; }
function R_TXT(id, text) { var el = document.getElementById(id); if (el) el.textContent = text; }

function realmSideButtons(actions) {
  var side = document.getElementById('r-side');
  if (!side) return;
  side.textContent = '';
  actions.forEach(function (a) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = a[1] === 'link' ? 'r-linky' : 'r-btn ' + a[1];
    b.textContent = a[0];
    b.addEventListener('click', a[2]);
    side.appendChild(b);
  });
}

function realmArc(pct) {
  return '<svg class="r-arc" viewBox="0 0 150 150" width="150" height="150"><circle class="bgc" cx="75" cy="75" r="71.5"/>' +
    '<circle class="fgc" cx="75" cy="75" r="71.5" stroke-dasharray="' + R_ARC_C.toFixed(4) + '" stroke-dashoffset="' +
    (R_ARC_C * (1 - pct / 100)).toFixed(4) + '"/></svg>';
}

function realmLineageHTML(c0, v0, s0, c1, v1, s1, mid, mode, fill) {
  function node(cls, c, v, s) {
    return '<div class="r-lnode' + cls + '"><span class="cap">' + esc(c) + '</span><span class="val">' + esc(v) +
      '</span><span class="sub">' + esc(s) + '</span></div>';
  }
  var p = Math.max(0, Math.min(100, Math.round(Number(fill) || 0)));
  var track = '<div class="r-track ' + mode + '"' + (mode === 'dl' ? ' style="--p:' + p + '%"' : '') + '><i class="fill"></i>' +
    (mode === 'dl' ? '<i class="pkt"></i>' : '') + '<span class="mid">' + esc(mid) + '</span><i class="gate g0"></i><i class="gate g1"></i></div>';
  return node('', c0, v0, s0) + track + node(' latest', c1, v1, s1);
}

function realmTitleOf(s, kind) {
  if (s.title) return String(s.title).replace(/\s*\(\s*community build\s*\)/i, '');
  return kind === 'client' ? 'VELKOR28 Full Client' : 'Ragexe';
}

function realmPct(f) { return Math.floor(Math.max(0, Math.min(1, Number(f) || 0)) * 100); }

// The display row for the active state: texts, lens figures, flags, buttons.
function realmView(p) {
  var l = live[p] || {};
  var s = l.status || {};
  var pr = l.prog;
  var kind = kindOf(p);
  var state = tabState[p];
  var date = buildDateOf(p, kind, s);
  var msg = l.message ? esc(l.message) : '';
  var sz = sizing(s, pr);
  var bytesFrac = pr && Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
  var v = { title: '', note: '', big: date, small: relNameOf(kind), pct: null, up: false, done: false,
    allOff: false, rates: false, counts: '', buttons: [], date: date, kind: kind, s: s };
  if (state === 'checking') {
    Object.assign(v, { title: 'Checking for updates', big: '···', small: 'CHECKING', note: msg || 'Comparing your files against the signed manifest' });
  } else if (state === 'downloading' && pr && pr.verifying) {
    Object.assign(v, { title: 'Verifying the download', pct: realmPct(verifyFrac(pr)), small: 'VERIFYING',
      note: 'Checking <b>' + esc(verifyWhat(pr)) + '</b> against its signature · local, no download' });
  } else if (state === 'downloading' && pr && pr.extracting && Number(pr.extract_total) > 0) {
    Object.assign(v, { title: 'Extracting', pct: realmPct((Number(pr.extract_done) || 0) / Number(pr.extract_total)), small: 'EXTRACTING',
      note: 'Unpacking <b>' + esc(fmtN(pr.extract_done)) + '</b> of <b>' + esc(fmtN(pr.extract_total)) + '</b> files · local, no download' });
  } else if (state === 'downloading' && pr && pr.extracting) {
    Object.assign(v, { title: 'Updating game data', big: '···', small: 'MERGING', note: 'Patching data.grf and verifying the archive' });
  } else if (state === 'downloading') {
    Object.assign(v, { title: 'Downloading', pct: realmPct(bytesFrac), small: 'DOWNLOADING', rates: true,
      note: pr ? '<b>' + esc(fmtSize(pr.done_bytes)) + '</b> of <b>' + esc(fmtSize(pr.total_bytes)) + '</b> · ' +
        esc((Number(pr.rate_mbps) || 0).toFixed(0)) + ' MB/s' + esc(mEta(pr)) : 'starting…',
      buttons: [['Pause', 'ghost', function () { doPause(p); }]] });
  } else if (state === 'paused') {
    Object.assign(v, { title: 'Paused', pct: realmPct(bytesFrac), small: 'PAUSED',
      note: '<b>' + esc(fmtSize(pr ? pr.done_bytes : 0)) + '</b> of <b>' + esc(fmtSize(pr ? pr.total_bytes : 0)) + '</b> · segments saved, resume anytime',
      buttons: [['Resume', 'primary', function () { doResume(p); }], ['Cancel', 'ghost', function () { doCancel(p); }]] });
  } else if (state === 'verifying') {
    Object.assign(v, { title: 'Verifying files', big: '···', small: 'VERIFYING', note: msg || 'Checking your files against the signed manifest' });
  } else if (state === 'uptodate' || state === 'complete') {
    Object.assign(v, { title: 'Up to date', done: true, pct: 100, note: '<b>' + esc(realmTitleOf(s, kind)) + '</b>',
      counts: s.files ? fmtN(s.files) + ' files · verified' : 'verified',
      buttons: [['Verify files', 'ghost', function () { startVerify(p); }], ['Open folder', 'ghost', function () { doOpen(p); }]] });
  } else if (state === 'error') {
    var off = isOffline(s, l);
    Object.assign(v, { title: off ? "Couldn't reach the mirrors" : 'Something went wrong', big: '!', small: 'ERROR', allOff: off,
      note: msg || 'Check your internet connection, then try again.',
      buttons: [['Try again', 'primary', function () { startSync(p); }]] });
  } else if (s.state === 'update') {
    Object.assign(v, { title: 'Update available', small: 'UPDATE', up: true,
      note: 'A newer build is ready. <b>' + esc(fmtSize(sz.need)) + '</b>' + (kind === 'client' ? ' to download, only changed files.' : ' to download.'),
      buttons: [['Update now', 'amber', function () { doInstall(p); }]] });
  } else {
    Object.assign(v, { title: kind === 'client' ? 'Ready to install' : 'Ready to download',
      note: kind === 'client' ? '<b>VELKOR28 Full Client</b> · <b>' + esc(fmtSize(sz.total)) + '</b> · ' + esc(fmtN(s.files)) + ' files'
        : '<b>Ragexe</b> · <b>' + esc(fmtSize(sz.total)) + '</b> · the 2025-07-16 build',
      counts: s.dir ? '' : 'Choose a folder to begin',
      buttons: [[kind === 'client' ? 'Install' : 'Download', 'primary', function () { doInstall(p); }]] });
    if (s.dir) v.buttons.push(['Verify', 'ghost', function () { startVerify(p); }]);
  }
  return v;
}

function realmLineage(v) {
  var P = typeof v.pct === 'number' ? v.pct : 0;
  var inst = v.date, latest = v.date, isub = 'installed', lsub = 'current', mid = 'up to date', mode = 'cur', fill = null;
  var moving = { DOWNLOADING: 'downloading', EXTRACTING: 'extracting', PAUSED: 'paused' };
  if (moving[v.small]) { mode = 'dl'; isub = 'installing'; lsub = 'latest'; mid = moving[v.small] + ' · ' + P + '%'; fill = P; }
  else if (v.small === 'MERGING') { mode = 'flow'; isub = 'installing'; lsub = 'latest'; mid = 'merging'; }
  else if (v.small === 'VERIFYING' || v.small === 'CHECKING') { mode = 'flow'; lsub = 'latest'; mid = v.small.toLowerCase(); }
  else if (v.done) { isub = 'on all mirrors'; }
  else if (v.up) {
    mode = 'upd'; lsub = 'available'; mid = 'update ready';
    if (v.s.version && v.s.version !== v.date) inst = v.s.version;
  } else {
    mode = 'upd'; inst = '-'; isub = 'not installed'; lsub = 'available';
    mid = v.kind === 'client' ? 'ready to install' : 'ready to download';
  }
  return realmLineageHTML('Installed', inst, isub, 'Latest', latest, lsub, mid, mode, fill);
}

// Mirror cells stay neutral until the first mirror list arrives.
function realmCells(v) {
  var rows = lastMirrors;
  var html = '';
  for (var i = 0; i < 5; i++) {
    var m = rows ? rows[i] : null;
    var off = v.allOff || !!(m && (!m.up || m.excluded));
    var text = '';
    if (m) {
      var r = Number(m.rate_mbps) || 0, lat = Number(m.latency_ms) || 0;
      text = !m.up ? 'off' : m.excluded ? 'excluded' : v.rates && r > 0.05 ? r.toFixed(0) + ' MB/s' : lat ? lat + ' ms' : 'online';
    }
    html += '<div class="r-mcell' + (off ? ' off' : '') + (rows ? '' : ' idle') + '"><span class="c"><i></i>' + esc(M_CITIES[i]) +
      '</span><span class="r">' + esc(text) + '</span></div>';
  }
  return html;
}

function realmFoot() {
  if (!lastMirrors) return '<span class="pend">checking mirrors…</span>';
  var n = lastMirrors.filter(function (m) { return m && m.up; }).length;
  if (!n) return '<span class="bad">•</span> Couldn\'t reach the mirrors';
  return '<span class="ok">✓</span> Verified · Ed25519 signed · ' + n + ' mirror' + (n === 1 ? '' : 's') + ' online';
}

function realmSkeleton() {
  var root = document.getElementById('realm');
  if (!root || document.getElementById('r-tray')) return;
  root.innerHTML =
    '<div class="r-hero" id="r-hero"><div class="r-kicker" id="r-kicker"></div><h1 class="r-title" id="r-title"></h1><div class="r-chips" id="r-chips"></div></div>' +
    '<div class="r-lens" id="r-lens"></div>' +
    '<div class="r-tray" id="r-tray"><div class="r-lineage" id="r-lineage"></div>' +
    '<div class="r-chead"><div class="r-state" id="r-state"></div><div class="r-counts" id="r-counts"></div></div>' +
    '<div class="r-cbody"><div class="r-main" id="r-main"></div><div class="r-side" id="r-side"></div></div>' +
    '<div class="r-foot" id="r-foot"></div></div>';
}

function paintRealm() {
  var stopCycle = typeof stopRealmAperture === 'function' ? stopRealmAperture : function () {};
  if (!document.body.classList.contains('realm')) { stopCycle(); return; }
  realmSkeleton();
  var p = activeTab;
  var kind = kindOf(p);
  if (kind !== 'lang') stopCycle();
  if (kind === 'lang' && typeof paintRealmLang === 'function') return paintRealmLang();
  if (kind === 'quill' && typeof paintRealmQuill === 'function') return paintRealmQuill();
  if (kind !== 'client' && kind !== 'ragexe') return;
  var v = realmView(p);
  var s = v.s;
  R_TXT('r-kicker', kind === 'client' ? 'Full game client' : 'Game executable');
  R_TXT('r-title', v.title);
  var chips = '<span class="r-chip on"><i></i>Build <b>' + esc(v.date) + '</b></span>';
  if (s.bytes) chips += '<span class="r-chip"><b>' + esc(fmtSize(s.bytes)) + '</b>' + (s.files ? ' · ' + esc(fmtN(s.files)) + ' files' : '') + '</span>';
  R_SET('r-chips', chips);
  var lens = document.getElementById('r-lens');
  lens.className = 'r-lens' + (v.up ? ' up' : '');
  var arc = typeof v.pct === 'number' && v.pct > 0 && v.pct < 100 ? realmArc(v.pct) : '';
  var big = typeof v.pct === 'number' && !v.done ? v.pct + '%' : v.big;
  lens.innerHTML = '<div class="r-glint"></div><div class="r-band"></div>' + arc +
    '<div class="r-core"><span class="r-big">' + esc(big) + '</span><span class="r-small">' + esc(v.small) + '</span></div>' +
    '<div class="r-tag"><span class="ld"></span><span class="tg-live">Prontera · live</span><span class="tg-off">realm offline</span></div>';
  var st = document.getElementById('r-state');
  st.className = 'r-state' + (v.done ? ' cur' : '') + (v.up ? ' upd' : '');
  st.innerHTML = '<i class="pip"></i>' + esc(v.title);
  R_TXT('r-counts', v.counts);
  R_SET('r-main', '<div class="r-mirrors">' + realmCells(v) + '</div>' + (v.note ? '<p class="r-note">' + v.note + '</p>' : ''));
  realmSideButtons(v.buttons);
  R_SET('r-lineage', realmLineage(v));
  R_SET('r-foot', realmFoot());
}

/* ---- bridge/89-world.js ---- */
// The live world behind the Realm skin: the maker's world page in a sandboxed
// frame, probed for reachability; when it is down, the recorded loop from the
// native side (fetched once it is needed) or the still takes its place.

var WORLD_ORIGIN = 'https://velkor28.net';
var WORLD_URL = WORLD_ORIGIN + '/?wallpaper&src=quillarc';
var WORLD_PING = WORLD_ORIGIN + '/?ping';
var PROBE_TIMEOUT_MS = 7000;
var PROBE_EVERY_MS = 60000;
var NOTIFY_EVERY_MS = 800;
var worldFrame = document.getElementById('realm-world');
var loopEl = document.getElementById('realm-loop');
var probeSeq = 0;
var probeTimer = null;
var loopState = 'idle';

function realmOn() { return document.body.classList.contains('realm'); }

function setRealmWorld(on) {
  if (on) {
    if (worldFrame && worldFrame.getAttribute('src') !== WORLD_URL) worldFrame.setAttribute('src', WORLD_URL);
    startRealmProbe();
  } else {
    if (worldFrame) worldFrame.setAttribute('src', 'about:blank');
    stopRealmProbe();
    document.body.classList.remove('realm-offline');
    syncRealmLoopPlayback();
  }
}

function startRealmProbe() {
  stopRealmProbe();
  probeRealm();
  probeTimer = setInterval(function () {
    if (!realmOn() || document.hidden) return;
    probeRealm();
  }, PROBE_EVERY_MS);
}

function stopRealmProbe() {
  if (probeTimer) clearInterval(probeTimer);
  probeTimer = null;
  probeSeq++;
}

// Only the newest probe decides, and only once: a late "up" after the time
// limit, or after a newer probe started, never overwrites a "down".
function probeRealm() {
  var seq = ++probeSeq;
  var done = false;
  var timer = null;
  function finish(ok) {
    if (done || seq !== probeSeq) return;
    done = true;
    clearTimeout(timer);
    var bcl = document.body.classList;
    var wasOff = bcl.contains('realm-offline');
    bcl.toggle('realm-offline', !ok);
    if (wasOff && ok) reloadWorld();
    if (!ok) armRealmLoop();
    syncRealmLoopPlayback();
  }
  timer = setTimeout(function () { finish(false); }, PROBE_TIMEOUT_MS);
  try {
    fetch(WORLD_PING, { mode: 'no-cors', cache: 'no-store' }).then(function () { finish(true); }, function () { finish(false); });
  } catch (e) {
    finish(false);
  }
}

// Un-hiding alone would keep the error page the frame last received, so the
// frame really loads again: through "about:blank", and only once that blank
// page has landed, or its late commit would cancel the world's load.
function reloadWorld() {
  if (!worldFrame) return;
  worldFrame.addEventListener('load', function blanked() {
    worldFrame.removeEventListener('load', blanked);
    if (realmOn() && worldFrame.getAttribute('src') === 'about:blank') worldFrame.setAttribute('src', WORLD_URL);
  });
  worldFrame.setAttribute('src', 'about:blank');
}

function armRealmLoop() {
  if (!loopEl || loopState === 'loading' || loopState === 'ready') return;
  loopState = 'loading';
  inv('realm_loop_data').then(function (bytes) {
    var data = bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes || []);
    loopEl.src = URL.createObjectURL(new Blob([data], { type: 'video/webm' }));
    loopEl.classList.add('ready');
    loopState = 'ready';
    syncRealmLoopPlayback();
    logLine('realm backdrop: playing the recorded loop');
  }, function () {
    loopState = 'absent';
  });
}

function syncRealmLoopPlayback() {
  if (!loopEl || loopState !== 'ready') return;
  var bcl = document.body.classList;
  if (bcl.contains('realm') && bcl.contains('realm-offline') && !document.hidden) {
    try {
      var started = loopEl.play();
      if (started && started.catch) started.catch(function () { /* the still stays */ });
    } catch (e) { /* the still stays */ }
  } else if (!loopEl.paused) {
    loopEl.pause();
  }
}

// The world page docks its plaque clear of the taller LANG lens and hides it
// in the gate hall; a message lost while it warms up is simply sent again.
// Messages name the world's exact origin, so a frame that navigated
// elsewhere hears nothing.
function notifyRealmTab() {
  if (!realmOn() || document.hidden || !worldFrame) return;
  try {
    var w = worldFrame.contentWindow;
    if (!w) return;
    w.postMessage({
      qxLangTab: kindOf(activeTab) === 'lang',
      qxHidePlaque: document.body.classList.contains('view-gates'),
    }, WORLD_ORIGIN);
  } catch (e) { /* the next tick sends again */ }
}

if (worldFrame) {
  worldFrame.addEventListener('error', function () { document.body.classList.add('realm-offline'); });
  worldFrame.addEventListener('load', notifyRealmTab);
  setInterval(notifyRealmTab, NOTIFY_EVERY_MS);
  document.addEventListener('visibilitychange', function () {
    syncRealmLoopPlayback();
    if (!realmOn()) return;
    if (document.hidden) {
      worldFrame.dataset.parked = '1';
      worldFrame.setAttribute('src', 'about:blank');
    } else if (worldFrame.dataset.parked) {
      worldFrame.dataset.parked = '';
      worldFrame.setAttribute('src', WORLD_URL);
      probeRealm();
    }
  });
}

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

  channels.forEach(function (ch) { refresh(ch); });
  if (typeof refreshQuill === 'function') refreshQuill();
  if (typeof refreshLang === 'function') refreshLang();
  if (typeof loadChangelog === 'function') {
    loadChangelog(typeof window.qxChannel === 'function' ? window.qxChannel() : 'stable');
  }
  loadGates(true);
})();
})();
