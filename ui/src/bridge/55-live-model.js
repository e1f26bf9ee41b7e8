// Status, job control and the three job events of client and Ragexe channels.
// The live record of a channel only changes here, in take(); the view
// (bx.productView) reads it at each repaint and never writes into it.

bx.statusFor = statusFor;
bx.refresh = refresh;
bx.show = show;
bx.startSync = startSync;
bx.startVerify = startVerify;
bx.doPause = doPause;
bx.doResume = doResume;
bx.doCancel = doCancel;
bx.doOpen = doOpen;
bx.doInstall = doInstall;

bx.take = take;

var OFFLINE_MESSAGE = 'no mirrors reachable, check your connection';
var UNPUBLISHED_MESSAGE = 'the mirrors answer, but they publish no release of this build';
var BUSY_REASK_MS = 700;
// A job's own phases: while one runs, its events are newer than any answer.
var RUNNING = { checking: true, verifying: true, downloading: true, paused: true };

// Resolves to the answer, or null when a start click, a phase event or a gate
// switch came in while it was out: the answer describes a moment that is gone.
function statusFor(p) {
  var l = bx.ensureLive(p);
  var gen = l.gen || 0;
  var gate = bx.activeGateId;
  return bx.inv('status', { product: p }).then(function (s) {
    if (!s || (l.gen || 0) !== gen || bx.activeGateId !== gate) {
      bx.logLine(p + ': status ignored, it outlived its moment');
      return null;
    }
    if (s.busy) bx.logLine(p + ': status deferred, a job is running (' + s.state + ')');
    return s;
  });
}

// ---- the reducer: every status answer, refusal, job event, tick and
// listing row of a channel goes through take(), whoever asked for it. The
// view only reads the record it leaves (bx.live[p]):
//   status   the last status answer taken (sizes, folder, title)
//   verdict  what the core judged: a wire verdict ("install", "update",
//            "repair", "up_to_date", "offline", "unpublished", "refused",
//            "older") or null while none is known
//   failure  {kind, reason, path, message} of a refusal or a failed job
//   held     the release the folder holds (null: none, or not known)
//   offered  the release the mirrors offer
//   phase    the running job's phase, "complete" after one finished, "error"
//            after one failed; null when the verdict stands
//   prog, frac   the last tick and how far the job has come (never back);
//            ticking while no answer or end has come since that tick
// how: {asked} a check the player asked for (shown and logged), {heartbeat}
// the timer's re-check (a refusal is logged and the screen stays), {afterJob}
// the status asked when a job finished.
function take(p, what, data, how) {
  var l = bx.ensureLive(p);
  how = how || {};
  if (what === 'status') return takeStatus(p, l, data, how);
  if (what === 'refusal') return takeRefusal(p, l, data, how);
  if (what === 'phase') return takePhase(p, l, data);
  if (what === 'progress') return takeProgress(l, data);
  if (what === 'row') return takeRow(p, l, data, how);
  return false;
}

var GOOD = { install: true, update: true, repair: true, up_to_date: true };
var VERDICTS = { install: true, update: true, repair: true, up_to_date: true, offline: true, unpublished: true, refused: true, older: true };

// The verdict of an answer or a listing row; a core without the wire's
// verdict says it in its state (an update with repair set is a repair).
function verdictOf(s) {
  if (typeof s.verdict === 'string') return VERDICTS[s.verdict] ? s.verdict : null;
  if (s.state === 'update' && s.repair === true) return 'repair';
  if (s.state === 'uptodate' || s.state === 'complete') return 'up_to_date';
  return VERDICTS[s.state] ? s.state : null;
}

function release(v) { return v === undefined || v === null || v === '' ? null : String(v); }

function failureOf(s, verdict) {
  var f = s.failure;
  if (f && typeof f === 'object') {
    return { kind: String(f.kind || 'other'), reason: release(f.reason), path: release(f.path),
      message: f.message == null ? '' : String(f.message) };
  }
  if (verdict === 'offline') return { kind: 'offline', reason: null, path: null, message: OFFLINE_MESSAGE };
  if (verdict === 'unpublished') return { kind: 'unpublished', reason: null, path: null, message: UNPUBLISHED_MESSAGE };
  return null;
}

