// The patcher (QUILL, build VELKOR28) in its own folder: its record, the
// QUILL panel, the commit nodes and buttons both panels use, install / update
// / skip, and the install job's events.

bx.quillNode = quillNode;
bx.quillBtn = quillBtn;
bx.openQuillFolder = openQuillFolder;
bx.refreshQuill = refreshQuill;
bx.quillPick = quillPick;
bx.quillInstall = quillInstall;
bx.quillSkip = quillSkip;
bx.quillSelected = quillSelected;

bx.quill = { dir: null, installed: null, latest: null, update: false, phase: 'idle', prog: null, message: '', checking: false, answered: false };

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
    '<div class="qp-line1"><span class="qp-sha">' + bx.escText(commitId(c)) + '</span><span class="qp-when">' + bx.escText(date) + '</span>' +
    (pill ? '<span class="qp-pill ' + pill[1] + '">' + bx.escText(pill[0]) + '</span>' : '') + '</div>' +
    (msg ? '<div class="qp-msg">' + bx.escText(msg) + '</div>' : '') + '</div></div>';
}

function quillBtn(label, cls, fn) {
  var b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (cls) b.className = cls;
  b.addEventListener('click', fn);
  return b;
}

function quillTabActive() { return qx.state.activeTab === 'quill' || qx.ui.kindOf(qx.state.activeTab) === 'quill'; }
function quillRunning() { return bx.quill.phase === 'downloading' || bx.quill.phase === 'extracting'; }

function paintQuill() {
  paintQuillPanel();
  bx.paintRail();
  bx.paintRealm();
}

function openQuillFolder() { bx.inv('open_folder', { product: 'velkor28' }).catch(function () { /* not shown */ }); }

function paintQuillPanel() {
  var card = document.getElementById('qp-card');
  if (!card) return;
  var sub = document.getElementById('qp-sub'), meta = document.getElementById('qp-meta');
  var acts = document.getElementById('qp-actions'), skip = document.getElementById('qp-skip');
  acts.textContent = '';
  skip.hidden = true;
  sub.textContent = QSUB;
  var html = '', metaText = '', btns = [];
  var openBtn = function () { return bx.quillBtn('OPEN FOLDER', 'ghost', bx.openQuillFolder); };
  var availNode = function () {
    return bx.quill.latest ? bx.quillNode('avail', 'LATEST', bx.quill.latest, ['Available', 'avail']) : '';
  };
  if (bx.quill.checking) {
    html = bx.quill.installed ? bx.quillNode('cur', 'INSTALLED', bx.quill.installed, ['Checking…', 'cur']) : bx.qpPlaceholder('checking GitHub…');
    metaText = 'checking GitHub for the newest commit…';
  } else if (quillRunning()) {
    sub.textContent = 'Updating VELKOR28. Your Settings.yml and custom profiles are kept.';
    html = bx.quillNode('update', 'UPDATING TO', bx.quill.latest, null);
    metaText = bx.quill.phase === 'extracting' && bx.quill.prog
      ? 'unpacking ' + bx.fmtN(bx.quill.prog.done) + ' / ' + bx.fmtN(bx.quill.prog.total) + ' files'
      : 'downloading from GitHub';
    btns.push(openBtn());
  } else if (bx.quill.phase === 'error') {
    html = availNode();
    metaText = bx.quill.message || 'something went wrong, see the log';
    btns.push(bx.quillBtn('TRY AGAIN', '', bx.quillInstall));
    if (bx.quill.dir) btns.push(openBtn());
  } else if (!bx.quill.installed) {
    sub.textContent = 'Client patch toolkit for the 2025-07-16 Ragexe. Not installed yet.';
    html = bx.quill.latest ? availNode() : bx.qpPlaceholder(bx.quill.answered ? 'no commit known · GitHub not reached, or it lists none' : 'checking GitHub…');
    if (!bx.quill.latest && bx.quill.answered) btns.push(bx.quillBtn('CHECK AGAIN', 'ghost', function () { bx.refreshQuill(true); }));
    metaText = bx.quill.dir ? '' : 'choose a folder to install into';
    if (bx.quill.latest) btns.push(bx.quillBtn('INSTALL', '', bx.quillInstall));
    btns.push(bx.quillBtn(bx.quill.dir ? 'CHANGE FOLDER' : 'CHOOSE FOLDER', 'ghost', bx.quillPick));
  } else if (bx.quill.update && bx.quill.latest) {
    html = bx.quillNode('cur', 'INSTALLED', bx.quill.installed, ['Yours', 'cur']) +
      bx.quillNode('update', 'LATEST', bx.quill.latest, ['Update ready', 'update']);
    metaText = 'a newer commit is available';
    btns.push(bx.quillBtn('UPDATE', '', bx.quillInstall), openBtn());
    skip.hidden = false;
  } else if (!bx.quill.latest) {
    html = bx.quillNode('cur', 'INSTALLED', bx.quill.installed, ['Yours', 'cur']);
    metaText = 'no newer commit known · GitHub not reached, or it lists none';
    btns.push(openBtn(), bx.quillBtn('CHECK AGAIN', 'ghost', function () { bx.refreshQuill(true); }), bx.quillBtn('REINSTALL', 'ghost', bx.quillInstall));
  } else {
    html = bx.quillNode('cur', 'INSTALLED · LATEST', bx.quill.installed, ['Up to date', 'cur']);
    metaText = 'you are on the latest commit · reinstall repairs missing files, your Settings.yml is kept';
    btns.push(openBtn(), bx.quillBtn('CHECK AGAIN', 'ghost', function () { bx.refreshQuill(true); }), bx.quillBtn('REINSTALL', 'ghost', bx.quillInstall));
  }
  card.innerHTML = html;
  meta.textContent = metaText;
  btns.forEach(function (b) { acts.appendChild(b); });
}

