// Gates: the hall (the home screen), the GATE chip and its dropdown, entering
// a gate, the removal dialog and the need dialog. Every gate text from the
// native registry is escaped before it joins markup.

bx.gateById = gateById;
bx.setGateChip = setGateChip;
bx.showNeedGate = showNeedGate;
bx.showNeedClient = showNeedClient;
bx.showRagexeAlone = showRagexeAlone;
bx.hideGates = hideGates;
bx.resetLangState = resetLangState;
bx.loadGates = loadGates;

bx.gates = [];
bx.activeGateId = null;
var gatesBooted = false;
bx.ragexeAloneWarned = false;
var needAction = null;
var _gateActId = null;
var _gateAct = null;

var gateChip = document.getElementById('gate-chip');
var gcNameEl = document.getElementById('gc-name');
var gateDD = document.getElementById('gate-dd');
var gatesEl = document.getElementById('gates');

var GD_CONF = {
  remove: {
    title: 'Remove this gate from QUILLARC?',
    body: 'This takes <b>{name}</b> out of your gate list.',
    body2: 'Its files stay on disk. Add it back any time with <b>Add existing folder</b>.',
    button: 'REMOVE', busy: 'REMOVING…', danger: false, cmd: 'remove_instance',
    done: function () { return 'gate removed from library (files kept)'; },
  },
  delete: {
    title: 'Delete this gate & its files?',
    body: 'This permanently deletes <b>{name}</b> and its downloaded game files.',
    body2: 'The folder and anything you added yourself are left. <b>This cannot be undone.</b>',
    button: 'DELETE FILES', busy: 'DELETING…', danger: true, cmd: 'delete_instance_files',
    done: function (r) {
      r = r || {};
      return 'gate deleted: ' + (Number(r.deleted_files) || 0) + ' files, ' + (Number(r.cleared_dirs) || 0) + ' folders';
    },
  },
};

var NEED_WHY_CLIENT = 'The English patch lays its files <b>on top of the client</b>, so there has to be a client in this gate before it can go anywhere.';

function gateById(id) {
  for (var i = 0; i < bx.gates.length; i++) if (bx.gates[i] && bx.gates[i].id === id) return bx.gates[i];
  return null;
}

function setGateChip(name) {
  if (gcNameEl) gcNameEl.textContent = name ? String(name) : 'none yet';
  if (qx.hooks.fitTitlebar) qx.hooks.fitTitlebar();
}

// ---- the dialogs: made once, shown and hidden ----

function makeDialog(html) {
  var bg = document.createElement('div');
  bg.className = 'gate-del-bg';
  bg.innerHTML = '<div class="gate-del" role="alertdialog" aria-modal="true">' + html + '</div>';
  document.body.appendChild(bg);
  return bg;
}

var gdBg = makeDialog(
  '<h3 class="gd-title"></h3><p class="gd-body"></p><p class="gd-body2"></p>' +
  '<div class="gd-btns"><button type="button" class="gd-cancel">CANCEL</button><button type="button" class="gd-confirm"></button></div>'
);
var needBg = makeDialog(
  '<h3 class="gd-title">Install the client first</h3><p class="need-body"></p><p class="need-why">' + NEED_WHY_CLIENT + '</p>' +
  '<div class="gd-btns"><button type="button" class="gd-cancel">NOT NOW</button><button type="button" class="gd-confirm">GO TO THE CLIENT</button></div>'
);

function askGateAction(action, id, name) {
  var c = GD_CONF[action];
  if (!c) return;
  _gateAct = action;
  _gateActId = id;
  gdBg.querySelector('.gd-title').textContent = c.title;
  gdBg.querySelector('.gd-body').innerHTML = c.body.replace('{name}', bx.escText(name));
  gdBg.querySelector('.gd-body2').innerHTML = c.body2;
  var btn = gdBg.querySelector('.gd-confirm');
  btn.textContent = c.button;
  btn.disabled = false;
  btn.classList.toggle('danger', c.danger);
  gdBg.classList.add('open');
}

