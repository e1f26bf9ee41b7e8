// Build catalog, the four build chips and their dropdowns.

var $ = qx.ui.$;
qx.ui.kindOf = kindOf;
qx.ui.markOf = markOf;
qx.ui.rowFor = rowFor;
qx.ui.renderTabs = renderTabs;
qx.ui.positionDD = positionDD;
qx.ui.closeDD = closeDD;
qx.ui.toggleDD = toggleDD;
qx.ui.selectBuild = selectBuild;
qx.ui.langEra = langEra;
qx.ui.langEraTitled = langEraTitled;
qx.ui.otherLangEra = otherLangEra;

var KIND_ORDER = ['client', 'ragexe', 'quill', 'lang']; // kind lookups
var CHIP_ORDER = ['client', 'lang', 'ragexe', 'quill']; // steps 2 to 5 in the bar

// The translation's two eras, Renewal first: the page's channel (a LANG row,
// qx.state.selected.lang), the era's title as the application names a gate's
// era, the variant the translation commands take (the application's channel
// and job product) and the class of a gate's era tag.
qx.state.LANG_ERAS = [
  { channel: 'lang', era: 'Renewal', variant: 'translation', tag: 're' },
  { channel: 'lang-prere', era: 'Pre-Renewal', variant: 'translation-prere', tag: 'prere' },
];

// The era of a page channel, or of a title; Renewal for anything else.
function langEra(channel) { return eraWhere(function (e) { return e.channel === channel; }); }
function langEraTitled(title) { return eraWhere(function (e) { return e.era === title; }); }
function eraWhere(match) {
  var eras = qx.state.LANG_ERAS;
  for (var i = 0; i < eras.length; i++) if (match(eras[i])) return eras[i];
  return eras[0];
}
// The era other than that of a page channel (Pre-Renewal for any non-era one).
function otherLangEra(channel) {
  var eras = qx.state.LANG_ERAS;
  return langEra(channel) === eras[0] ? eras[1] : eras[0];
}

qx.state.CATALOG = {
  client: [{ date: '2025-07-16', name: 'VELKOR28 Full Client', channel: 'client', status: 'available', mark: 'installed', meta: '4.08 GB · 5,442 files' }],
  ragexe: [{ date: '2025-07-16', name: 'Ragexe', channel: 'ragexe', status: 'available', mark: 'installed', meta: 'the 2025-07-16 build' }],
  quill: [{ date: 'VELKOR28', name: 'QUILL patcher', channel: 'quill', status: 'available', meta: 'from GitHub' }],
  lang: qx.state.LANG_ERAS.map(function (e) {
    return { date: e.era, name: 'English · ' + e.era, channel: e.channel, status: 'available', meta: '2025-07-16 client' };
  }),
};
qx.state.selected = { client: 'client', ragexe: 'ragexe', quill: 'quill', lang: 'lang' };
qx.state.activeKind = 'client';

// "unknown": nothing has been checked yet; "none": checked, nothing published.
// The application writes them; the demonstration never does.
var STATE_CLASS = { installed: 'cur', update: 'update', new: 'avail', soon: 'soon', unknown: 'unk', none: 'unk' };
var TAG_TEXT = { installed: 'Current', update: 'Update ready', new: 'Available', soon: 'Coming soon',
  unknown: 'Not checked', none: 'Not published' };

function kindOf(channel) {
  for (var i = 0; i < KIND_ORDER.length; i++) {
    var rows = qx.state.CATALOG[KIND_ORDER[i]] || [];
    for (var j = 0; j < rows.length; j++) if (rows[j] && rows[j].channel === channel) return KIND_ORDER[i];
  }
  if (channel === 'ragexe' || channel === 'quill' || channel === 'lang') return channel;
  return 'client';
}

function markOf(row) {
  if (row.status === 'soon') return 'soon';
  // In the application a row nobody has checked yet claims nothing.
  return row.mark || (qx.state.MOCK ? 'new' : 'unknown');
}

function rowFor(kind, channel) {
  var rows = qx.state.CATALOG[kind] || [];
  for (var i = 0; i < rows.length; i++) if (rows[i] && rows[i].channel === channel) return rows[i];
  return null;
}

function textOf(v) { return v == null ? '' : String(v); }

// One stop of a dropdown's route. Built as nodes: catalog texts arrive from
// outside and must never become markup.
function buildStop(kind, row, isSel) {
  var mark = qx.ui.markOf(row);
  var cls = STATE_CLASS[mark] || 'avail';
  var el = document.createElement('div');
  el.className = 'stop ' + cls + (isSel ? ' selected' : '');
  el.setAttribute('data-kind', kind);
  if (row.channel) el.setAttribute('data-ch', String(row.channel));
  el.setAttribute('role', 'option');
  el.setAttribute('aria-selected', isSel ? 'true' : 'false');
  var gcol = document.createElement('div');
  gcol.className = 'gcol';
  var line = document.createElement('div');
  line.className = 'line';
  var g = document.createElement('div');
  g.className = 'g';
  gcol.appendChild(line);
  gcol.appendChild(g);
  var body = document.createElement('div');
  body.className = 'sbody';
  var date = document.createElement('div');
  date.className = 'date';
  date.textContent = textOf(row.date);
  var meta = document.createElement('div');
  meta.className = 'meta';
  meta.textContent = textOf(row.meta || row.name || '');
  body.appendChild(date);
  body.appendChild(meta);
  var tag = document.createElement('span');
  tag.className = 'tag ' + cls;
  tag.textContent = TAG_TEXT[mark] || TAG_TEXT.new;
  el.appendChild(gcol);
  el.appendChild(body);
  el.appendChild(tag);
  return el;
}