// What the record learns of the folder and the mirrors from an answer, a row
// or a job's last event. Without the wire's `held`, a verdict of this very
// release (up to date, repair) names it; an update only says an older one is
// there, so what was known stays.
function learn(l, d, verdict) {
  if (d.held !== undefined) l.held = release(d.held);
  else if ((verdict === 'up_to_date' || verdict === 'repair') && d.version) l.held = String(d.version);
  if (d.offered !== undefined) l.offered = release(d.offered);
  else if (GOOD[verdict] && d.version) l.offered = String(d.version);
  else if (verdict && !GOOD[verdict]) l.offered = null;
}

function failureText(f) {
  if (!f) return '';
  var what = f.path ? f.path + ': ' + (f.reason || f.message) : f.message || f.reason || '';
  return String(what);
}

// A refused manifest or an older release, in the log as the core words its
// refusal: "<product>: <source> refused: <text>".
function logVerdict(p, verdict, f, source) {
  var words = verdict === 'refused' ? 'refused' : 'older';
  bx.logLine(p + ': ' + source + ' ' + words + ': ' + (f && f.message ? f.message : verdict === 'refused' ? 'manifest refused' : 'the mirrors serve only older releases'));
}

function takeStatus(p, l, s, how) {
  if (s.busy) {
    l.phase = RUNNING[s.state] ? s.state : 'checking';
    return true;
  }
  var verdict = verdictOf(s);
  var f = failureOf(s, verdict);
  if (how.heartbeat && (verdict === 'refused' || verdict === 'older')) {
    // The timer's own check: logged, and the screen keeps what the player saw.
    logVerdict(p, verdict, f, 'status (heartbeat, screen unchanged)');
    return false;
  }
  var before = l.verdict;
  l.status = s;
  l.verdict = verdict;
  l.failure = f;
  learn(l, s, verdict);
  if (!(how.afterJob && l.phase === 'complete')) l.phase = null;
  l.frac = null;
  l.ticking = false;
  l.message = f ? f.message : '';
  bx.updateMirrors(s.mirrors);
  if (verdict === 'refused' || verdict === 'older') logVerdict(p, verdict, f, 'status');
  else if (how.heartbeat && verdict === 'update' && before !== 'update') bx.logLine(p + ': update available · release ' + (l.offered || ''));
  else if (!how.heartbeat) bx.logLine(p + ': ' + (s.state || verdict) + (l.offered ? ' · release ' + l.offered : ''));
  return true;
}

// A refusal of the status question: a failure the core has no verdict for
// (an unreadable folder, a bad answer from every mirror). A core that sends
// no verdict at all refuses a manifest signed with another key too, and
// says so only in its text: read that one way, here, until every core
// answers with the verdict.
function legacyKind(message) {
  return /^signature:|signature verification/i.test(message) ? 'signature' : 'other';
}

function takeRefusal(p, l, e, how) {
  var message = e == null ? '' : String(e);
  if (how.heartbeat) {
    bx.logLine(p + ': status refused (heartbeat, screen unchanged): ' + message);
    return false;
  }
  l.phase = 'error';
  l.failure = { kind: legacyKind(message), reason: null, path: null, message: message };
  l.message = message;
  l.frac = null;
  l.ticking = false;
  // What the screen shows as a refusal is in the log too.
  bx.logLine(p + ': status refused: ' + message);
  return true;
}

// The wire's verdict on a job's last event (working phases send the four
// fields empty: they say nothing yet).
var LAST = { complete: true, uptodate: true, error: true };

function wireOf(d) {
  if (!LAST[d.state]) return {};
  return { verdict: d.verdict, held: d.held, offered: d.offered, failure: d.failure };
}