function closeGateDialog() { gdBg.classList.remove('open'); }

gdBg.addEventListener('click', function (e) {
  if (e.target === gdBg || e.target.closest('.gd-cancel')) { closeGateDialog(); return; }
  var btn = e.target.closest('.gd-confirm');
  if (!btn || btn.disabled) return;
  var c = GD_CONF[_gateAct];
  if (!c) return;
  btn.disabled = true;
  btn.textContent = c.busy;
  bx.inv(c.cmd, { id: _gateActId }).then(function (r) {
    bx.logLine(c.done(r));
    btn.disabled = false;
    btn.textContent = c.button;
    closeGateDialog();
    return bx.loadGates(true);
  }, function (err) {
    bx.logLine(c.cmd + ' failed: ' + err);
    btn.disabled = false;
    btn.textContent = c.button;
    gdBg.querySelector('.gd-body2').innerHTML =
      '<b style="color: var(--alarm)">Couldn\u2019t complete that:</b> ' + bx.escText(err);
  });
});

function openNeed(want, title, body, why, confirm) {
  if (want) needBg.setAttribute('data-want', want);
  needBg.querySelector('.gd-title').textContent = title;
  needBg.querySelector('.need-body').innerHTML = body;
  needBg.querySelector('.need-why').innerHTML = why;
  needBg.querySelector('.gd-confirm').textContent = confirm;
  needBg.classList.add('open');
}

function closeNeed() {
  needAction = null;
  needBg.classList.remove('open');
}

function showNeedGate() {
  needAction = null;
  openNeed('gate', 'Open a gate first', 'You have no gate yet.',
    'A <b>gate</b> is the folder a client installs into, and the English patch lays its files inside one, so there has to be a gate before either has somewhere to go. (The Ragexe is the exception: that one you can take on its own.)',
    'OPEN THE GATE HALL');
}

function showNeedClient() {
  needAction = null;
  var g = bx.gateById(bx.activeGateId);
  openNeed('client', 'Install the client first',
    g ? '<b>' + bx.escText(g.name) + '</b> has no client installed yet.' : 'This gate has no client installed yet.',
    NEED_WHY_CLIENT, 'GO TO THE CLIENT');
}

function showRagexeAlone(onConfirm) {
  needAction = function () {
    bx.ragexeAloneWarned = true;
    onConfirm();
  };
  openNeed(null, 'The Ragexe on its own',
    'The Ragexe is the game\u2019s executable, about 4 MB. <b>It is not a playable game by itself.</b>',
    'It has to sit in a folder that already holds a Ragnarok Online client (its <b>data.grf</b> and <b>data</b> folder). If you do not have one, open a gate and install the full client instead: the client comes with this exe.',
    'CHOOSE A FOLDER');
}

needBg.addEventListener('click', function (e) {
  if (e.target === needBg || e.target.closest('.gd-cancel')) { closeNeed(); return; }
  if (!e.target.closest('.gd-confirm')) return;
  needBg.classList.remove('open');
  var act = needAction;
  needAction = null;
  if (act) { act(); return; }
  if (needBg.getAttribute('data-want') === 'gate') {
    qx.hooks.openGateHall();
  } else {
    qx.ui.selectBuild('client', qx.state.selected.client);
  }
});

// ---- the hall ----

// A gate's verdict (a key of bx.HALL): the active gate reads what its
// client's view reads, so the card, the dropdown and the stage agree; any
// other gate its listing row (the wire's verdict, else its state, where an
// update marked for repair holds the latest release with damaged files).
function rowVerdict(g) {
  if (!g) return null;
  if (typeof g.verdict === 'string') return bx.KEY_OF_VERDICT[g.verdict] || null;
  if (g.state === 'update' && g.repair === true) return 'repair';
  return bx.HALL[g.state] ? g.state : null;
}

