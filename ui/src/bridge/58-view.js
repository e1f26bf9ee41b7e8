// One view of a client or Ragexe channel: everything any skin shows of it
// (headline, figures, buttons, rail, badge, the hall's verdict for the
// active gate), derived here from the channel's live record alone. The
// Cosmic stage, Minimal's column and Realm's tray only paint this view, so
// they can never tell two stories about one product.

bx.productView = productView;
bx.jobFrac = jobFrac;
bx.settledEta = settledEta;
bx.noteTick = noteTick;

// Texts of the buttons: `text` in Minimal and Realm, `cosmic` on the stage.
var BUTTONS = {
  install: ['Install', 'INSTALL'],
  resume_install: ['Resume install', 'RESUME INSTALL'],
  download: ['Download', 'DOWNLOAD'],
  update: ['Update now', 'UPDATE'],
  repair: ['Repair files', 'REPAIR'],
  verify: ['Verify files', 'VERIFY'],
  pause: ['Pause', 'PAUSE'],
  resume: ['Resume', 'RESUME'],
  cancel: ['Cancel', 'CANCEL'],
  open: ['Open folder', 'OPEN FOLDER'],
  retry: ['Try again', 'RETRY'],
  recheck: ['Check again', 'CHECK AGAIN'],
  log: ['View log', 'VIEW LOG'],
};

function button(id, style, run) {
  return { id: id, text: BUTTONS[id][0], cosmic: BUTTONS[id][1], style: style, run: run };
}

function rail(k, v) { return '<span class="k">' + bx.escText(k) + '</span> <span class="v">' + bx.escText(v) + '</span>'; }

function clamp01(f) { return Math.max(0, Math.min(1, Number(f) || 0)); }

function pctParts(f) {
  f = clamp01(f);
  return { pct: String(Math.floor(100 * f)), pctS: '.' + (Math.floor(1000 * f) % 10) + '%' };
}

// The share done of what the stage counts (`what`: a check's files, a
// download's bytes, an extraction's files). While it counts the same thing
// it never goes back: a tick that counts less than an earlier one (a file's
// own check, a segment fetched again after a failed digest) leaves the
// figure where it was. A new job, step or gate starts it again.
function jobFrac(l, what, f) {
  f = clamp01(f);
  if (l.fracWhat !== what) {
    l.fracWhat = what;
    l.fracMax = 0;
  }
  if (f > l.fracMax) l.fracMax = f;
  return l.fracMax;
}

// The rate a time left is worked out from: a smoothed rate, and only once
// the download has run for SETTLE_TICKS ticks, so the first seconds' bursts
// and stalls never promise a time they cannot keep.
var SETTLE_TICKS = 8;
var SMOOTH = 0.2;

function noteTick(l, pr) {
  if (!pr || pr.paused || pr.verifying || pr.extracting || l.phase !== 'downloading') return;
  if (l.etaGen !== l.gen) { l.etaGen = l.gen; l.etaTicks = 0; l.etaRate = 0; }
  var r = Number(pr.rate_mbps) || 0;
  l.etaRate = l.etaTicks ? l.etaRate + SMOOTH * (r - l.etaRate) : r;
  l.etaTicks++;
}

function settledEta(l, pr) {
  if (!pr || l.etaGen !== l.gen || l.etaTicks < SETTLE_TICKS) return '';
  return bx.mEta(Object.assign({}, pr, { rate_mbps: l.etaRate }));
}

// What a check (checking or verifying) has counted so far, from its ticks.
function checkCounts(pr) {
  if (!pr || !(Number(pr.total_units) > 0) || pr.verifying || pr.extracting) return null;
  return {
    frac: Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : (Number(pr.done_units) || 0) / Number(pr.total_units),
    files: bx.fmtN(pr.done_units) + ' / ' + bx.fmtN(pr.total_units) + ' files',
    bytes: bx.fmtSize(pr.done_bytes) + ' / ' + bx.fmtSize(pr.total_bytes),
  };
}

