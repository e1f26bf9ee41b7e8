// One view of a client or Ragexe channel: everything any skin shows of it
// (headline, figures, buttons, rail, badge, the hall's verdict for the
// active gate), derived here from the channel's live record alone. The
// Cosmic stage, Minimal's column and Realm's tray only paint this view, so
// they can never tell two stories about one product.

bx.productView = productView;
bx.displayKey = displayKey;
bx.buildName = buildName;
bx.frameRate = frameRate;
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

// The figure of a share, worked out once per view: a whole percentage where
// the core sent one, else with a tenth.
function pctParts(frac) {
  var f = clamp01(frac.max);
  if (frac.whole) return { pct: String(Math.round(100 * f)), pctS: '%' };
  return { pct: String(Math.floor(100 * f)), pctS: '.' + (Math.floor(1000 * f) % 10) + '%' };
}

// How far the job has come in what the stage counts now (the reducer keeps
// it from ever going back); null when it counts something else.
function fracOf(l, what) {
  return l.frac && l.frac.what === what ? l.frac : null;
}

// The display key of the channel's record (a key of bx.DISPLAY): what the
// live model shows the stage (bx.show).
var FAILURE_KEY = { signature: 'refused', older: 'older', offline: 'offline', unpublished: 'unpublished' };

function recordKey(p) {
  var l = bx.ensureLive(p);
  var ph = l.phase;
  if (ph === 'checking' || ph === 'verifying' || ph === 'paused' || ph === 'complete' || ph === 'uptodate') return ph;
  if (ph === 'downloading') {
    var pr = l.prog;
    if (pr && pr.extracting) return Number(pr.extract_total) > 0 ? 'extracting' : 'merging';
    return l.verifyRun ? 'repairing' : 'downloading';
  }
  if (ph === 'error') return (l.failure && FAILURE_KEY[l.failure.kind]) || 'error';
  var key = bx.KEY_OF_VERDICT[l.verdict];
  if (!key) return l.status ? 'install' : 'checking';
  if (key === 'install' && resumes(l.status)) return 'resume';
  return key;
}
bx.recordKey = recordKey;

// The key the view paints: the record's, within the stage's state (the
// stage's own sequences, the finish that turns up to date, set it).
var STAGE_KEY = { checking: 'checking', verifying: 'verifying', downloading: 'downloading', paused: 'paused',
  complete: 'complete', uptodate: 'uptodate', install: 'install', error: 'error' };

function displayKey(p) {
  var key = recordKey(p);
  var st = qx.state.tabState[p];
  if (!st || !STAGE_KEY[st] || bx.DISPLAY[key].stage === st) return key;
  return STAGE_KEY[st];
}

// Part of the release is already in the folder: the install resumes.
function resumes(s) {
  if (!s || !s.dir) return false;
  var sz = bx.sizing(s, null);
  return sz.total - sz.need > 0 && sz.need > 0;
}

// A build's one name on a screen: the signed catalog's date for the build the
// mirrors offer where the catalog gives one, else its release.
function buildName(p, kind, rel) {
  var l = bx.ensureLive(p);
  var offered = l.offered;
  var dated = bx.buildDateOf(p, kind, null);
  if (rel === undefined) rel = offered;
  if (rel == null || rel === '') return offered == null && dated !== '-' ? dated : '-';
  rel = String(rel);
  if (dated !== '-' && (offered == null ? false : rel === offered)) return dated;
  return rel;
}

// The one total rate of a frame: the last tick of a transfer still under
// way, zero for anything else (paused, unpacking, or settled since).
function frameRate(p) {
  var l = bx.live[p];
  if (!l || !l.ticking || l.phase === 'paused' || !l.prog || l.prog.paused || l.prog.extracting) return 0;
  return Number(l.prog.rate_mbps) || 0;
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
    files: bx.fmtN(pr.done_units) + ' / ' + bx.fmtN(pr.total_units) + ' files',
    bytes: bx.fmtSize(pr.done_bytes) + ' / ' + bx.fmtSize(pr.total_bytes),
  };
}