function gateState(g) {
  if (g && g.id === bx.activeGateId && !document.body.classList.contains('no-gate')) {
    var ch = qx.state.selected.client || 'client';
    var verdict = bx.live[ch] ? bx.productView(ch).hallState : null;
    if (verdict) return verdict;
  }
  return rowVerdict(g);
}

// Whether a gate holds a client: its row says so, or its verdict does.
function gateHolds(g, st) {
  return !!(g && (g.installed === true || g.held || st === 'uptodate' || st === 'update' || st === 'repair'));
}

// The card's and the dropdown's words for a gate, from one verdict.
function gateWords(g) {
  var st = gateState(g);
  var w = bx.HALL[st];
  if (w) return { st: st, label: w[0], cls: w[1], first: [w[2], w[3]] };
  return { st: null, label: gateHolds(g, st) ? 'Installed · not checked' : 'Not checked', cls: 'unknown', first: ['Open', 'primary'] };
}

function gateInitial(name) {
  var t = name == null ? '' : String(name).trim();
  return t ? t.charAt(0).toUpperCase() : '?';
}

function gateCardHTML(g) {
  var words = gateWords(g);
  var cls = (g.active ? 'active ' : '') + words.cls;
  var tags = '';
  if (g.server) tags += '<span class="gc-tag"><i></i><b>' + bx.escText(g.server) + '</b></span>';
  if (g.era) tags += '<span class="gc-tag lang ' + qx.ui.langEraTitled(g.era).tag + '"><i></i>English · ' + bx.escText(g.era) + '</span>';
  else tags += '<span class="gc-tag lang none"><i></i>No English</span>';
  if (g.client_build) tags += '<span class="gc-tag build"><i></i>' + bx.escText(g.client_build) + '</span>';
  var first = words.first;
  return '<div class="gcard ' + cls + '" data-id="' + bx.escAttr(g.id) + '">' +
    '<button type="button" class="gc-more" title="More" data-act="menu">⋯</button>' +
    '<div class="gc-menu"><button type="button" class="gc-mi" data-act="remove">Remove from library</button>' +
    '<button type="button" class="gc-mi danger" data-act="delete">Delete gate &amp; files</button></div>' +
    '<div class="gl">' + bx.escText(gateInitial(g.name)) + '</div>' +
    '<div class="gc-main"><div class="gc-head"><span class="gc-title">' + bx.escText(g.name) + '</span>' +
    (g.active ? '<span class="gc-active-tag">ACTIVE</span>' : '') + '</div>' +
    '<div class="gc-tags">' + tags + '</div>' +
    '<div class="gc-state"><i></i>' + bx.escText(words.label) + '</div></div>' +
    '<div class="gc-act"><button type="button" class="' + first[1] + '" data-act="enter">' + first[0] + '</button>' +
    '<button type="button" class="ghost" data-act="enter">Manage</button></div></div>';
}

var NEW_CARD =
  '<div class="gcard new"><button type="button" class="gl gl-new" data-act="install" title="Install a fresh client">+</button>' +
  '<div class="gn-title">Open a new gate</div><div class="gn-text">Install a fresh client, or add one you already have.</div>' +
  '<button type="button" class="gn-adopt" data-act="adopt">Add existing folder</button></div>';

// Each gate is counted once, by its state: "all up to date" only when every
// gate is; otherwise the parts (up to date, update ready, not installed, not
// checked) add up to the number of gates.
function hallCount() {
  var n = bx.gates.length, c = { update: 0, repair: 0, uptodate: 0, install: 0, other: 0 };
  bx.gates.forEach(function (g) {
    var st = gateState(g);
    if (st === 'resume') st = 'install';
    c[Object.prototype.hasOwnProperty.call(c, st) && st !== 'other' ? st : 'other']++;
  });
  if (c.uptodate === n) return n + ' installed · all up to date';
  var parts = [];
  if (c.uptodate) parts.push(c.uptodate + ' up to date');
  if (c.update) parts.push('<b>' + c.update + '</b> update ready');
  if (c.repair) parts.push('<b>' + c.repair + '</b> need' + (c.repair === 1 ? 's' : '') + ' repair');
  if (c.install) parts.push(c.install + ' not installed');
  if (c.other) parts.push(c.other + ' not checked');
  return parts.join(' · ');
}