function baseView(p) {
  var l = bx.ensureLive(p);
  var s = l.status || {};
  var kind = qx.ui.kindOf(p);
  return {
    p: p, l: l, s: s, pr: l.prog, kind: kind, state: qx.state.tabState[p],
    date: bx.buildDateOf(p, kind, s), relName: bx.relNameOf(kind),
    key: '', verb: '', verbCls: '', head: '', sub: '', note: '', icon: '',
    frac: null, figures: '', fileCheck: '', ring: 0, fill: 0, mode: 'calm', indet: false,
    rate: 0, rateText: '', eta: '', buttons: [], done: false, up: false, repair: false, allOff: false,
    railFile: '', railVer: '', counts: '', verified: false, hallState: null,
    msg: l.message ? bx.escText(l.message) : '',
  };
}

function openButton(v) { return button('open', 'ghost', function () { bx.doOpen(v.p); }); }

function checkView(v, verifying) {
  var c = checkCounts(v.pr);
  var what = verifying ? 'Checking your files against the signed manifest' : 'Comparing your files against the signed manifest';
  Object.assign(v, {
    key: verifying ? 'verifying' : 'checking', verb: verifying ? 'VERIFYING' : 'CHECKING FILES',
    head: verifying ? 'Verifying files' : 'Checking for updates', icon: 'work', mode: 'scan', fill: 1,
    note: v.msg || what,
    sub: v.msg || (verifying ? 'sha256 per file, per segment on large files' : 'comparing local files against manifest ' + bx.escText(v.s.version || '')),
    railFile: rail('status', verifying ? 'verifying every file' : 'checking manifest ' + (v.s.version || '')),
  });
  if (c) {
    v.frac = jobFrac(v.l, v.key, c.frac);
    v.ring = v.frac;
    v.figures = c.files + ' · ' + c.bytes;
    // The stage's ring holds the files; the bytes go in its sentence.
    v.ringFigure = c.files;
    if (!v.msg) v.sub = bx.escText(c.bytes + ' checked') + ' · ' + v.sub;
    v.counts = c.files;
    v.railVer = rail('checked', c.files);
  } else {
    v.indet = true;
  }
  return v;
}

function transferView(v) {
  var pr = v.pr, l = v.l;
  var repairing = !!l.verifyRun;
  var f = pr && Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
  var rate = pr && !pr.paused ? Number(pr.rate_mbps) || 0 : 0;
  v.frac = pr ? jobFrac(l, 'transfer', f) : null;
  Object.assign(v, {
    key: repairing ? 'repairing' : 'downloading', verb: repairing ? 'REPAIRING' : 'DOWNLOADING',
    head: repairing ? 'Repairing files' : 'Downloading', mode: '', fill: v.frac || 0, ring: v.frac || 0,
    rate: rate, rateText: bx.fmtRate(rate) + ' MB/s', eta: settledEta(l, pr),
    figures: pr ? bx.fmtSize(pr.done_bytes) + ' / ' + bx.fmtSize(pr.total_bytes) : '',
    railFile: rail('file', (pr && pr.current) || '…'),
    buttons: [button('pause', '', function () { bx.doPause(v.p); }), openButton(v)],
  });
  // A file's own check during the download shows beside the overall figure.
  if (pr && pr.verifying) v.fileCheck = 'checking ' + bx.verifyWhat(pr) + ' · ' + Math.floor(100 * bx.verifyFrac(pr)) + '%';
  var what = repairing ? 'putting back the damaged files from the signed release' : v.relName;
  var pieces = pr && Number(pr.total_units) > 0 ? bx.fmtN(pr.done_units) + ' / ' + bx.fmtN(pr.total_units) + ' pieces · ' : '';
  v.sub = bx.escText(pieces + what + v.eta + (v.fileCheck ? ' · ' + v.fileCheck : ''));
  v.note = pr ? '<b>' + bx.escText(bx.fmtSize(pr.done_bytes)) + '</b> of <b>' + bx.escText(bx.fmtSize(pr.total_bytes)) + '</b> · ' +
    bx.escText(v.rateText + v.eta) + (v.fileCheck ? ' · ' + bx.escText(v.fileCheck) : '') + (repairing ? ' · repair' : '') : 'starting…';
  return v;
}

