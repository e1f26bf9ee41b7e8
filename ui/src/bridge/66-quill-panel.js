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
    '<div class="qp-line1"><span class="qp-sha">' + escText(commitId(c)) + '</span><span class="qp-when">' + escText(date) + '</span>' +
    (pill ? '<span class="qp-pill ' + pill[1] + '">' + escText(pill[0]) + '</span>' : '') + '</div>' +
    (msg ? '<div class="qp-msg">' + escText(msg) + '</div>' : '') + '</div></div>';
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
  var row = qx.ui.rowFor('quill', 'quill');
  if (row) {
    if (quillRunning()) { row.mark = 'installed'; row.meta = 'updating…'; }
    else if (!quill.installed) { row.mark = 'new'; row.meta = 'not installed'; }
    else if (quill.update) { row.mark = 'update'; row.meta = '1 new commit'; }
    else { row.mark = 'installed'; row.meta = 'installed ' + (quill.installed.short ? String(quill.installed.short) : ''); }
  }
  try { qx.ui.renderTabs(); } catch (e) { /* chips repaint on the next change */ }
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