// The tick and "signed" only once the gates were judged against a signed
// manifest (a row state other than "unknown").
var JUDGED = { uptodate: true, update: true, repair: true, install: true, resume: true };

function hallFoot() {
  var states = bx.gates.map(gateState);
  if (states.indexOf('refused') >= 0) {
    return 'Each gate is its own client folder · updates tracked per gate · the mirrors\u2019 manifest was refused, nothing was changed';
  }
  var judged = states.some(function (st) { return !!JUDGED[st]; });
  return judged ? '<span class="ok">✓</span> Each gate is its own client folder · updates tracked per gate · Ed25519 signed'
    : 'Each gate is its own client folder · updates tracked per gate · not checked against the mirrors yet';
}

function hallErrorHTML() {
  return hallError ? '<p class="gh-err" role="alert">' + bx.escText(hallError) + '</p>' : '';
}

function renderGates() {
  if (!gatesEl) return;
  var html;
  if (!bx.gates.length) {
    html = '<div class="gh-head"><div><div class="gh-eyebrow">Gate hall</div>' +
      '<h2 class="gh-title">Welcome to QUILLARC<span class="gh-count">No gates yet</span></h2></div></div>' + hallErrorHTML() +
      '<div class="gh-grid one">' + NEW_CARD + '</div>' +
      '<div class="gh-foot">Your first gate installs to its own folder · every file is checked against its Ed25519 signature</div>';
  } else {
    html = '<div class="gh-head"><div><div class="gh-eyebrow">Gate hall</div>' +
      '<h2 class="gh-title">Your gates<span class="gh-count">' + hallCount() + '</span></h2></div>' +
      '<div class="gh-acts"><button type="button" class="gh-btn gh-new" data-act="install">+ New gate</button>' +
      '<button type="button" class="gh-btn" id="gh-check">Check all gates</button></div></div>' + hallErrorHTML() +
      '<div class="gh-grid">' + bx.gates.map(gateCardHTML).join('') + NEW_CARD + '</div>' +
      '<div class="gh-foot">' + hallFoot() + '</div>';
  }
  gatesEl.innerHTML = html;
}

function showGates() {
  var bcl = document.body.classList;
  bcl.remove('view-changelog', 'view-faq', 'view-quill', 'view-lang');
  bcl.add('view-gates');
  document.querySelectorAll('.titlebar .tab').forEach(function (t) { t.classList.remove('active'); });
  if (gateChip) gateChip.classList.add('on');
  bx.stopRealmAperture();
  renderGates();
}

function hideGates() {
  document.body.classList.remove('view-gates');
  if (gateChip) gateChip.classList.remove('on');
}

function resetLangState() {
  if (bx.lang) Object.assign(bx.lang, { installed: null, latest: null, update: false, phase: 'idle', prog: null, checking: false, answered: false, refused: '', installedLocal: false });
}

// `askRagexe` false at start-up, where every channel asks right after.
function resetTabsNoGate(askRagexe) {
  bx.live.client = { status: null, phase: 'install', message: '', prog: null, gen: ((bx.live.client && bx.live.client.gen) || 0) + 1 };
  qx.state.tabState.client = 'install';
  bx.resetLangState();
  if (bx.quill) Object.assign(bx.quill, { installed: null, update: false, phase: 'idle', prog: null, checking: false });
  ['client', 'quill', 'lang'].forEach(function (kind) {
    (qx.state.CATALOG[kind] || []).forEach(function (row) { delete row.mark; });
  });
  qx.ui.renderTabs(); bx.applyStepBadges();
  // Repainted also under the hall: the rail below it must not keep the
  // deleted gate's "verified".
  if (qx.state.activeTab === 'client') qx.ui.render();
  if (askRagexe) bx.refresh('ragexe');
}