function takePhase(p, l, d) {
  l.gen = (l.gen || 0) + 1;
  l.refusal = '';
  var message = d.message == null ? '' : String(d.message);
  var w = wireOf(d);
  var f = null;
  if (d.state === 'error') {
    // A core without the wire's failure ends a cancelled job with this text.
    f = w.failure ? failureOf({ failure: w.failure }, null) : { kind: message === 'cancelled' ? 'cancelled' : 'other', reason: null, path: null, message: message };
  }
  if (typeof w.verdict === 'string') {
    var verdict = typeof w.verdict === 'string' && VERDICTS[w.verdict] ? w.verdict : null;
    l.verdict = verdict;
    learn(l, { held: w.held, offered: w.offered }, verdict);
  }
  if (VERDICTS[d.state]) {
    // A phase that is a verdict (the mirrors off, nothing published): the
    // job ended on it.
    l.verdict = d.state;
    l.failure = failureOf({}, d.state);
    l.message = l.failure ? l.failure.message : '';
    l.phase = null;
    l.prog = null;
    l.frac = null;
    l.ticking = false;
    return d.state;
  }
  if (f && f.kind === 'cancelled') {
    bx.logLine(p + ': cancelled - partial download saved, resumes where it left off');
    l.prog = null;
    l.frac = null;
    l.ticking = false;
    return 'cancelled';
  }
  // A verify that downloads and completes has repaired the folder.
  if (d.state === 'verifying') l.verifyRun = true;
  else if (d.state === 'checking') l.verifyRun = false;
  l.repaired = d.state === 'complete' && !!l.verifyRun;
  // A check's counts are not a download's bytes: a new step starts from its own first tick.
  if (l.phase !== d.state && (d.state === 'checking' || d.state === 'verifying' || l.phase === 'checking' || l.phase === 'verifying')) l.prog = null;
  if (!RUNNING[d.state]) { l.frac = null; l.ticking = false; }
  l.phase = d.state;
  if ((d.state === 'complete' || d.state === 'uptodate') && typeof w.verdict !== 'string') l.verdict = 'up_to_date';
  l.failure = f;
  l.message = f ? f.message : message;
  if (d.state === 'complete' || d.state === 'uptodate') {
    l.prog = null;
    var conflicts = d.extra && d.extra.conflicts;
    l.kept = d.state === 'complete' && Array.isArray(conflicts) ? conflicts.length : 0;
  }
  return d.state;
}

// What a tick says the job has done, as a share of what it counts (`what`:
// a check's files, a download's bytes, an extraction's files). The core's
// own percentage where it sends one.
function tickShare(l, pr) {
  var what = pr.extracting ? 'extract' : l.phase === 'checking' || l.phase === 'verifying' ? l.phase : 'transfer';
  var wire = pr.progress && typeof pr.progress === 'object' && isFinite(Number(pr.progress.percent)) && pr.progress.percent !== null;
  if (wire) return { what: what, f: Number(pr.progress.percent) / 100, whole: true };
  if (what === 'extract') return Number(pr.extract_total) > 0 ? { what: what, f: (Number(pr.extract_done) || 0) / Number(pr.extract_total) } : null;
  if (what !== 'transfer') {
    if (!(Number(pr.total_units) > 0) || pr.verifying) return null;
    return { what: what, f: Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : (Number(pr.done_units) || 0) / Number(pr.total_units) };
  }
  return { what: what, f: Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0 };
}

// While it counts the same thing the figure never goes back: a tick that
// counts less than an earlier one (a file's own check, a segment fetched
// again after a failed digest) leaves it where it was.
function takeProgress(l, pr) {
  var stalls = Number(pr.stalls) || 0;
  if (stalls > (l.stalls || 0)) bx.logLine('mirror stalled, failing over: ' + (pr.last_stall == null ? '' : pr.last_stall));
  l.stalls = stalls;
  l.prog = pr;
  l.ticking = true;
  bx.noteTick(l, pr);
  var share = tickShare(l, pr);
  if (!share) return true;
  var f = Math.max(0, Math.min(1, Number(share.f) || 0));
  if (!l.frac || l.frac.what !== share.what) l.frac = { what: share.what, max: 0, whole: !!share.whole };
  if (f > l.frac.max) l.frac.max = f;
  l.frac.whole = !!share.whole;
  return true;
}

// A listing row of the active gate, read when the player opened the hall or
// asked it to check every gate: a verdict the stage cannot stand beside (a
// refused manifest, an older release, the mirrors off, nothing published) is
// taken at once; any other differing verdict is asked again, for the sizes a
// row does not carry. Answers true when it should be asked again, "taken"
// when the record took the row's verdict.
function takeRow(p, l, row, how) {
  if (RUNNING[l.phase]) return false;
  var verdict = verdictOf(row);
  if (!verdict || verdict === l.verdict) return false;
  if (GOOD[verdict]) return true;
  if (!how.asked) return false;
  var f = failureOf(row, verdict);
  l.verdict = verdict;
  l.failure = f;
  learn(l, row, verdict);
  l.phase = null;
  l.ticking = false;
  l.message = f ? f.message : '';
  if (verdict === 'refused' || verdict === 'older') logVerdict(p, verdict, f, 'gate check');
  return 'taken';
}

function refresh(p, reasked) {
  var l = bx.ensureLive(p);
  l.phase = 'checking';
  l.message = '';
  if (p === qx.state.activeTab) qx.ui.setState('checking');
  return ask(p, reasked);
}

