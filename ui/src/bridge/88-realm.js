// The Realm skin's heads-up display for the client and Ragexe tabs: hero
// text, the lens, and the glass tray with the lineage rail, mirror cells and
// buttons. It only paints and starts the same actions as the other skins.

bx.R_SET = R_SET;
bx.R_TXT = R_TXT;
bx.realmSideButtons = realmSideButtons;
bx.realmLineageHTML = realmLineageHTML;
bx.paintRealm = paintRealm;

var R_ARC_C = 2 * Math.PI * 71.5;

// The heads-up display is repainted on every progress tick. Markup that did
// not change is left in place: rebuilding it throws its painted layers away,
// and on the window's CPU painter a frame dropped under load then shows the
// backdrop where the lens or the chips were.
function R_SET(id, html) {
  var el = document.getElementById(id);
  if (!el || el.__qxHtml === html) return;
  el.innerHTML = html;
  el.__qxHtml = html;
}
function R_TXT(id, text) { var el = document.getElementById(id); if (el && el.textContent !== text) el.textContent = text; }

// The tray's buttons: the channel's view gives {id, text, cls, run}; the
// translation and patcher tabs give [text, style, run].
function realmSideButtons(actions) {
  qx.ui.paintButtons(document.getElementById('r-side'), actions.map(function (a) {
    if (!Array.isArray(a)) return a;
    return { id: a[0], text: a[0], cls: a[1] === 'link' ? 'r-linky' : 'r-btn ' + a[1], run: a[2] };
  }));
}

function realmArc(pct) {
  return '<svg class="r-arc" viewBox="0 0 150 150" width="150" height="150"><circle class="bgc" cx="75" cy="75" r="71.5"/>' +
    '<circle class="fgc" cx="75" cy="75" r="71.5" stroke-dasharray="' + R_ARC_C.toFixed(4) + '" stroke-dashoffset="' +
    (R_ARC_C * (1 - pct / 100)).toFixed(4) + '"/></svg>';
}

function realmLineageHTML(c0, v0, s0, c1, v1, s1, mid, mode, fill) {
  function node(cls, c, v, s) {
    return '<div class="r-lnode' + cls + '"><span class="cap">' + bx.escText(c) + '</span><span class="val">' + bx.escText(v) +
      '</span><span class="sub">' + bx.escText(s) + '</span></div>';
  }
  var p = Math.max(0, Math.min(100, Math.round(Number(fill) || 0)));
  var track = '<div class="r-track ' + mode + '"' + (mode === 'dl' ? ' style="--p:' + p + '%"' : '') + '><i class="fill"></i>' +
    (mode === 'dl' ? '<i class="pkt"></i>' : '') + '<span class="mid">' + bx.escText(mid) + '</span><i class="gate g0"></i><i class="gate g1"></i></div>';
  return node('', c0, v0, s0) + track + node(' latest', c1, v1, s1);
}

var R_STYLE = { primary: 'primary', ghost: 'ghost', '': 'ghost' };

// Realm's tray and lens for the channel's view.
function realmView(p) {
  var v = bx.productView(p);
  var amber = v.key === 'repair' || v.key === 'update';
  return {
    key: v.key, title: v.head, note: v.note, small: v.display.small || v.relName,
    big: v.indet ? '···' : v.display.big || v.date, pct: v.done ? 100 : v.pctN,
    up: v.up, repair: v.repair, done: v.done, held: v.held, heldName: v.heldName, allOff: v.allOff, rates: v.rate > 0,
    counts: v.figures && !v.done ? v.figures : v.counts, date: v.date, kind: v.kind, s: v.s, fileCheck: v.fileCheck,
    buttons: v.buttons.map(function (b) {
      return { id: b.id, text: b.text, cls: 'r-btn ' + (amber && b.style === 'primary' ? 'amber' : R_STYLE[b.style] || 'ghost'), run: b.run };
    }),
  };
}

// The installed release on the left, the latest on the right, and the job
// or the verdict between them. The left names the release the folder holds
// (while it updates too), the right the one the mirrors offer.
var R_NO_LATEST = { unpublished: 'nothing published', offline: 'not reached', refused: 'refused', older: 'older only' };
var R_MOVING = { downloading: 'downloading', repairing: 'repairing', extracting: 'extracting', paused: 'paused' };

function realmLineage(v) {
  var P = typeof v.pct === 'number' ? v.pct : 0;
  var held = v.held;
  var inst = held ? (v.heldName !== '-' ? v.heldName : v.up && !v.repair ? 'older' : v.date) : '-', latest = v.date;
  var isub = held ? 'installed' : 'not installed', lsub = 'latest', mid = 'up to date', mode = 'cur', fill = null;
  if (R_MOVING[v.key]) {
    mode = 'dl'; isub = v.key === 'repairing' ? 'repairing' : held ? 'updating' : 'installing'; mid = R_MOVING[v.key] + ' · ' + P + '%'; fill = P;
  } else if (v.key === 'merging') { mode = 'flow'; isub = 'updating'; mid = 'merging'; }
  else if (v.key === 'checking' || v.key === 'verifying') { mode = 'flow'; mid = v.key; if (!held) isub = 'not checked yet'; }
  else if (v.done) { isub = 'installed'; lsub = 'current'; }
  else if (v.repair) { mode = 'upd'; isub = 'files damaged'; mid = 'needs repair'; }
  else if (v.up) { mode = 'upd'; lsub = 'available'; mid = 'update ready'; }
  else if (v.key === 'resume') { mode = 'upd'; isub = 'partly installed'; lsub = 'available'; mid = 'install resumes'; }
  else if (v.key === 'install') {
    mode = 'upd'; lsub = 'available';
    mid = v.kind === 'client' ? 'ready to install' : 'ready to download';
  } else {
    // No release was taken from the mirrors: the right names none, the
    // left keeps the folder's own.
    mode = 'upd';
    mid = { unpublished: 'nothing published', offline: 'offline', refused: 'manifest refused', older: 'older release' }[v.key] || 'failed';
    latest = v.key === 'error' && v.s.version ? v.date : '-';
    lsub = R_NO_LATEST[v.key] || (latest !== '-' ? 'available' : 'unknown');
  }
  return bx.realmLineageHTML('Installed', inst, isub, 'Latest', latest, lsub, mid, mode, fill);
}