// Another gate's channels start from nothing: no status, figure, repair or
// kept-files note of the gate left behind survives the switch. Entering the
// same gate again keeps only the release its folder was last found to hold,
// so a check the mirrors cannot answer still names it.
function resetLiveForGate(sameGate) {
  bx.availChannels().forEach(function (ch) {
    var was = bx.live[ch] || {};
    bx.live[ch] = { status: null, phase: null, message: '', prog: null, gen: (was.gen || 0) + 1 };
    if (sameGate && was.held) bx.live[ch].held = was.held;
    qx.state.tabState[ch] = 'checking';
  });
  ['client', 'ragexe'].forEach(function (kind) {
    (qx.state.CATALOG[kind] || []).forEach(function (row) { if (row.channel) delete row.mark; });
  });
}

function syncLangSelection(g) {
  qx.state.selected.lang = qx.ui.langEraTitled(g && g.era).channel;
  bx.resetLangState();
  (qx.state.CATALOG.lang || []).forEach(function (row) { if (row.channel) delete row.mark; });
  qx.ui.renderTabs();
}

// A gate made or adopted becomes the active one behind the hall: the rail,
// badges and its card must not keep the previous gate's verdict while the
// player has not entered it yet, so its channels start over and are asked.
function takeNewActiveGate(g) {
  bx.hideConflicts();
  resetLiveForGate();
  syncLangSelection(g);
  bx.applyStepBadges();
  if (qx.state.activeTab === (qx.state.selected.client || 'client')) qx.ui.render();
  bx.availChannels().forEach(function (ch) { bx.refresh(ch); });
}

// The list judged the active gate after its channel last did (the hall's
// "Check all gates", say, found a damaged file or a refused manifest): the
// row goes to the channel's record like any answer, and a verdict that needs
// the status' sizes is asked again, so the stage, rail, badge and hall agree
// on what was found rather than keep the last job's word.
function takeActiveRow(g, asked) {
  var ch = qx.state.selected.client || 'client';
  if (!bx.live[ch] || jobRunsHere()) return;
  var again = bx.take(ch, 'row', g, { asked: asked });
  bx.syncBuild(ch);
  if (again === 'taken') bx.show(ch);
  if (again !== true) return;
  bx.refresh(ch).then(function () {
    if (document.body.classList.contains('view-gates')) renderGates();
    bx.applyStepBadges();
  });
}

// showHall: whether the hall opens with the list (it always does without an
// active gate); a function is asked when the list arrives.
function loadGates(showHall) {
  return bx.inv('list_instances').then(function (r) {
    r = r && typeof r === 'object' ? r : {};
    bx.gates = Array.isArray(r.instances) ? r.instances : [];
    var before = bx.activeGateId;
    bx.activeGateId = r.active ? r.active : null;
    var act = bx.gateById(bx.activeGateId);
    bx.setGateChip(act ? act.name : bx.gates.length ? bx.gates[0].name : '');
    var booting = !gatesBooted;
    if (booting) {
      gatesBooted = true;
      syncLangSelection(act);
    }
    document.body.classList.toggle('no-gate', !act);
    if (!act) resetTabsNoGate(!booting);
    else if (!booting && before && before !== bx.activeGateId) takeNewActiveGate(act);
    else if (!booting) takeActiveRow(act, !!showHall);
    if ((typeof showHall === 'function' ? showHall() : showHall) || !act) showGates();
    else renderGates();
    bx.applyStepBadges();
  }).catch(function (e) { bx.logLine('gates: ' + e); });
}

