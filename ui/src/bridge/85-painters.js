// Step badges, painted after every render next to the skins' painters.

bx.applyStepBadges = applyStepBadges;

function tabDone(ch) { return qx.state.tabState[ch] === 'uptodate' || qx.state.tabState[ch] === 'complete'; }
function finished(st) {
  return !!(st && st.installed && !st.update && st.phase === 'idle');
}

// The step each chip stands for: done (and current), the one to do next, or
// still ahead. The guided path walks gate, client, translation only.
function stepStates() {
  var langSt = null, quillSt = null;
  langSt = bx.lang || null;
  quillSt = bx.quill || null;
  var done = { client: tabDone('client'), lang: finished(langSt), ragexe: tabDone('ragexe'), quill: finished(quillSt) };
  var cur = !bx.activeGateId ? 'gate' : !done.client ? 'client' : !done.lang ? 'lang' : null;
  var out = {};
  ['client', 'lang', 'ragexe', 'quill'].forEach(function (k) {
    out[k] = done[k] ? 'done' : cur === k ? 'current' : 'pending';
  });
  return out;
}

function setBadge(el, state, text) {
  if (!el) return;
  ['done', 'current', 'pending'].forEach(function (k) { el.classList.toggle(k, k === state); });
  qx.ui.setText(el, state === 'done' ? '✓' : text);
}

function applyStepBadges() {
  var st = stepStates();
  var present = false;
  present = !!bx.clientPresent();
  document.body.classList.toggle('no-client', !present);
  setBadge(document.getElementById('gc-step'), bx.activeGateId ? 'done' : 'current', '1');
  [['client', '2'], ['lang', '3'], ['ragexe', '4'], ['quill', '5']].forEach(function (p) {
    var chip = document.getElementById('sel-' + p[0]);
    setBadge(chip ? chip.querySelector('.sel-step') : null, st[p[0]], p[1]);
  });
}

// ---- the rail ----
// The rail describes the tab on show and nothing else: the translation and
// patcher tabs write their own status there, and the signature tick stands
// only while the channel on show holds a status from a verified manifest.

bx.paintRail = paintRail;
bx.channelVerified = channelVerified;

var SIGNED = { install: true, update: true, repair: true, up_to_date: true };

function railLine(k, v) {
  return '<span class="k">' + bx.escText(k) + '</span> <span class="v">' + bx.escText(v) + '</span>';
}

// A verdict only a manifest whose signature held can give, and no failure since.
function channelVerified(p) {
  var l = bx.live[p];
  if (!l || !SIGNED[l.verdict] || l.phase === 'error') return false;
  return qx.ui.kindOf(p) !== 'client' || !!bx.activeGateId;
}

// The patcher's source (GitHub) answers no "nothing published": a missing
// commit means it was not reached, or lists none. The translation's mirrors
// are not reached when every mirror row is down.
function sideProduct(kind, st, checking, running) {
  if (checking) return 'checking';
  if (running) return 'installing';
  if (!st) return 'not checked';
  if (st.phase === 'error') return 'error';
  if (st.refused) return st.installedLocal ? 'installed · check refused' : 'check refused';
  if (!st.installed) {
    if (st.latest) return 'not installed';
    if (!st.answered) return 'not checked';
    if (kind === 'quill') return 'GitHub not reached';
    return bx.mirrorsAllDown() ? 'mirrors not reached' : 'nothing published';
  }
  return st.update ? 'update available' : 'installed';
}

// No mirror answered: the client's last check found the mirrors off, or
// every mirror row the core sent says its mirror did not answer.
bx.mirrorsAllDown = function () {
  var l = bx.live[qx.state.selected.client || 'client'];
  if (l && l.verdict === 'offline') return true;
  var rows = bx.lastMirrors || [];
  return rows.length > 0 && rows.every(function (m) { return !m || bx.mirrorState(m) === 'down'; });
};

function paintRail() {
  var p = qx.state.activeTab, kind = qx.ui.kindOf(p);
  var sig = document.getElementById('rail-sig');
  var file = document.getElementById('rail-file'), ver = document.getElementById('rail-ver');
  var rate = document.getElementById('rail-rate');
  if (kind === 'lang' || kind === 'quill') {
    var st = kind === 'lang' ? bx.lang : bx.quill;
    var running = !!st && (st.phase === 'downloading' || st.phase === 'extracting');
    if (file) file.innerHTML = railLine('status', sideProduct(kind, st, st && st.checking, running));
    var inst = st && st.installed ? String(st.installed.short || st.installed.version || '') : '';
    if (ver) ver.innerHTML = inst ? railLine(kind === 'lang' ? 'translation' : 'commit', inst) : '';
    if (rate) rate.textContent = '-';
    if (sig) sig.style.visibility = 'hidden';
    return;
  }
  if (sig) sig.style.visibility = channelVerified(p) ? 'visible' : 'hidden';
}