// Repaints the chips and their dropdowns. What did not change is not
// written, and the title bar is fitted again only when a chip's words did.
function renderTabs() {
  var bcl = document.body.classList;
  var reading = bcl.contains('view-changelog') || bcl.contains('view-faq');
  var resized = false;
  CHIP_ORDER.forEach(function (kind) {
    var chip = $('sel-' + kind), dd = $('dd-' + kind);
    if (!chip || !dd) return;
    var rows = qx.state.CATALOG[kind] || [];
    var cur = null;
    for (var i = 0; i < rows.length; i++) {
      if (rows[i] && rows[i].channel === qx.state.selected[kind]) { cur = rows[i]; break; }
    }
    var label = chip.querySelector('.sel-date');
    var date = cur ? textOf(cur.date) : '-';
    if (label && label.textContent !== date) { label.textContent = date; resized = true; }
    chip.classList.toggle('has-update', !!cur && qx.ui.markOf(cur) === 'update');
    chip.classList.toggle('active', !reading && kind === qx.state.activeKind && !dd.classList.contains('show'));
    var order = rows.slice();
    var at = cur ? order.indexOf(cur) : -1;
    if (at > 0) { order.splice(at, 1); order.unshift(cur); }
    var route = dd.querySelector('.route');
    if (route) paintRoute(route, kind, order, cur);
  });
  var velkor = qx.state.selected.quill === 'quill';
  if (bcl.contains('is-velkor28') !== velkor) { bcl.toggle('is-velkor28', velkor); resized = true; }
  if (resized && qx.hooks.fitTitlebar) qx.hooks.fitTitlebar();
}

// A dropdown's stops, put in only when they differ from the ones shown.
function paintRoute(route, kind, order, cur) {
  var fresh = document.createElement('div');
  order.forEach(function (row) {
    if (row) fresh.appendChild(buildStop(kind, row, row === cur));
  });
  if (fresh.innerHTML === route.innerHTML) return;
  route.textContent = '';
  while (fresh.firstChild) route.appendChild(fresh.firstChild);
}

function positionDD(kind) {
  var chip = $('sel-' + kind), dd = $('dd-' + kind);
  if (!chip || !dd) return;
  var width = dd.offsetWidth || 326;
  var left = Math.min(Math.round(chip.getBoundingClientRect().left), window.innerWidth - width - 8);
  left = Math.max(8, left);
  dd.style.left = left + 'px';
  dd.style.top = '42px';
}

function closeDD() {
  var wasOpen = false;
  document.querySelectorAll('.dd').forEach(function (dd) {
    if (dd.classList.contains('show')) wasOpen = true;
    dd.classList.remove('show');
  });
  document.querySelectorAll('.sel').forEach(function (chip) { chip.classList.remove('on'); });
  if (wasOpen) qx.ui.renderTabs();
}

function toggleDD(kind) {
  var dd = $('dd-' + kind), chip = $('sel-' + kind);
  if (!dd || !chip) return;
  var wasOpen = dd.classList.contains('show');
  qx.ui.closeDD();
  if (wasOpen) return;
  if (qx.hooks.canUseTab && qx.hooks.canUseTab(kind) === false) return;
  qx.ui.renderTabs();
  dd.classList.add('show');
  chip.classList.add('on');
  qx.ui.positionDD(kind);
  qx.ui.renderTabs();
}

function selectBuild(kind, channel) {
  var row = qx.ui.rowFor(kind, channel);
  if (!channel || !row || row.status === 'soon') return;
  if (qx.hooks.canUseTab && qx.hooks.canUseTab(kind) === false) { qx.ui.closeDD(); return; }
  if (qx.hooks.canUseRow && qx.hooks.canUseRow(kind, channel) === false) { qx.ui.closeDD(); return; }
  qx.state.selected[kind] = channel;
  qx.state.activeKind = kind;
  qx.state.activeTab = channel;
  if (!qx.state.tabState[channel]) qx.state.tabState[channel] = 'install';
  var bcl = document.body.classList;
  bcl.remove('view-changelog', 'view-faq');
  bcl.toggle('view-quill', kind === 'quill');
  bcl.toggle('view-lang', kind === 'lang');
  document.querySelectorAll('.titlebar .tab').forEach(function (t) { t.classList.remove('active'); });
  qx.ui.closeDD();
  try {
    if (qx.hooks.onSelectBuild) {
      qx.hooks.onSelectBuild(kind, channel);
    } else if (kind === 'client' || kind === 'ragexe') {
      qx.ui.setWaterLevel(qx.ui.cfg().fill || 0);
      qx.ui.render();
    }
  } finally {
    qx.ui.renderTabs();
  }
}

(function wireCatalog() {
  CHIP_ORDER.forEach(function (kind) {
    var chip = $('sel-' + kind), dd = $('dd-' + kind);
    if (chip) {
      chip.addEventListener('click', function (e) { e.stopPropagation(); qx.ui.toggleDD(kind); });
      chip.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); qx.ui.toggleDD(kind); }
      });
    }
    if (dd) {
      dd.addEventListener('click', function (e) {
        e.stopPropagation();
        var stop = e.target.closest ? e.target.closest('.stop') : null;
        if (stop && stop.hasAttribute('data-ch')) qx.ui.selectBuild(stop.getAttribute('data-kind'), stop.getAttribute('data-ch'));
      });
    }
  });
  document.addEventListener('click', function () { qx.ui.closeDD(); });
})();