// refresh()'s question. A busy answer shows the running job's phase and asks
// again later, quietly, and only while no phase event has come since: the
// job's own events are newer than any answer, and its last one stands.
// Resolves to the answer taken (null when none was).
function ask(p, reasked) {
  var l = bx.ensureLive(p);
  var gate = bx.activeGateId;
  return bx.statusFor(p).then(function (s) {
    if (!s) {
      if (bx.activeGateId !== gate && bx.activeGateId !== null && !reasked) bx.refresh(p, true);
      return null;
    }
    take(p, 'status', s, { asked: true });
    if (s.busy) {
      if (bx.onBusyAnswer) bx.onBusyAnswer(p);
      var gen = l.gen || 0;
      setTimeout(function () { if ((l.gen || 0) === gen) ask(p); }, BUSY_REASK_MS);
    }
    bx.syncBuild(p);
    bx.show(p);
    return s;
  }, function (e) {
    take(p, 'refusal', e, { asked: true });
    bx.syncBuild(p);
    bx.show(p);
  });
}

// The player's quiet re-check (a build picked again): no "checking" flash,
// but what it finds is shown, a refusal too.
function recheck(p) {
  bx.statusFor(p).then(function (s) {
    if (!s || s.busy) return;
    take(p, 'status', s, { asked: true });
    bx.syncBuild(p);
    if (p === qx.state.activeTab) bx.show(p);
  }, function (e) {
    take(p, 'refusal', e, { asked: true });
    bx.syncBuild(p);
    if (p === qx.state.activeTab) bx.show(p);
  });
}
bx.recheck = recheck;

function show(p) {
  var st = bx.DISPLAY[bx.recordKey(p)].stage;
  if (p === qx.state.activeTab) qx.ui.setState(st);
  else qx.state.tabState[p] = st === 'complete' ? 'uptodate' : st;
}

function startSync(p, takeUpdates) {
  var take = takeUpdates === true;
  bx.inv('start_sync', { product: p, takeUpdates: take }).then(function () {
    bx.logLine('sync started · ' + p + (take ? ' · taking your kept updates' : ''));
  }, function (e) { rollbackPhase(p, 'sync', e); });
  var l = bx.ensureLive(p);
  l.gen = (l.gen || 0) + 1;
  l.refusal = '';
  l.phase = 'checking';
  if (p === qx.state.activeTab) qx.ui.setState('checking');
}

function startVerify(p) {
  bx.inv('start_verify', { product: p }).then(function () {
    bx.logLine('verify started · ' + p);
  }, function (e) { rollbackPhase(p, 'verify', e); });
  var l = bx.ensureLive(p);
  l.gen = (l.gen || 0) + 1;
  l.refusal = '';
  l.phase = 'verifying';
  if (p === qx.state.activeTab) qx.ui.setState('verifying');
}

function rollbackPhase(p, verb, e) {
  bx.logLine(verb + ' refused: ' + e);
  var l = bx.ensureLive(p);
  // The stage goes back to where it was, with the refusal on screen.
  l.refusal = (verb === 'verify' ? 'Verify' : 'Sync') + ' not started: ' + e;
  l.phase = null;
  if (p === qx.state.activeTab) bx.show(p);
}

function quietly(promise) { promise.catch(function () { /* never refuses */ }); }

function doPause(p) {
  quietly(bx.inv('set_paused', { product: p, paused: true }));
  bx.ensureLive(p).phase = 'paused';
  qx.ui.setState('paused');
}

function doResume(p) {
  quietly(bx.inv('set_paused', { product: p, paused: false }));
  var l = bx.ensureLive(p);
  l.phase = 'downloading';
  // The last tick was sent while paused; until the next one the stage must
  // not read "paused" under DOWNLOADING.
  if (l.prog && l.prog.paused) l.prog = Object.assign({}, l.prog, { paused: false });
  qx.ui.setState('downloading');
}

function doCancel(p) {
  quietly(bx.inv('cancel_job', { product: p }));
  bx.logLine('cancelled · ' + p);
}

function doOpen(p) { quietly(bx.inv('open_folder', { product: p })); }

function doInstall(p) {
  if (bx.activeGateId) { bx.runtimeGate(p, function () { bx.startSync(p); }); return; }
  if (p === 'ragexe') { installRagexeAlone(); return; }
  bx.showNeedGate();
}