// While a job runs in the active gate, its card leads back to the job's
// screen: the core refuses any gate switch then, and nothing needs re-reading.
var JOB_PHASES = { downloading: true, paused: true, verifying: true };

function jobRunsHere() {
  return bx.availChannels().some(function (ch) { return !!JOB_PHASES[bx.ensureLive(ch).phase]; });
}

function backToActiveGate() {
  bx.hideGates();
  var ch = qx.state.selected.client || 'client';
  if (qx.state.activeTab === ch) qx.ui.render();
  else qx.ui.selectBuild('client', ch);
}

async function enterGate(id) {
  var active = id === bx.activeGateId && !document.body.classList.contains('no-gate');
  if (active && jobRunsHere()) { backToActiveGate(); return; }
  try {
    await bx.inv('set_active_instance', { id: id });
  } catch (e) {
    if (active) { backToActiveGate(); return; }
    bx.logLine('gate switch refused: ' + e);
    return;
  }
  bx.activeGateId = id;
  var g = bx.gateById(id);
  bx.setGateChip(g ? g.name : '');
  document.body.classList.remove('no-gate');
  bx.hideConflicts();
  resetLiveForGate(active);
  syncLangSelection(g);
  bx.hideGates();
  qx.ui.selectBuild('client', qx.state.selected.client || 'client');
  bx.availChannels().forEach(function (ch) { bx.refresh(ch); });
  bx.refreshQuill();
  bx.refreshLang();
}

// The last refusal of a new or adopted gate, shown in the hall until the next try.
var hallError = '';

async function addGate(action) {
  var r;
  if (hallError) { hallError = ''; renderGates(); }
  try {
    r = action === 'install' ? await bx.inv('create_instance', { name: null }) : await bx.inv('adopt_folder', {});
  } catch (e) {
    bx.logLine('gate: ' + e);
    hallError = (action === 'install' ? "Couldn't create the gate: " : "Couldn't add the folder: ") + e;
    renderGates();
    return;
  }
  // adopt_folder answers the id it registered; create_instance the new row.
  var id = typeof r === 'string' ? r : r && r.id;
  if (!id) return;
  await bx.loadGates(true);
  var g = bx.gateById(id);
  bx.logLine('gate: added ' + (r && r.name ? r.name : g && g.name ? g.name : id));
}

function closeCardMenus(except) {
  if (!gatesEl) return;
  gatesEl.querySelectorAll('.gcard.menu-open').forEach(function (c) { if (c !== except) c.classList.remove('menu-open'); });
}

if (gatesEl) {
  gatesEl.addEventListener('click', function (e) {
    var t = e.target;
    if (t.closest('#gh-check')) { bx.loadGates(true); return; }
    var actEl = t.closest('[data-act]');
    var act = actEl ? actEl.getAttribute('data-act') : null;
    if (act === 'install' || act === 'adopt') { addGate(act); return; }
    var card = t.closest('.gcard[data-id]');
    if (!card) return;
    var id = card.getAttribute('data-id');
    if (act === 'menu') {
      e.stopPropagation();
      closeGateDD();
      closeCardMenus(card);
      card.classList.toggle('menu-open');
      return;
    }
    if (act === 'remove' || act === 'delete') {
      card.classList.remove('menu-open');
      var g = bx.gateById(id);
      askGateAction(act, id, g ? g.name : 'this gate');
      return;
    }
    if (t.closest('.gc-menu')) return;
    enterGate(id);
  });
}
document.addEventListener('click', function (e) {
  if (e.target.closest && (e.target.closest('.gc-menu') || e.target.closest('.gc-more'))) return;
  closeCardMenus(null);
});

// ---- the GATE chip's dropdown ----

