// The Minimal skin's status column: headline, icon, sentence, the five-part
// mirror track with its legend of cities, and plain buttons. Painted from the
// same live record as the Cosmic stage after every render.

bx.paintMinimal = paintMinimal;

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

function mN(text) { return '<span class="n">' + bx.escText(text) + '</span>'; }

function mFrac(pr) {
  return pr && Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
}

// One row per display state: what the column says and which actions it offers.
function minimalView(p) {
  var l = bx.live[p] || {};
  var s = l.status || {};
  var pr = l.prog;
  var kind = qx.ui.kindOf(p);
  var state = qx.state.tabState[p];
  var msg = l.message ? bx.escText(l.message) : '';
  var v = { head: '', icon: '', sub: '', meta: '', mode: 'idle', frac: 0, done: false, allOff: false, rates: false, actions: [] };
  if (state === 'checking') {
    Object.assign(v, { head: 'Checking for updates', icon: 'work', mode: 'scan', sub: msg || 'Comparing your files against the signed manifest' });
  } else if (state === 'downloading' && pr && pr.verifying) {
    Object.assign(v, { head: 'Verifying the download', icon: 'work', mode: 'busy', frac: bx.verifyFrac(pr),
      sub: 'Checking ' + bx.escText(bx.verifyWhat(pr)) + ' against its signature · local, no download' });
  } else if (state === 'downloading' && pr && pr.extracting && Number(pr.extract_total) > 0) {
    Object.assign(v, { head: 'Extracting', icon: 'work', mode: 'scan',
      sub: 'Unpacking ' + mN(bx.fmtN(pr.extract_done)) + ' of ' + mN(bx.fmtN(pr.extract_total)) + ' files' });
  } else if (state === 'downloading' && pr && pr.extracting) {
    Object.assign(v, { head: 'Updating game data', icon: 'work', mode: 'scan', sub: 'Patching data.grf and verifying the archive' });
  } else if (state === 'downloading') {
    Object.assign(v, { head: 'Downloading', mode: 'busy', frac: mFrac(pr), rates: true,
      sub: pr ? mN(bx.fmtSize(pr.done_bytes)) + ' of ' + mN(bx.fmtSize(pr.total_bytes)) + ' · ' +
        mN(bx.fmtRate(pr.rate_mbps) + ' MB/s') + bx.escText(bx.mEta(pr)) : 'starting…',
      actions: [['Pause', '', function () { bx.doPause(p); }]] });
  } else if (state === 'paused') {
    Object.assign(v, { head: 'Paused', mode: 'paused', frac: mFrac(pr),
      sub: mN(bx.fmtSize(pr ? pr.done_bytes : 0)) + ' of ' + mN(bx.fmtSize(pr ? pr.total_bytes : 0)) + ' · segments saved, resume anytime',
      actions: [['Resume', 'primary', function () { bx.doResume(p); }], ['Cancel', 'ghost', function () { bx.doCancel(p); }]] });
  } else if (state === 'verifying') {
    Object.assign(v, { head: 'Verifying files', icon: 'work', mode: 'scan', sub: msg || 'Checking your files against the signed manifest' });
  } else if (state === 'uptodate' || state === 'complete') {
    var title = s.title || (kind === 'client' ? 'VELKOR28 Full Client' : 'Ragexe');
    Object.assign(v, { head: l.repaired ? 'Repaired · up to date' : 'Up to date', icon: 'ok', mode: 'done', done: true,
      sub: '<b>' + bx.escText(title) + '</b>' + (bx.buildDateOf(p, kind, s) !== '-' ? ' · build ' + bx.escText(bx.buildDateOf(p, kind, s)) : ''),
      meta: s.files ? bx.fmtN(s.files) + ' files' : '',
      actions: [['Verify files', 'ghost', function () { bx.startVerify(p); }], ['Open folder', 'ghost', function () { bx.doOpen(p); }]] });
  } else if (state === 'error' && bx.isUnpublished(s, l)) {
    Object.assign(v, { head: 'Not published on the mirrors', icon: 'err', sub: msg,
      actions: [['Check again', 'primary', function () { bx.refresh(p); }]] });
  } else if (state === 'error') {
    var off = bx.isOffline(s, l);
    Object.assign(v, { head: off ? "Couldn't reach the mirrors" : 'Something went wrong', icon: 'err', allOff: off,
      sub: msg || 'Check your internet connection, then try again.',
      actions: [['Try again', 'primary', function () { bx.startSync(p); }]] });
  } else if (bx.needsRepair(s)) {
    Object.assign(v, { head: 'Files need repair', icon: 'up',
      sub: 'Some files differ from the signed release. ' + mN(bx.fmtSize(bx.sizing(s, pr).need)) + ' to download to repair them.',
      actions: [['Verify files', 'primary', function () { bx.startVerify(p); }]] });
  } else if (s.state === 'update') {
    var need = mN(bx.fmtSize(bx.sizing(s, pr).need));
    Object.assign(v, { head: 'Update available', icon: 'up',
      sub: 'A newer build is ready. ' + need + (kind === 'client' ? ' to download, only changed files.' : ' to download.'),
      actions: [['Update now', 'primary', function () { bx.doInstall(p); }]] });
  } else {
    var total = mN(bx.fmtSize(bx.sizing(s, pr).total));
    Object.assign(v, { head: kind === 'client' ? 'Ready to install' : 'Ready to download', icon: 'dl',
      sub: kind === 'client' ? '<b>VELKOR28 Full Client</b> · ' + total + ' · ' + mN(bx.fmtN(s.files)) + ' files'
        : '<b>Ragexe</b> · ' + total + ' · the ' + bx.escText(bx.buildDateOf(p, kind, s)) + ' build',
      meta: s.dir ? '' : 'Choose a folder to begin',
      actions: [[kind === 'client' ? 'Install' : 'Download', 'primary', function () { bx.doInstall(p); }]] });
    if (s.dir) v.actions.push(['Verify', 'ghost', function () { bx.startVerify(p); }]);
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
  return v.rates && r > 0 ? bx.fmtRatePart(r, bx.shownRate()) + ' MB/s' : '';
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
  var v = minimalView(qx.state.activeTab);
  var rows = bx.shownMirrors();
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
  rows.forEach(function (row) {
    var seg = minimalSegment(v, row);
    var rate = minimalRate(v, row);
    segs += '<div class="' + seg.cls + '"><i style="width:' + seg.width + '%"></i></div>';
    items += '<div class="mm' + (seg.off ? ' off' : rate ? ' on' : '') + '"><span class="mm-city" title="' + bx.escAttr(row.host) + '"><i></i><b>' +
      bx.escText(bx.mirrorName(row)) + '</b></span><span class="mm-rate">' + bx.escText(rate) + '</span></div>';
  });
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