function syncQuillBuild() {
  var row = qx.ui.rowFor('quill', 'quill');
  if (row) {
    if (quillRunning()) { row.mark = 'installed'; row.meta = 'updating…'; }
    // No commit learned yet: the row claims nothing it cannot back.
    // GitHub not reached and GitHub listing none read alike: nothing is claimed.
    else if (!bx.quill.installed) { row.mark = bx.quill.latest ? 'new' : 'unknown'; row.meta = 'not installed'; }
    else if (bx.quill.update) { row.mark = 'update'; row.meta = '1 new commit'; }
    else { row.mark = 'installed'; row.meta = 'installed ' + (bx.quill.installed.short ? String(bx.quill.installed.short) : ''); }
  }
  qx.ui.renderTabs();
  bx.applyStepBadges();
}

function applyQuillStatus(s) {
  s = s && typeof s === 'object' ? s : {};
  bx.quill.dir = s.dir || null;
  bx.quill.installed = s.installed || null;
  bx.quill.latest = s.latest || null;
  bx.quill.update = !!s.update;
  bx.quill.answered = true;
  if (!quillRunning()) bx.quill.phase = 'idle';
  syncQuillBuild();
  if (!bx.quill.checking && quillTabActive()) paintQuill();
}

var QUILL_BEAT_MS = 550;
var quillAskGate = null; // the gate of the latest status request

function refreshQuill(force) {
  bx.quill.checking = true;
  if (quillTabActive()) paintQuill();
  var t0 = performance.now();
  // A status asked before a gate switch is dropped: the page has moved on.
  // Learning the registry's active gate at start-up is no switch.
  var gate = bx.activeGateId;
  quillAskGate = gate;
  bx.inv('quill_status', { force: force === true }).then(function (s) {
    if (gate === quillAskGate && (gate === null || gate === bx.activeGateId)) applyQuillStatus(s);
  }, function (e) {
    bx.logLine('quill: ' + e);
    if (gate === quillAskGate) bx.quill.answered = true;
  }).then(function () {
    setTimeout(function () {
      bx.quill.checking = false;
      if (quillTabActive()) paintQuill();
    }, Math.max(0, QUILL_BEAT_MS - (performance.now() - t0)));
  });
}

function quillPick() {
  return bx.inv('pick_dir', { product: 'velkor28' }).then(function (dir) {
    if (!dir) return;
    bx.quill.dir = dir;
    bx.refreshQuill();
  }, function () { /* a refused dialog changes nothing */ });
}

async function quillInstall() {
  if (!bx.quill.dir) {
    var dir = null;
    try { dir = await bx.inv('pick_dir', { product: 'velkor28' }); } catch (e) { dir = null; }
    if (!dir) return;
    bx.quill.dir = dir;
  }
  bx.quill.phase = 'downloading';
  if (quillTabActive()) paintQuill();
  try {
    await bx.inv('quill_install');
    bx.logLine('quill: update started');
  } catch (e) {
    bx.quill.phase = 'idle';
    bx.logLine('quill update refused: ' + e);
    bx.refreshQuill();
  }
}

function quillSkip() {
  if (!bx.quill.latest || !bx.quill.latest.sha) return;
  bx.inv('quill_skip', { sha: bx.quill.latest.sha }).catch(function () { /* not shown */ });
  bx.quill.update = false;
  bx.logLine('quill: skipped this commit');
  syncQuillBuild();
  if (quillTabActive()) paintQuill();
}

(function () {
  var skip = document.getElementById('qp-skip');
  if (skip) skip.addEventListener('click', function () { bx.quillSkip(); });
})();

// Choosing the QUILL row: paint what is known, ask only when nothing is.
function quillSelected() {
  paintQuill();
  if (bx.quill.latest == null) bx.refreshQuill();
}

bx.listen('qx://quill', function (ev) {
  var p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  if (p.kind === 'status') {
    applyQuillStatus(p);
  } else if (p.kind === 'phase') {
    bx.quill.phase = p.phase;
    if ('total' in p) bx.quill.prog = { done: p.done || 0, total: p.total || 0 };
    if (quillTabActive()) paintQuill();
  } else if (p.kind === 'done') {
    bx.quill.phase = 'idle';
    bx.quill.prog = null;
    var n = Array.isArray(p.conflicts) ? p.conflicts.length : 0;
    bx.logLine('quill: updated to ' + (p.short == null ? '' : p.short) + (n > 0 ? ' · kept ' + n + ' of your edited file(s)' : ''));
    bx.refreshQuill();
  } else if (p.kind === 'error') {
    bx.quill.phase = 'error';
    bx.quill.message = p.message ? String(p.message) : 'update failed';
    bx.logLine('quill update failed: ' + bx.quill.message);
    if (quillTabActive()) paintQuill();
  }
});