function gateRowTag(g) {
  if (g.id === bx.activeGateId) return ['cur selected', 'avail', 'Active'];
  var w = gateWords(g);
  if (w.st === 'repair') return ['update', 'update', 'Needs repair'];
  if (w.st === 'update') return ['update', 'update', w.label];
  if (w.st === 'uptodate') return ['avail', 'cur', w.label];
  return ['avail', 'soon', w.label];
}

function renderGateDropdown() {
  if (!gateDD) return;
  var rows = bx.gates.map(function (g) {
    var t = gateRowTag(g);
    var meta = [g.era, g.client_build, g.server].filter(function (x) { return x; }).map(bx.escText).join(' · ');
    return '<div class="stop ' + t[0] + '" role="option" data-id="' + bx.escAttr(g.id) + '"><div class="gcol"><div class="line"></div><div class="g"></div></div>' +
      '<div class="sbody"><div class="date">' + bx.escText(g.name) + '</div>' + (meta ? '<div class="meta">' + meta + '</div>' : '') + '</div>' +
      '<span class="tag ' + t[1] + '">' + t[2] + '</span></div>';
  }).join('');
  gateDD.innerHTML = '<div class="route gates">' + rows + '</div>' +
    '<div class="route hall"><div class="stop newgate" data-hall="1"><div class="gcol"><div class="g"></div></div>' +
    '<div class="sbody"><div class="date">Gate hall</div><div class="meta">manage clients or add a new one</div></div></div></div>' +
    '<div class="trust">YOUR GATES · ' + bx.gates.length + ' · ' + bx.gates.filter(function (g) { return gateHolds(g, gateState(g)); }).length + ' INSTALLED</div>';
}

function positionGateDD() {
  if (!gateChip || !gateDD) return;
  var r = gateChip.getBoundingClientRect();
  gateDD.style.left = Math.max(8, Math.round(r.left)) + 'px';
  gateDD.style.top = Math.round(r.bottom) + 5 + 'px';
}

function closeGateDD() {
  if (gateDD) gateDD.classList.remove('show');
  if (gateChip) gateChip.classList.remove('open');
}

function toggleGateDD() {
  var wasOpen = gateDD && gateDD.classList.contains('show');
  closeGateDD();
  qx.ui.closeDD();
  if (wasOpen || !gateDD) return;
  renderGateDropdown();
  gateDD.classList.add('show');
  gateChip.classList.add('open');
  positionGateDD();
}

if (gateChip) {
  gateChip.addEventListener('click', function (e) { e.stopPropagation(); toggleGateDD(); });
  gateChip.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    toggleGateDD();
  });
}
if (gateDD) {
  gateDD.addEventListener('click', function (e) {
    e.stopPropagation();
    var stop = e.target.closest('.stop');
    if (!stop) return;
    closeGateDD();
    if (stop.hasAttribute('data-hall')) { bx.loadGates(true); return; }
    var id = stop.getAttribute('data-id');
    if (id !== bx.activeGateId) { enterGate(id); return; }
    var bcl = document.body.classList;
    if (bcl.contains('view-gates') || bcl.contains('view-changelog') || bcl.contains('view-faq')) {
      bx.hideGates();
      qx.ui.selectBuild('client', qx.state.selected.client || 'client');
    }
  });
}
document.addEventListener('click', function () { closeGateDD(); });
document.querySelectorAll('.titlebar .tab').forEach(function (tab) {
  tab.addEventListener('click', function () { closeGateDD(); bx.hideGates(); });
});
document.querySelectorAll('.titlebar .sel').forEach(function (chip) {
  chip.addEventListener('click', function () { closeGateDD(); });
});

qx.hooks.canUseTab = function (kind) {
  if (!bx.activeGateId && (kind === 'client' || kind === 'lang')) { bx.showNeedGate(); return false; }
  if (kind !== 'lang') return true;
  var present = false;
  present = !!bx.clientPresent();
  if (present) return true;
  bx.showNeedClient();
  return false;
};

qx.hooks.openGateHall = function () { return bx.loadGates(true); };
bx.setGateChip('');
