// Status, job control and the three job events of client and Ragexe channels.
// The live record of a channel only changes here; apply() turns it into the
// stage's texts and figures right before each repaint.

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

var PHASE_TO_STATE = {
  checking: 'checking',
  downloading: 'downloading',
  verifying: 'verifying',
  paused: 'paused',
  uptodate: 'uptodate',
  complete: 'complete',
  error: 'error',
  update: 'install',
  repair: 'install',
  install: 'install',
  offline: 'error',
  unpublished: 'error',
};
var OFFLINE_MESSAGE = 'no mirrors reachable, check your connection';
var UNPUBLISHED_MESSAGE = 'the mirrors answer, but they publish no release of this build';
var BUSY_REASK_MS = 700;

function stateOfPhase(phase) {
  return Object.prototype.hasOwnProperty.call(PHASE_TO_STATE, phase) ? PHASE_TO_STATE[phase] : 'install';
}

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
    // The core says "update" with repair set when the installed release is
    // already the latest and only damaged files are left to mend.
    if (s.state === 'update' && s.repair === true) s.state = 'repair';
    return s;
  });
}

function refresh(p, reasked) {
  var l = bx.ensureLive(p);
  l.phase = 'checking';
  if (p === qx.state.activeTab) { bx.apply(p); qx.ui.setState('checking'); }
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
    if (s.busy) {
      if (bx.onBusyAnswer) bx.onBusyAnswer(p);
      l.phase = s.state;
      bx.syncBuild(p);
      bx.show(p);
      var gen = l.gen || 0;
      setTimeout(function () { if ((l.gen || 0) === gen) ask(p); }, BUSY_REASK_MS);
      return s;
    }
    l.status = s;
    l.phase = s.state;
    l.message = s.state === 'offline' ? OFFLINE_MESSAGE : s.state === 'unpublished' ? UNPUBLISHED_MESSAGE : '';
    bx.updateMirrors(s.mirrors);
    bx.syncBuild(p);
    bx.show(p);
    bx.logLine(p + ': ' + s.state + (s.version ? ' · release ' + s.version : ''));
    return s;
  }, function (e) {
    l.phase = 'error';
    l.message = e == null ? '' : String(e);
    // What the screen shows as a refusal is in the log too.
    bx.logLine(p + ': status refused: ' + l.message);
    bx.syncBuild(p);
    bx.show(p);
  });
}

function show(p) {
  var st = stateOfPhase(bx.ensureLive(p).phase);
  if (p === qx.state.activeTab) {
    bx.apply(p);
    qx.ui.setState(st);
  } else {
    qx.state.tabState[p] = st === 'complete' ? 'uptodate' : st;
  }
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
  if (p === qx.state.activeTab) { bx.apply(p); qx.ui.setState('checking'); }
}

function startVerify(p) {
  bx.inv('start_verify', { product: p }).then(function () {
    bx.logLine('verify started · ' + p);
  }, function (e) { rollbackPhase(p, 'verify', e); });
  var l = bx.ensureLive(p);
  l.gen = (l.gen || 0) + 1;
  l.refusal = '';
  l.phase = 'verifying';
  if (p === qx.state.activeTab) { bx.apply(p); qx.ui.setState('verifying'); }
}

function rollbackPhase(p, verb, e) {
  bx.logLine(verb + ' refused: ' + e);
  var l = bx.ensureLive(p);
  // The stage goes back to where it was, with the refusal on screen.
  l.refusal = (verb === 'verify' ? 'Verify' : 'Sync') + ' not started: ' + e;
  l.phase = (l.status && l.status.state) || 'idle';
  if (p === qx.state.activeTab) { bx.apply(p); qx.ui.setState(stateOfPhase(l.phase)); }
}

function quietly(promise) { promise.catch(function () { /* never refuses */ }); }

function doPause(p) {
  quietly(bx.inv('set_paused', { product: p, paused: true }));
  bx.ensureLive(p).phase = 'paused';
  bx.apply(p);
  qx.ui.setState('paused');
}