function baseView(p) {
  var l = bx.ensureLive(p);
  var s = l.status || {};
  var kind = qx.ui.kindOf(p);
  var key = displayKey(p);
  return {
    p: p, l: l, s: s, pr: l.prog, kind: kind, key: key, display: bx.DISPLAY[key],
    date: buildName(p, kind), relName: bx.relNameOf(kind),
    verb: '', verbCls: '', head: '', sub: '', note: '', icon: '',
    frac: null, figures: '', fileCheck: '', ring: 0, fill: 0, mode: 'calm', indet: false,
    rate: frameRate(p), rateText: '', eta: '', buttons: [], done: false, up: false, repair: false, allOff: false,
    railFile: '', railVer: '', counts: '', verified: false, hallState: null, heldName: '',
    msg: l.message ? bx.escText(l.message) : '',
  };
}

function openButton(v) { return button('open', 'ghost', function () { bx.doOpen(v.p); }); }

function checkView(v) {
  var verifying = v.key === 'verifying';
  var c = checkCounts(v.pr);
  var what = verifying ? 'Checking your files against the signed manifest' : 'Comparing your files against the signed manifest';
  Object.assign(v, {
    verb: verifying ? 'VERIFYING' : 'CHECKING FILES',
    head: verifying ? 'Verifying files' : 'Checking for updates', icon: 'work', mode: 'scan', fill: 1,
    note: v.msg || what,
    sub: v.msg || (verifying ? 'sha256 per file, per segment on large files' : 'comparing local files against the signed manifest'),
    railFile: rail('status', verifying ? 'verifying every file' : 'checking the signed manifest'),
  });
  var frac = fracOf(v.l, v.key);
  if (c && frac) {
    v.frac = frac;
    v.ring = frac.max;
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
  var repairing = v.key === 'repairing';
  var frac = pr ? fracOf(l, 'transfer') : null;
  v.frac = frac;
  Object.assign(v, {
    verb: repairing ? 'REPAIRING' : 'DOWNLOADING',
    head: repairing ? 'Repairing files' : 'Downloading', mode: '', fill: frac ? frac.max : 0, ring: frac ? frac.max : 0,
    rateText: bx.fmtRate(v.rate) + ' MB/s', eta: settledEta(l, pr),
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
  if (v.key === 'extracting') {
    var frac = fracOf(v.l, 'extract');
    var u = String(pr.current || '').replace(/^(extracting|applying)\s+/i, '').trim() || 'the client';
    return Object.assign(v, {
      verb: 'EXTRACTING', head: 'Extracting', icon: 'work', mode: 'scan', fill: 1, ring: frac ? frac.max : 0, frac: frac,
      figures: bx.fmtN(pr.extract_done) + ' / ' + bx.fmtN(pr.extract_total) + ' files',
      sub: 'unpacking ' + bx.escText(u) + ' · no download, this is local',
      note: 'Unpacking <b>' + bx.escText(bx.fmtN(pr.extract_done)) + '</b> of <b>' + bx.escText(bx.fmtN(pr.extract_total)) + '</b> files · local, no download',
      railFile: rail('extract', pr.current || '…'), buttons: openOnly,
    });
  }
  var m = String(pr.current || 'merging data.grf').split('·')[0].trim() || 'merging data.grf';
  return Object.assign(v, {
    verb: 'MERGING', head: 'Updating game data', icon: 'work', mode: 'scan', fill: 1, indet: true,
    sub: bx.escText(m) + ' · patching header · verifying archive', note: 'Patching data.grf and verifying the archive',
    railFile: rail('grf', pr.current || 'verifying…'), buttons: openOnly,
  });
}

function pausedView(v) {
  var pr = v.pr;
  var frac = fracOf(v.l, 'transfer') || { max: 0 };
  v.frac = frac;
  var gb = bx.fmtSize(pr ? pr.done_bytes : 0) + ' / ' + bx.fmtSize(pr ? pr.total_bytes : 0);
  return Object.assign(v, {
    verb: 'PAUSED', verbCls: 'dim', head: 'Paused', mode: 'frozen', fill: frac.max, ring: frac.max,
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
    verb: v.key === 'complete' ? 'FINISHING' : 'UP TO DATE',
    head: l.repaired ? 'Repaired · up to date' : 'Up to date', icon: 'ok', mode: 'calm', done: true, fill: 1, ring: 1, frac: { max: 1 },
    bright: true, title: title,
    sub: (l.repaired ? 'repaired · ' : '') + (v.msg || bx.escText(title)) + (keptText ? ' · ' + bx.escText(keptText) : ''),
    note: '<b>' + bx.escText(title.replace(/\s*\(\s*community build\s*\)/i, '')) + '</b>' +
      (v.heldName !== '-' ? ' · build ' + bx.escText(v.heldName) : '') +
      (l.repaired ? ' · the damaged files were put back from the signed release' : '') + (keptText ? ' · ' + bx.escText(keptText) : ''),
    figures: bx.fmtN(files) + ' files verified' + (kept ? ' · ' + bx.fmtN(kept) + ' kept' : ''),
    counts: files ? bx.fmtN(files) + ' files · verified' : 'verified',
    railFile: rail('status', kept ? 'up to date · ' + kept + ' kept' : 'verified'),
    railVer: rail('build', v.heldName) + ' <span class="ok">sha256 ✓</span>',
    buttons: [button('verify', 'ghost', function () { bx.startVerify(v.p); }), openButton(v)],
  });
}

// Whether the folder holds a release of the product, and which: what the
// core said (the record's `held`), else what its state implies, else the
// gate's listing row.
function holdsRelease(v) {
  var l = v.l;
  var g = v.kind === 'client' ? bx.gateById(bx.activeGateId) : null;
  var rel = l.held || (g && g.held ? String(g.held) : '') || (g && g.client_build ? String(g.client_build) : '');
  v.heldName = rel ? buildName(v.p, v.kind, rel) : v.display.done ? v.date : '-';
  if (l.held || v.display.holds) return true;
  return !!(g && (g.installed === true || g.held || g.state === 'uptodate' || g.state === 'update'));
}

var FAIL_WORDS = {
  offline: { verb: 'MIRRORS OFFLINE', verbCls: 'dim', head: ["Couldn't reach the mirrors", 'Installed · mirrors not reached'] },
  unpublished: { verb: 'NOT PUBLISHED', verbCls: 'dim', head: ['Not published on the mirrors', 'Installed · nothing published'] },
  refused: { verb: 'MANIFEST REFUSED', verbCls: 'alarm', head: ['Manifest refused', 'Installed · manifest refused'] },
  older: { verb: 'OLDER RELEASE', verbCls: 'alarm', head: ['The mirrors serve an older release', 'Installed · the mirrors serve an older release'] },
};

// Why the screen is here, in the player's words; the core's own text ends it.
function failSentence(v) {
  var f = v.l.failure || {};
  if (v.key === 'offline') return 'no mirrors reachable, check your connection';
  if (v.key === 'unpublished') return 'the mirrors answer, but they publish no release of this build';
  if (v.key === 'refused') return "The mirror's manifest is not signed with this build's key · nothing in the folder was changed" + (f.message ? ' · ' + f.message : '');
  if (v.key === 'older') return 'the mirrors serve only releases older than the one in this folder · nothing was changed' + (f.message ? ' · ' + f.message : '');
  if (f.path) return f.path + ': ' + (f.reason === 'not found' ? 'not found on the mirrors' : f.reason || f.message || 'failed');
  return f.message || f.reason || 'the job stopped, see the log';
}

function failedView(v) {
  var l = v.l;
  var log = button('log', 'ghost', function () { document.body.classList.add('show-console'); });
  // An installed product stays installed whatever the mirrors say now.
  var held = v.held;
  var installed = held ? '<b>' + bx.escText(v.kind === 'client' ? 'The client' : 'The Ragexe') + '</b>' +
    (v.heldName !== '-' ? ', build ' + bx.escText(v.heldName) + ',' : '') + ' in this folder stays as it is · ' : '';
  var why = bx.escText(failSentence(v));
  var words = FAIL_WORDS[v.key];
  var recheck = button('recheck', 'primary', function () { bx.refresh(v.p); });
  if (words) {
    return Object.assign(v, {
      verb: words.verb, verbCls: words.verbCls, head: words.head[held ? 1 : 0], icon: 'err', mode: 'error',
      allOff: v.key === 'offline', sub: installed + why, note: installed + why, buttons: [recheck, log],
    });
  }
  var f = l.failure || {};
  return Object.assign(v, {
    verb: f.kind === 'offline' ? 'MIRRORS OFFLINE' : 'DOWNLOAD FAILED', verbCls: 'alarm',
    head: f.path ? (held ? 'Installed · a file could not be fetched' : 'A file could not be fetched') : held ? 'Installed · something went wrong' : 'Something went wrong',
    icon: 'err', mode: 'error', allOff: f.kind === 'offline',
    sub: installed + why, note: installed + why,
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
  if (v.key === 'repair') {
    return Object.assign(v, {
      verb: 'FILES NEED REPAIR', head: 'Files need repair', icon: 'up', up: true, repair: true, mode: 'empty',
      sub: bx.escText(bx.fmtSize(sz.need)) + ' to repair · VERIFY puts back the files that differ from the signed release',
      note: 'Some files differ from the signed release. <b>' + bx.escText(bx.fmtSize(sz.need)) + '</b> to download to repair them.',
      railFile: rail('status', 'files need repair'), railVer: rail('build', v.date),
      buttons: [Object.assign(button('verify', 'primary', function () { bx.startVerify(p); }), { cosmic: 'VERIFY' })],
    });
  }
  if (v.key === 'update') {
    return Object.assign(v, {
      verb: 'UPDATE AVAILABLE', head: 'Update available', icon: 'up', up: true, mode: 'empty',
      sub: bx.escText(bx.fmtSize(sz.need)) + (kind === 'client' ? ' to update · only changed files download' : ' to update'),
      note: 'A newer build is ready. <b>' + bx.escText(bx.fmtSize(sz.need)) + '</b>' + (kind === 'client' ? ' to download, only changed files.' : ' to download.'),
      railFile: rail('status', 'update available'), railVer: rail('build', v.date),
      buttons: [button('update', 'primary', install)].concat(s.dir ? [verify] : []),
    });
  }
  var title = s.title ? String(s.title) : kind === 'client' ? 'VELKOR28 Full Client' : 'Ragexe';
  var kept = sz.total - sz.need;
  if (v.key === 'resume') {
    return Object.assign(v, {
      verb: 'INSTALL INTERRUPTED', head: 'Install interrupted', icon: 'dl', mode: 'empty',
      sub: bx.escText(bx.fmtSize(kept) + ' kept · ' + bx.fmtSize(sz.need) + ' left to download') + ' · the install resumes where it stopped',
      note: '<b>' + bx.escText(title) + '</b> · <b>' + bx.escText(bx.fmtSize(kept)) + '</b> kept · <b>' + bx.escText(bx.fmtSize(sz.need)) +
        '</b> left · the install resumes where it stopped',
      railFile: rail('status', 'partly installed'), railVer: rail('build', v.date),
      buttons: [button('resume_install', 'primary', install), verify],
    });
  }
  var files = Number(s.files) || 0;
  var size = bx.fmtSize(s.dir && s.plan_bytes != null ? sz.need : sz.total);
  return Object.assign(v, {
    verb: kind === 'client' ? 'READY TO INSTALL' : 'READY TO DOWNLOAD',
    head: kind === 'client' ? 'Ready to install' : 'Ready to download', icon: 'dl', mode: 'empty',
    sub: kind === 'client' ? bx.escText(size + ' · ' + bx.fmtN(files) + ' ' + (files === 1 ? 'file' : 'files')) + ' · updates download only what changed'
      : bx.escText(size) + ' · the ' + bx.escText(v.date) + ' Ragexe',
    note: kind === 'client' ? '<b>' + bx.escText(title) + '</b> · <b>' + bx.escText(size) + '</b> · ' + bx.escText(bx.fmtN(files)) + ' files'
      : '<b>Ragexe</b> · <b>' + bx.escText(size) + '</b> · the ' + bx.escText(v.date) + ' build',
    counts: s.dir ? '' : 'Choose a folder to begin',
    railFile: rail('status', 'not installed'), railVer: rail('build', v.date),
    buttons: [button(kind === 'client' ? 'install' : 'download', 'primary', install)].concat(s.dir ? [Object.assign(verify, { text: 'Verify' })] : []),
  });
}

// The channel's view: everything any skin shows of it, read from its record.
function productView(p) {
  var v = baseView(p);
  var k = v.key;
  v.held = holdsRelease(v);
  if (k === 'checking' || k === 'verifying') checkView(v);
  else if (k === 'extracting' || k === 'merging') unpackView(v);
  else if (k === 'downloading' || k === 'repairing') transferView(v);
  else if (k === 'paused') pausedView(v);
  else if (v.display.done) doneView(v);
  else if (v.display.stage === 'error') failedView(v);
  else settledView(v);
  var parts = v.frac == null ? { pct: '', pctS: '' } : pctParts(v.frac);
  v.pct = parts.pct;
  v.pctS = parts.pctS;
  v.pctN = v.frac == null ? null : Number(parts.pct);
  v.frac = v.frac == null ? null : clamp01(v.frac.max);
  v.hallState = v.display.hall || null;
  v.verified = v.done && bx.channelVerified(p);
  return v;
}