// One mirror cell per row; none before the first mirror list arrives.
function realmCells(v) {
  var shares = bx.mirrorShares();
  return bx.shownMirrors().map(function (m, i) {
    var st = bx.mirrorState(m);
    var off = v.allOff || st === 'down' || st === 'excluded' || st === 'stalled';
    var lat = Number(m.latency_ms) || 0;
    var text = st === 'down' ? 'off' : shares[i] ? shares[i] + ' MB/s' : bx.mirrorWord(m) || (lat && lat < 1e9 ? lat + ' ms' : 'online');
    return '<div class="r-mcell' + (off ? ' off' : '') + '"><span class="c" title="' + bx.escAttr(m.host) + '"><i></i>' +
      bx.escText(bx.mirrorName(m)) + '</span><span class="r">' + bx.escText(text) + '</span></div>';
  }).join('');
}

// "Verified" only while the folder holds the release the mirrors offer and
// its signature held; otherwise the mirrors are only counted. "Couldn't
// reach the mirrors" only when none answered.
function realmFoot(p, v) {
  if (!bx.lastMirrors || !bx.lastMirrors.length) return '<span class="pend">checking mirrors…</span>';
  var n = bx.lastMirrors.filter(function (m) { return m && bx.mirrorState(m) !== 'down'; }).length;
  if (!n || v.key === 'offline') return '<span class="bad">•</span> Couldn\'t reach the mirrors';
  var online = n + ' mirror' + (n === 1 ? '' : 's') + ' online';
  if (v.done && bx.channelVerified(p)) return '<span class="ok">✓</span> Verified · Ed25519 signed · ' + online;
  if (v.key === 'unpublished') return '<span class="pend">Nothing published to verify</span> · ' + online;
  if (v.key === 'refused') return '<span class="bad">•</span> Manifest refused · ' + online;
  if (v.display.stage === 'error') return '<span class="bad">•</span> Not verified · ' + online;
  if (bx.channelVerified(p)) return '<span class="pend">Signed manifest · Ed25519</span> · ' + online;
  return '<span class="pend">Not verified yet</span> · ' + online;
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
  var stopCycle = bx.stopRealmAperture;
  if (!document.body.classList.contains('realm')) { stopCycle(); return; }
  realmSkeleton();
  var p = qx.state.activeTab;
  var kind = qx.ui.kindOf(p);
  if (kind !== 'lang') stopCycle();
  if (kind === 'lang') return bx.paintRealmLang();
  if (kind === 'quill') return bx.paintRealmQuill();
  if (kind !== 'client' && kind !== 'ragexe') return;
  var v = realmView(p);
  var s = v.s;
  bx.R_TXT('r-kicker', kind === 'client' ? 'Full game client' : 'Game executable');
  bx.R_TXT('r-title', v.title);
  // With no release learned from the mirrors, the chip names the folder's own,
  // as the lineage under it does.
  var build = v.date && v.date !== '-' ? v.date : v.held ? v.heldName : v.date;
  var chips = '<span class="r-chip on"><i></i>Build <b>' + bx.escText(build) + '</b></span>';
  if (s.bytes) chips += '<span class="r-chip"><b>' + bx.escText(bx.fmtSize(s.bytes)) + '</b>' + (s.files ? ' · ' + bx.escText(bx.fmtN(s.files)) + ' files' : '') + '</span>';
  bx.R_SET('r-chips', chips);
  var lens = document.getElementById('r-lens');
  var lensClass = 'r-lens' + (v.up ? ' up' : '');
  if (lens.className !== lensClass) lens.className = lensClass;
  var arc = typeof v.pct === 'number' && v.pct > 0 && v.pct < 100 ? realmArc(v.pct) : '';
  var big = typeof v.pct === 'number' && !v.done ? v.pct + '%' : v.big;
  bx.R_SET('r-lens', '<div class="r-glint"></div><div class="r-band"></div>' + arc +
    '<div class="r-core"><span class="r-big">' + bx.escText(big) + '</span><span class="r-small">' + bx.escText(v.small) + '</span></div>' +
    '<div class="r-tag"><span class="ld"></span><span class="tg-live">Prontera · live</span><span class="tg-off">realm offline</span></div>');
  var st = document.getElementById('r-state');
  var stClass = 'r-state' + (v.done ? ' cur' : '') + (v.up ? ' upd' : '');
  if (st.className !== stClass) st.className = stClass;
  bx.R_SET('r-state', '<i class="pip"></i>' + bx.escText(v.title));
  bx.R_TXT('r-counts', v.counts);
  bx.R_SET('r-main', '<div class="r-mirrors">' + realmCells(v) + '</div>' + (v.note ? '<p class="r-note">' + v.note + '</p>' : ''));
  bx.realmSideButtons(v.buttons);
  bx.R_SET('r-lineage', realmLineage(v));
  bx.R_SET('r-foot', realmFoot(p, bx.productView(p)));
}