function unpackView(v) {
  var pr = v.pr;
  var openOnly = [openButton(v)];
  if (Number(pr.extract_total) > 0) {
    var f = jobFrac(v.l, 'extract', (Number(pr.extract_done) || 0) / Number(pr.extract_total));
    var u = String(pr.current || '').replace(/^(extracting|applying)\s+/i, '').trim() || 'the client';
    return Object.assign(v, {
      key: 'extracting', verb: 'EXTRACTING', head: 'Extracting', icon: 'work', mode: 'scan', fill: 1, ring: f, frac: f,
      figures: bx.fmtN(pr.extract_done) + ' / ' + bx.fmtN(pr.extract_total) + ' files',
      sub: 'unpacking ' + bx.escText(u) + ' · no download, this is local',
      note: 'Unpacking <b>' + bx.escText(bx.fmtN(pr.extract_done)) + '</b> of <b>' + bx.escText(bx.fmtN(pr.extract_total)) + '</b> files · local, no download',
      railFile: rail('extract', pr.current || '…'), buttons: openOnly,
    });
  }
  var m = String(pr.current || 'merging data.grf').split('·')[0].trim() || 'merging data.grf';
  return Object.assign(v, {
    key: 'merging', verb: 'MERGING', head: 'Updating game data', icon: 'work', mode: 'scan', fill: 1, indet: true,
    sub: bx.escText(m) + ' · patching header · verifying archive', note: 'Patching data.grf and verifying the archive',
    railFile: rail('grf', pr.current || 'verifying…'), buttons: openOnly,
  });
}

function pausedView(v) {
  var pr = v.pr;
  var f = pr && Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
  v.frac = jobFrac(v.l, 'transfer', f);
  var gb = bx.fmtSize(pr ? pr.done_bytes : 0) + ' / ' + bx.fmtSize(pr ? pr.total_bytes : 0);
  return Object.assign(v, {
    key: 'paused', verb: 'PAUSED', verbCls: 'dim', head: 'Paused', mode: 'frozen', fill: v.frac, ring: v.frac,
    figures: pr ? bx.fmtSize(pr.done_bytes) + ' / ' + bx.fmtSize(pr.total_bytes) : '',
    sub: bx.escText(gb) + ' · segments are saved, resume anytime',
    note: '<b>' + bx.escText(bx.fmtSize(pr ? pr.done_bytes : 0)) + '</b> of <b>' + bx.escText(bx.fmtSize(pr ? pr.total_bytes : 0)) + '</b> · segments saved, resume anytime',
    railFile: pr ? rail('file', pr.current || '…') : '',
    buttons: [button('resume', 'primary', function () { bx.doResume(v.p); }), button('cancel', 'ghost', function () { bx.doCancel(v.p); })],
  });
}

function doneView(v) {
  var l = v.l, s = v.s;
  var kept = Number(l.kept) || 0;
  var title = s.title ? String(s.title) : v.kind === 'client' ? 'VELKOR28 Full Client' : 'Ragexe';
  var keptText = kept ? bx.fmtN(kept) + ' of your files kept, not updated' : '';
  var files = Number(s.files) || 0;
  return Object.assign(v, {
    key: v.state === 'complete' ? 'complete' : 'uptodate', verb: v.state === 'complete' ? 'FINISHING' : 'UP TO DATE',
    head: l.repaired ? 'Repaired · up to date' : 'Up to date', icon: 'ok', mode: 'calm', done: true, fill: 1, ring: 1, frac: 1,
    bright: true, title: title,
    sub: (l.repaired ? 'repaired · ' : '') + (v.msg || bx.escText(title)) + (keptText ? ' · ' + bx.escText(keptText) : ''),
    note: '<b>' + bx.escText(title.replace(/\s*\(\s*community build\s*\)/i, '')) + '</b>' +
      (v.date !== '-' ? ' · build ' + bx.escText(v.date) : '') +
      (l.repaired ? ' · the damaged files were put back from the signed release' : '') + (keptText ? ' · ' + bx.escText(keptText) : ''),
    figures: bx.fmtN(files) + ' files verified' + (kept ? ' · ' + bx.fmtN(kept) + ' kept' : ''),
    counts: files ? bx.fmtN(files) + ' files · verified' : 'verified',
    railFile: rail('status', kept ? 'up to date · ' + kept + ' kept' : 'verified'),
    railVer: rail('build', v.date) + ' <span class="ok">sha256 ✓</span>',
    buttons: [button('verify', 'ghost', function () { bx.startVerify(v.p); }), openButton(v)],
    hallState: 'uptodate',
  });
}