function doResume(p) {
  quietly(bx.inv('set_paused', { product: p, paused: false }));
  var l = bx.ensureLive(p);
  l.phase = 'downloading';
  // The last tick was sent while paused; until the next one the stage must
  // not read "paused" under DOWNLOADING.
  if (l.prog && l.prog.paused) l.prog = Object.assign({}, l.prog, { paused: false });
  bx.apply(p);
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
  var l = bx.ensureLive(p);
  l.gen = (l.gen || 0) + 1;
  l.refusal = '';
  if (d.state !== 'downloading' && d.state !== 'checking') {
    qx.state.QX_RATE = 0;
    stillMirrors();
  }
  var message = d.message == null ? '' : String(d.message);
  if (d.state === 'error' && message === 'cancelled') {
    bx.logLine(p + ': cancelled - partial download saved, resumes where it left off');
    l.prog = null;
    bx.refresh(p);
    return;
  }
  // A verify that downloads and completes has repaired the folder.
  if (d.state === 'verifying') l.verifyRun = true;
  else if (d.state === 'checking') l.verifyRun = false;
  l.repaired = d.state === 'complete' && !!l.verifyRun;
  // A check's counts are not a download's bytes: a new step starts from its own first tick.
  if (l.phase !== d.state && (d.state === 'checking' || d.state === 'verifying' || l.phase === 'checking' || l.phase === 'verifying')) l.prog = null;
  l.phase = d.state;
  l.message = message;
  if (d.state === 'complete' || d.state === 'uptodate') {
    l.prog = null;
    bx.statusFor(p).then(function (s) {
      if (!s || s.busy) return;
      l.status = s;
      // The job's last mirror rows are old news: the status has asked them again.
      bx.updateMirrors(s.mirrors);
      bx.syncBuild(p);
      if (p === qx.state.activeTab) qx.ui.render();
    }, function () { /* the finished job's own phase already shows */ });
    var conflicts = d.extra && d.extra.conflicts;
    l.kept = d.state === 'complete' && Array.isArray(conflicts) ? conflicts.length : 0;
    if (l.kept) bx.showConflicts(p, conflicts);
  }
  bx.syncBuild(p);
  bx.logLine(p + ': ' + d.state + (message ? ' - ' + message : ''));
  bx.show(p);
}

function onProgress(ev) {
  var pr = ev && ev.payload;
  if (!pr || !pr.product) return;
  var l = bx.ensureLive(pr.product);
  var stalls = Number(pr.stalls) || 0;
  if (stalls > (l.stalls || 0)) bx.logLine('mirror stalled, failing over: ' + (pr.last_stall == null ? '' : pr.last_stall));
  l.stalls = stalls;
  l.prog = pr;
  bx.noteTick(l, pr);
  qx.state.QX_RATE = pr.paused ? 0 : Number(pr.rate_mbps) || 0;
  bx.updateMirrors(pr.mirrors);
  // A check counts files as a download counts bytes: both move the stage.
  if (pr.product === qx.state.activeTab && TICKING[qx.state.tabState[pr.product]]) qx.ui.render();
}

var TICKING = { downloading: true, checking: true, verifying: true, paused: true };

var SETTLED = [null, undefined, 'install', 'update', 'repair', 'uptodate', 'complete', 'offline', 'unpublished', 'error'];

// The heartbeat's re-check: settled channels only, and no "checking" flash.
function onRefreshStatus() {
  bx.availChannels().forEach(function (p) {
    var l = bx.ensureLive(p);
    if (SETTLED.indexOf(l.phase) < 0) return;
    bx.statusFor(p).then(function (s) {
      if (!s || s.busy) return;
      var before = l.phase;
      l.status = s;
      l.phase = s.state;
      l.message = s.state === 'offline' ? OFFLINE_MESSAGE : s.state === 'unpublished' ? UNPUBLISHED_MESSAGE : '';
      bx.updateMirrors(s.mirrors);
      bx.syncBuild(p);
      if (p === qx.state.activeTab) bx.show(p);
      if (s.state === 'update' && before !== 'update') bx.logLine(p + ': update available · release ' + s.version);
    }, function () { /* the next heartbeat asks again */ });
  });
}

bx.listen('qx://phase', onPhase);
bx.listen('qx://progress', onProgress);
bx.listen('qx://refresh-status', onRefreshStatus);