// Stores a folder picked for the gate-less Ragexe as its status' dir.
function keepRagexeDir(p, dir) {
  var l = bx.ensureLive(p);
  if (l.status) l.status.dir = dir;
  else l.status = { dir: dir };
}

function installRagexeAlone() {
  var go = function () {
    var s = bx.ensureLive('ragexe').status;
    if (s && s.dir) { bx.startSync('ragexe'); return; }
    bx.inv('pick_dir', { product: 'ragexe' }).then(function (dir) {
      if (!dir) return;
      keepRagexeDir('ragexe', dir);
      bx.logLine('ragexe: standalone folder ' + dir);
      bx.startSync('ragexe');
    }, function (e) { bx.logLine('ragexe: ' + e); });
  };
  if (bx.ragexeAloneWarned) go();
  else bx.showRagexeAlone(go);
}

// With a gate open, the folder is the gate's: the hall offers it (and the
// other gates) rather than a picker.
function doBrowse(p) {
  if (bx.activeGateId) { bx.loadGates(true); return; }
  if (p !== 'ragexe') { bx.showNeedGate(); return; }
  if (!bx.ragexeAloneWarned) { bx.showRagexeAlone(function () { doBrowse(p); }); return; }
  bx.inv('pick_dir', { product: p }).then(function (dir) {
    if (!dir) return;
    keepRagexeDir(p, dir);
    bx.refresh(p);
  }, function (e) { bx.logLine('folder: ' + e); });
}

(function wireBrowse() {
  var extra = document.getElementById('extra');
  if (!extra) return;
  extra.addEventListener('click', function (e) {
    var b = e.target && e.target.closest ? e.target.closest('#btn-browse') : null;
    if (b) doBrowse(qx.state.activeTab);
  });
})();

// A job that is no longer transferring leaves its last mirror rows behind;
// no mirror delivers anything now, so their rates read zero until the next
// list.
function stillMirrors() {
  var rows = bx.lastMirrors;
  if (!rows || !rows.some(function (m) { return m && Number(m.rate_mbps) > 0; })) return;
  bx.updateMirrors(rows.map(function (m) { return m ? Object.assign({}, m, { rate_mbps: 0 }) : m; }));
}

function onPhase(ev) {
  var d = (ev && ev.payload) || {};
  var p = d.product;
  if (!p) return;
  if (d.state !== 'downloading' && d.state !== 'checking') {
    qx.state.QX_RATE = 0;
    stillMirrors();
  }
  var l = bx.ensureLive(p);
  var taken = take(p, 'phase', d);
  if (taken === 'cancelled') {
    bx.refresh(p);
    return;
  }
  if (taken === 'complete' || taken === 'uptodate') {
    // The job's last mirror rows are old news: the status asks them again.
    bx.statusFor(p).then(function (s) {
      if (!s || s.busy) return;
      take(p, 'status', s, { afterJob: true });
      bx.syncBuild(p);
      if (p === qx.state.activeTab) qx.ui.render();
    }, function () { /* the finished job's own phase already shows */ });
    if (l.kept) bx.showConflicts(p, d.extra.conflicts);
  }
  bx.syncBuild(p);
  bx.logLine(p + ': ' + d.state + (l.failure ? ' - ' + failureText(l.failure) : d.message ? ' - ' + d.message : ''));
  bx.show(p);
}

function onProgress(ev) {
  var pr = ev && ev.payload;
  if (!pr || !pr.product) return;
  var l = bx.ensureLive(pr.product);
  take(pr.product, 'progress', pr);
  qx.state.QX_RATE = bx.frameRate(pr.product);
  bx.updateMirrors(pr.mirrors);
  // A check counts files as a download counts bytes: both move the stage.
  if (pr.product === qx.state.activeTab && RUNNING[l.phase]) qx.ui.render();
}

// The heartbeat's re-check: settled channels only, and no "checking" flash.
function onRefreshStatus() {
  bx.availChannels().forEach(function (p) {
    var l = bx.ensureLive(p);
    if (RUNNING[l.phase]) return;
    bx.statusFor(p).then(function (s) {
      if (!s || s.busy) return;
      if (!take(p, 'status', s, { heartbeat: true })) return;
      bx.syncBuild(p);
      if (p === qx.state.activeTab) bx.show(p);
    }, function (e) { take(p, 'refusal', e, { heartbeat: true }); });
  });
}

bx.listen('qx://phase', onPhase);
bx.listen('qx://progress', onProgress);
bx.listen('qx://refresh-status', onRefreshStatus);