// Whether the folder holds a release of the product, from what was learned:
// a status that judged the folder since the gate was entered, or the gate's
// listing row.
var HOLDS = { uptodate: true, update: true, repair: true };

function holdsRelease(v) {
  if (HOLDS[v.s.state]) v.l.held = true;
  if (v.l.held) return true;
  if (v.kind !== 'client') return false;
  var g = bx.gateById(bx.activeGateId);
  return !!(g && (g.installed === true || HOLDS[g.state]));
}

function failedView(v) {
  var s = v.s, l = v.l;
  var unpublished = bx.isUnpublished(s, l), off = bx.isOffline(s, l);
  var log = button('log', 'ghost', function () { document.body.classList.add('show-console'); });
  // An installed product stays installed whatever the mirrors say now.
  var held = v.held;
  var installed = held ? '<b>' + bx.escText(v.kind === 'client' ? 'The client' : 'The Ragexe') + '</b> in this folder stays as it is · ' : '';
  if (/^signature:|signature verification/i.test(String(l.message || ''))) {
    var why = "The mirror's manifest is not signed with this build's key · nothing in the folder was changed · " + l.message;
    return Object.assign(v, {
      key: 'refused', verb: 'MANIFEST REFUSED', verbCls: 'alarm', head: held ? 'Installed · manifest refused' : 'Manifest refused', icon: 'err', mode: 'error',
      sub: installed + bx.escText(why), note: installed + bx.escText(why),
      buttons: [button('recheck', 'primary', function () { bx.refresh(v.p); }), log],
    });
  }
  if (unpublished) {
    return Object.assign(v, {
      key: 'unpublished', verb: 'NOT PUBLISHED', verbCls: 'alarm', head: held ? 'Installed · nothing published' : 'Not published on the mirrors', icon: 'err',
      sub: installed + (v.msg || 'something went wrong, see the log'), note: installed + v.msg, mode: 'error',
      buttons: [button('recheck', 'primary', function () { bx.refresh(v.p); }), log],
    });
  }
  return Object.assign(v, {
    key: off ? 'offline' : 'error', verb: 'DOWNLOAD FAILED', verbCls: 'alarm',
    head: off ? (held ? 'Installed · mirrors unreachable' : "Couldn't reach the mirrors") : 'Something went wrong', icon: 'err', allOff: off, mode: 'error',
    sub: installed + (v.msg || 'something went wrong, see the log'), note: installed + (v.msg || 'Check your internet connection, then try again.'),
    buttons: [button('retry', 'primary', function () { bx.startSync(v.p); }), log],
  });
}

