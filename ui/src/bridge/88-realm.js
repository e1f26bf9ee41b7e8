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
    return '<div class="r-lnode' + cls + '"><span class="cap">' + bx.escText(c) + '</span><span class="val">' + bx.escText(v) +
      '</span><span class="sub">' + bx.escText(s) + '</span></div>';
  }
  var p = Math.max(0, Math.min(100, Math.round(Number(fill) || 0)));
  var track = '<div class="r-track ' + mode + '"' + (mode === 'dl' ? ' style="--p:' + p + '%"' : '') + '><i class="fill"></i>' +
    (mode === 'dl' ? '<i class="pkt"></i>' : '') + '<span class="mid">' + bx.escText(mid) + '</span><i class="gate g0"></i><i class="gate g1"></i></div>';
  return node('', c0, v0, s0) + track + node(' latest', c1, v1, s1);
}

function realmTitleOf(s, kind) {
  if (s.title) return String(s.title).replace(/\s*\(\s*community build\s*\)/i, '');
  return kind === 'client' ? 'VELKOR28 Full Client' : 'Ragexe';
}

function realmPct(f) { return Math.floor(Math.max(0, Math.min(1, Number(f) || 0)) * 100); }

// The display row for the active state: texts, lens figures, flags, buttons.
function realmView(p) {
  var l = bx.live[p] || {};
  var s = l.status || {};
  var pr = l.prog;
  var kind = qx.ui.kindOf(p);
  var state = qx.state.tabState[p];
  var date = bx.buildDateOf(p, kind, s);
  var msg = l.message ? bx.escText(l.message) : '';
  var sz = bx.sizing(s, pr);
  var bytesFrac = pr && Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
  var v = { title: '', note: '', big: date, small: bx.relNameOf(kind), pct: null, up: false, done: false,
    allOff: false, rates: false, counts: '', buttons: [], date: date, kind: kind, s: s };
  if (state === 'checking') {
    Object.assign(v, { title: 'Checking for updates', big: '···', small: 'CHECKING', note: msg || 'Comparing your files against the signed manifest' });
  } else if (state === 'downloading' && pr && pr.verifying) {
    Object.assign(v, { title: 'Verifying the download', pct: realmPct(bx.verifyFrac(pr)), small: 'VERIFYING',
      note: 'Checking <b>' + bx.escText(bx.verifyWhat(pr)) + '</b> against its signature · local, no download' });
  } else if (state === 'downloading' && pr && pr.extracting && Number(pr.extract_total) > 0) {
    Object.assign(v, { title: 'Extracting', pct: realmPct((Number(pr.extract_done) || 0) / Number(pr.extract_total)), small: 'EXTRACTING',
      note: 'Unpacking <b>' + bx.escText(bx.fmtN(pr.extract_done)) + '</b> of <b>' + bx.escText(bx.fmtN(pr.extract_total)) + '</b> files · local, no download' });
  } else if (state === 'downloading' && pr && pr.extracting) {
    Object.assign(v, { title: 'Updating game data', big: '···', small: 'MERGING', note: 'Patching data.grf and verifying the archive' });
  } else if (state === 'downloading') {
    Object.assign(v, { title: 'Downloading', pct: realmPct(bytesFrac), small: 'DOWNLOADING', rates: true,
      note: pr ? '<b>' + bx.escText(bx.fmtSize(pr.done_bytes)) + '</b> of <b>' + bx.escText(bx.fmtSize(pr.total_bytes)) + '</b> · ' +
        bx.escText(bx.fmtRate(pr.rate_mbps)) + ' MB/s' + bx.escText(bx.mEta(pr)) : 'starting…',
      buttons: [['Pause', 'ghost', function () { bx.doPause(p); }]] });
  } else if (state === 'paused') {
    Object.assign(v, { title: 'Paused', pct: realmPct(bytesFrac), small: 'PAUSED',
      note: '<b>' + bx.escText(bx.fmtSize(pr ? pr.done_bytes : 0)) + '</b> of <b>' + bx.escText(bx.fmtSize(pr ? pr.total_bytes : 0)) + '</b> · segments saved, resume anytime',
      buttons: [['Resume', 'primary', function () { bx.doResume(p); }], ['Cancel', 'ghost', function () { bx.doCancel(p); }]] });
  } else if (state === 'verifying') {
    Object.assign(v, { title: 'Verifying files', big: '···', small: 'VERIFYING', note: msg || 'Checking your files against the signed manifest' });
  } else if (state === 'uptodate' || state === 'complete') {
    Object.assign(v, { title: l.repaired ? 'Repaired · up to date' : 'Up to date', done: true, pct: 100,
      note: '<b>' + bx.escText(realmTitleOf(s, kind)) + '</b>' + (l.repaired ? ' · the damaged files were put back from the signed release' : ''),
      counts: s.files ? bx.fmtN(s.files) + ' files · verified' : 'verified',
      buttons: [['Verify files', 'ghost', function () { bx.startVerify(p); }], ['Open folder', 'ghost', function () { bx.doOpen(p); }]] });
  } else if (state === 'error' && bx.isUnpublished(s, l)) {
    Object.assign(v, { title: 'Not published on the mirrors', big: '-', small: 'NOT PUBLISHED', note: msg,
      buttons: [['Check again', 'primary', function () { bx.refresh(p); }]] });
  } else if (state === 'error') {
    var off = bx.isOffline(s, l);
    Object.assign(v, { title: off ? "Couldn't reach the mirrors" : 'Something went wrong', big: '!', small: 'ERROR', allOff: off,
      note: msg || 'Check your internet connection, then try again.',
      buttons: [['Try again', 'primary', function () { bx.startSync(p); }]] });
  } else if (bx.needsRepair(s)) {
    Object.assign(v, { title: 'Files need repair', small: 'REPAIR', up: true, repair: true,
      note: 'Some files differ from the signed release. <b>' + bx.escText(bx.fmtSize(sz.need)) + '</b> to download to repair them.',
      buttons: [['Verify files', 'amber', function () { bx.startVerify(p); }]] });
  } else if (s.state === 'update') {
    Object.assign(v, { title: 'Update available', small: 'UPDATE', up: true,
      note: 'A newer build is ready. <b>' + bx.escText(bx.fmtSize(sz.need)) + '</b>' + (kind === 'client' ? ' to download, only changed files.' : ' to download.'),
      buttons: [['Update now', 'amber', function () { bx.doInstall(p); }]] });
  } else {
    Object.assign(v, { title: kind === 'client' ? 'Ready to install' : 'Ready to download',
      note: kind === 'client' ? '<b>VELKOR28 Full Client</b> · <b>' + bx.escText(bx.fmtSize(sz.total)) + '</b> · ' + bx.escText(bx.fmtN(s.files)) + ' files'
        : '<b>Ragexe</b> · <b>' + bx.escText(bx.fmtSize(sz.total)) + '</b> · the ' + bx.escText(date) + ' build',
      counts: s.dir ? '' : 'Choose a folder to begin',
      buttons: [[kind === 'client' ? 'Install' : 'Download', 'primary', function () { bx.doInstall(p); }]] });
    if (s.dir) v.buttons.push(['Verify', 'ghost', function () { bx.startVerify(p); }]);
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
  else if (v.repair) { mode = 'upd'; isub = 'files damaged'; mid = 'needs repair'; }
  else if (v.up) { mode = 'upd'; inst = 'older'; lsub = 'available'; mid = 'update ready'; } else {
    mode = 'upd'; inst = '-'; isub = 'not installed'; lsub = 'available';
    mid = v.kind === 'client' ? 'ready to install' : 'ready to download';
  }
  return bx.realmLineageHTML('Installed', inst, isub, 'Latest', latest, lsub, mid, mode, fill);
}

// One mirror cell per row; none before the first mirror list arrives.
function realmCells(v) {
  return bx.shownMirrors().map(function (m) {
    var off = v.allOff || !m.up || !!m.excluded;
    var r = Number(m.rate_mbps) || 0, lat = Number(m.latency_ms) || 0;
    var text = !m.up ? 'off' : m.excluded ? 'excluded' : v.rates && r > 0 ? bx.fmtRatePart(r, bx.shownRate()) + ' MB/s' : lat && lat < 1e9 ? lat + ' ms' : 'online';
    return '<div class="r-mcell' + (off ? ' off' : '') + '"><span class="c" title="' + bx.escAttr(m.host) + '"><i></i>' +
      bx.escText(bx.mirrorName(m)) + '</span><span class="r">' + bx.escText(text) + '</span></div>';
  }).join('');
}

// "Verified" only while the channel on show holds a status from a manifest
// whose signature held; otherwise the mirrors are only counted.
function realmFoot(p) {
  if (!bx.lastMirrors || !bx.lastMirrors.length) return '<span class="pend">checking mirrors…</span>';
  var n = bx.lastMirrors.filter(function (m) { return m && m.up; }).length;
  if (!n) return '<span class="bad">•</span> Couldn\'t reach the mirrors';
  var online = n + ' mirror' + (n === 1 ? '' : 's') + ' online';
  if (bx.channelVerified(p)) return '<span class="ok">✓</span> Verified · Ed25519 signed · ' + online;
  var l = bx.live[p] || {};
  if (l.phase === 'error' && !bx.isUnpublished(l.status, l)) return '<span class="bad">•</span> Not verified · ' + online;
  if (bx.isUnpublished(l.status, l)) return '<span class="pend">Nothing published to verify</span> · ' + online;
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
  var chips = '<span class="r-chip on"><i></i>Build <b>' + bx.escText(v.date) + '</b></span>';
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
  st.className = 'r-state' + (v.done ? ' cur' : '') + (v.up ? ' upd' : '');
  st.innerHTML = '<i class="pip"></i>' + bx.escText(v.title);
  bx.R_TXT('r-counts', v.counts);
  bx.R_SET('r-main', '<div class="r-mirrors">' + realmCells(v) + '</div>' + (v.note ? '<p class="r-note">' + v.note + '</p>' : ''));
  bx.realmSideButtons(v.buttons);
  bx.R_SET('r-lineage', realmLineage(v));
  bx.R_SET('r-foot', realmFoot(p));
}