// Not installed, partly installed, an update or a repair: what the folder
// needs, sized by the core's plan.
function settledView(v) {
  var s = v.s, p = v.p, kind = v.kind;
  var sz = bx.sizing(s, v.pr);
  var install = function () { bx.doInstall(p); };
  var verify = button('verify', 'ghost', function () { bx.startVerify(p); });
  if (bx.needsRepair(s)) {
    return Object.assign(v, {
      key: 'repair', verb: 'FILES NEED REPAIR', head: 'Files need repair', icon: 'up', up: true, repair: true, mode: 'empty',
      sub: bx.escText(bx.fmtSize(sz.need)) + ' to repair · VERIFY puts back the files that differ from the signed release',
      note: 'Some files differ from the signed release. <b>' + bx.escText(bx.fmtSize(sz.need)) + '</b> to download to repair them.',
      railFile: rail('status', 'files need repair'), railVer: rail('build', v.date),
      buttons: [Object.assign(button('verify', 'primary', function () { bx.startVerify(p); }), { cosmic: 'VERIFY' })],
      hallState: 'repair',
    });
  }
  if (s.state === 'update') {
    return Object.assign(v, {
      key: 'update', verb: 'UPDATE AVAILABLE', head: 'Update available', icon: 'up', up: true, mode: 'empty',
      sub: bx.escText(bx.fmtSize(sz.need)) + (kind === 'client' ? ' to update · only changed files download' : ' to update'),
      note: 'A newer build is ready. <b>' + bx.escText(bx.fmtSize(sz.need)) + '</b>' + (kind === 'client' ? ' to download, only changed files.' : ' to download.'),
      railFile: rail('status', 'update available'), railVer: rail('build', v.date),
      buttons: [button('update', 'primary', install)].concat(s.dir ? [verify] : []), hallState: 'update',
    });
  }
  var title = s.title ? String(s.title) : kind === 'client' ? 'VELKOR28 Full Client' : 'Ragexe';
  var kept = sz.total - sz.need;
  if (s.state === 'install' && s.dir && kept > 0 && sz.need > 0) {
    // Part of the release is already in the folder: the install resumes.
    return Object.assign(v, {
      key: 'resume', verb: 'INSTALL INTERRUPTED', head: 'Install interrupted', icon: 'dl', mode: 'empty',
      sub: bx.escText(bx.fmtSize(kept) + ' kept · ' + bx.fmtSize(sz.need) + ' left to download') + ' · the install resumes where it stopped',
      note: '<b>' + bx.escText(title) + '</b> · <b>' + bx.escText(bx.fmtSize(kept)) + '</b> kept · <b>' + bx.escText(bx.fmtSize(sz.need)) +
        '</b> left · the install resumes where it stopped',
      railFile: rail('status', 'partly installed'), railVer: rail('build', v.date),
      buttons: [button('resume_install', 'primary', install), verify], hallState: 'install',
    });
  }
  var files = Number(s.files) || 0;
  var size = bx.fmtSize(s.dir && s.plan_bytes != null ? sz.need : sz.total);
  return Object.assign(v, {
    key: 'install', verb: kind === 'client' ? 'READY TO INSTALL' : 'READY TO DOWNLOAD',
    head: kind === 'client' ? 'Ready to install' : 'Ready to download', icon: 'dl', mode: 'empty',
    sub: kind === 'client' ? bx.escText(size + ' · ' + bx.fmtN(files) + ' ' + (files === 1 ? 'file' : 'files')) + ' · updates download only what changed'
      : bx.escText(size) + ' · the ' + bx.escText(v.date) + ' Ragexe',
    note: kind === 'client' ? '<b>' + bx.escText(title) + '</b> · <b>' + bx.escText(size) + '</b> · ' + bx.escText(bx.fmtN(files)) + ' files'
      : '<b>Ragexe</b> · <b>' + bx.escText(size) + '</b> · the ' + bx.escText(v.date) + ' build',
    counts: s.dir ? '' : 'Choose a folder to begin',
    railFile: rail('status', 'not installed'), railVer: rail('build', v.date),
    buttons: [button(kind === 'client' ? 'install' : 'download', 'primary', install)].concat(s.dir ? [Object.assign(verify, { text: 'Verify' })] : []),
    hallState: 'install',
  });
}

var MOVING = { checking: true, verifying: true, downloading: true, repairing: true, paused: true, extracting: true, merging: true };

// The channel's view. `state` is the display state the live model set.
function productView(p) {
  var v = baseView(p);
  var st = v.state, pr = v.pr;
  v.held = holdsRelease(v);
  if (st === 'checking') checkView(v, false);
  else if (st === 'verifying') checkView(v, true);
  else if (st === 'downloading' && pr && pr.extracting) unpackView(v);
  else if (st === 'downloading') transferView(v);
  else if (st === 'paused') pausedView(v);
  else if (st === 'uptodate' || st === 'complete') doneView(v);
  else if (st === 'error') failedView(v);
  else settledView(v);
  if (!MOVING[v.key]) v.l.fracWhat = null;
  var parts = v.frac == null ? { pct: '', pctS: '' } : pctParts(v.frac);
  v.pct = parts.pct;
  v.pctS = parts.pctS;
  v.verified = v.done && bx.channelVerified(p);
  return v;
}
