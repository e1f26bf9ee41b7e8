// The translation of the active gate in the selected era: its record, the
// LANG panel, install / update / skip with the era-replacement question, the
// running install's pause, resume and cancel, and the translation job's events.

bx.eraOf = eraOf;
bx.clientPresent = clientPresent;
bx.paintLang = paintLang;
bx.qpPlaceholder = qpPlaceholder;
bx.openClientFolder = openClientFolder;
bx.refreshLang = refreshLang;
bx.langInstall = langInstall;
bx.langSkip = langSkip;
bx.langEraSelected = langEraSelected;
bx.langSteerable = langSteerable;
bx.langPaused = langPaused;
bx.langPause = langPause;
bx.langResume = langResume;
bx.langCancel = langCancel;

bx.LANG_OWNER = 'darezuvirar';

// `answered`: a status answer (or refusal) has come since the last reset, so
// a missing `latest` means nothing is published, not "not known yet".
// `job`: the variant of the install this page started, from the click to its
// end (pause and cancel name it); `paused`: the player paused that install.
bx.lang = { installed: null, latest: null, update: false, phase: 'idle', prog: null, message: '', checking: false, answered: false,
  job: null, paused: false };

function eraOf(ch) { return qx.ui.langEra(ch).era; }
function variantOf(ch) { return qx.ui.langEra(ch).variant; }
function otherLangChannel(ch) { return qx.ui.otherLangEra(ch).channel; }
function langVariant() { return variantOf(qx.state.selected.lang); }

function LSUB(era) {
  return 'From ' + bx.LANG_OWNER + '’s DArezuvirAR (' + era + '), for the 2025-07-16 client. ' +
    'Delivered as a signed overlay; your edited files are kept.';
}

function langTabActive() { return qx.ui.kindOf(qx.state.activeTab) === 'lang'; }
function langRunning() { return bx.lang.phase === 'downloading' || bx.lang.phase === 'extracting'; }

// The job takes pause and cancel once it moves data, which its first counted
// beat shows; as with the client, only a download pauses, not the unpacking.
function langSteerable() { return !!bx.lang.job && bx.lang.phase === 'downloading' && !!bx.lang.prog; }
function langPaused() { return langSteerable() && bx.lang.paused; }

function repaintLang() { if (langTabActive()) bx.paintLang(); }

function langPause() {
  if (!langSteerable()) return;
  bx.inv('set_paused', { product: bx.lang.job, paused: true }).catch(function () { /* never refuses */ });
  bx.lang.paused = true;
  repaintLang();
}

function langResume() {
  if (!bx.lang.job) return;
  bx.inv('set_paused', { product: bx.lang.job, paused: false }).catch(function () { /* never refuses */ });
  bx.lang.paused = false;
  repaintLang();
}

// The job ends with the "error" event "cancelled"; until then the panel stays.
function langCancel() {
  if (!bx.lang.job) return;
  bx.inv('cancel_job', { product: bx.lang.job }).catch(function () { /* never refuses */ });
  bx.logLine('cancelled · ' + bx.lang.job);
}

function langJobEnded() {
  bx.lang.job = null;
  bx.lang.paused = false;
}

// One translation job per gate: while an era installs, the other is not offered.
var ERA_WAITS = 'waits · one translation at a time';
var ERA_BUSY_NOTE = 'one translation at a time · the {era} install is running, the other era waits until it ends';
function eraBusyNote() { return ERA_BUSY_NOTE.replace('{era}', bx.eraOf(qx.state.selected.lang)); }

qx.hooks.canUseRow = function (kind, channel) {
  if (kind !== 'lang' || !langRunning() || channel === qx.state.selected.lang) return true;
  bx.logLine('lang: ' + eraBusyNote());
  bx.lang.eraBlocked = true;
  if (langTabActive()) bx.paintLang();
  return false;
};

function clientPresent() {
  if (!bx.activeGateId) return false;
  var l = bx.live.client;
  // The client's record says what the folder holds; a check that could not
  // judge it (offline, refused) leaves the gate's own row to say.
  if (l && l.held) return true;
  if (l && (l.verdict === 'up_to_date' || l.verdict === 'update' || l.verdict === 'repair')) return true;
  if (l && l.verdict === 'install') return false;
  var g = bx.gateById(bx.activeGateId);
  if (g) return !!g.installed;
  return true;
}

function paintLang() {
  paintLangPanel();
  bx.paintRail();
  bx.paintRealm();
}

// The placeholder stands where the card would show a release.
function qpPlaceholder(text) { return '<div class="qp-lbl qp-wait">' + bx.escText(text) + '</div>'; }

function openClientFolder() { bx.inv('open_folder', { product: 'client' }).catch(function () { /* not shown */ }); }

function paintLangPanel() {
  var card = document.getElementById('lp-card');
  if (!card) return;
  var era = bx.eraOf(qx.state.selected.lang);
  var sub = document.getElementById('lp-sub'), meta = document.getElementById('lp-meta');
  var acts = document.getElementById('lp-actions'), skip = document.getElementById('lp-skip');
  acts.textContent = '';
  skip.hidden = true;
  sub.textContent = LSUB(era);
  var html = '', metaText = '', btns = [];
  var openBtn = function () { return bx.quillBtn('OPEN FOLDER', 'ghost', bx.openClientFolder); };
  var availNode = function () {
    return bx.lang.latest ? bx.quillNode('avail', 'LATEST', bx.lang.latest, ['Available', 'avail']) : '';
  };
  if (bx.lang.checking) {
    html = bx.lang.latest
      ? bx.quillNode('cur', bx.lang.installed ? 'INSTALLED' : 'LATEST', bx.lang.installed || bx.lang.latest, ['Checking…', 'cur'])
      : bx.qpPlaceholder('checking the mirrors…');
    metaText = 'checking the mirrors for the latest translation…';
  } else if (langRunning()) {
    sub.textContent = 'Updating the English translation. Your edited files are backed up to .bak.';
    html = bx.quillNode('update', 'UPDATING TO', bx.lang.latest, null);
    if (langPaused()) metaText = 'paused · ' + bx.fmtSize(bx.lang.prog.done) + ' / ' + bx.fmtSize(bx.lang.prog.total) + ' · resume anytime';
    else if (bx.lang.phase === 'extracting' && bx.lang.prog) metaText = 'applying ' + bx.fmtN(bx.lang.prog.done) + ' / ' + bx.fmtN(bx.lang.prog.total) + ' files';
    else metaText = 'downloading the signed overlay';
    if (bx.lang.eraBlocked) metaText += ' · ' + eraBusyNote();
    if (langPaused()) btns.push(bx.quillBtn('RESUME', '', bx.langResume), bx.quillBtn('CANCEL', 'ghost', bx.langCancel));
    else if (langSteerable()) btns.push(bx.quillBtn('PAUSE', '', bx.langPause), openBtn());
    else btns.push(openBtn());
  } else if (bx.lang.refused) {
    html = bx.qpPlaceholder(bx.lang.installedLocal ? 'your installed translation stays as it is' : 'no translation checked');
    metaText = langRefusedText();
    btns.push(bx.quillBtn('CHECK AGAIN', 'ghost', bx.refreshLang));
  } else if (bx.lang.phase === 'error') {
    html = availNode();
    metaText = bx.lang.message || 'something went wrong, see the log';
    btns.push(bx.quillBtn('TRY AGAIN', '', bx.langInstall));
  } else if (!bx.lang.installed && !bx.clientPresent()) {
    html = availNode();
    metaText = 'this gate has no client yet - the English patch installs on top of one';
    btns.push(bx.quillBtn('INSTALL THE CLIENT FIRST', '', function () { qx.ui.selectBuild('client', qx.state.selected.client); }));
  } else if (!bx.lang.installed && !bx.lang.latest && bx.lang.answered) {
    var off = bx.mirrorsAllDown();
    html = bx.qpPlaceholder(off ? 'the mirrors were not reached' : 'no release of this era on the mirrors');
    metaText = off ? 'no mirror answered, so no translation was checked' : 'nothing to install yet · the mirrors publish no translation for this era';
    btns.push(bx.quillBtn('CHECK AGAIN', 'ghost', bx.refreshLang));
  } else if (!bx.lang.installed) {
    html = bx.lang.latest ? availNode() : bx.qpPlaceholder('checking for the translation…');
    metaText = 'add the English translation to your client';
    if (bx.lang.latest) btns.push(bx.quillBtn('INSTALL', '', bx.langInstall));
  } else if (bx.lang.update && bx.lang.latest) {
    html = bx.quillNode('cur', 'INSTALLED', bx.lang.installed, ['Yours', 'cur']) +
      bx.quillNode('update', 'LATEST', bx.lang.latest, ['Update ready', 'update']);
    metaText = 'a newer translation is available';
    btns.push(bx.quillBtn('UPDATE TRANSLATION', '', bx.langInstall), openBtn());
    skip.hidden = false;
  } else if (!bx.lang.latest) {
    html = bx.quillNode('cur', 'INSTALLED', bx.lang.installed, ['Yours', 'cur']);
    metaText = langUncheckedText();
    btns.push(openBtn(), bx.quillBtn('CHECK AGAIN', 'ghost', bx.refreshLang));
  } else {
    html = bx.quillNode('cur', 'INSTALLED · LATEST', bx.lang.installed, ['Up to date', 'cur']);
    metaText = 'your translation is current';
    btns.push(openBtn(), bx.quillBtn('CHECK AGAIN', 'ghost', bx.refreshLang));
  }
  card.innerHTML = html;
  meta.textContent = metaText;
  btns.forEach(function (b) { acts.appendChild(b); });
}

// The words for a check that could not judge the installed translation.
function langUncheckedText() {
  return bx.mirrorsAllDown() ? 'not checked · the mirrors could not be reached'
    : 'not checked · the mirrors named no release of this era to compare with';
}
bx.langUncheckedText = langUncheckedText;

function langRefusedText() {
  return "the mirrors' translation was refused" + (bx.lang.installedLocal ? ', your installed one stays as it is' : '') +
    (bx.lang.refused ? ' · ' + bx.lang.refused : '');
}
bx.langRefusedText = langRefusedText;

function reconcileLangMarks() {
  var busy = !!bx.lang.installed || langRunning();
  (qx.state.CATALOG.lang || []).forEach(function (row) {
    if (!row || !row.channel || row.status === 'soon') return;
    row.busy = langRunning() && row.channel !== qx.state.selected.lang;
    if (row.busy) row.meta = ERA_WAITS;
    else if (row.meta === ERA_WAITS) row.meta = '';
    if (row.channel === qx.state.selected.lang) {
      row.mark = langRunning() ? 'installed' : bx.lang.installed ? (bx.lang.update ? 'update' : 'installed')
        : bx.lang.refused ? (bx.lang.installedLocal ? 'installed' : 'unknown')
        : bx.lang.latest ? 'new' : bx.lang.answered && !bx.mirrorsAllDown() ? 'none' : 'unknown';
    } else if (busy) {
      // The other era is not asked about: its row claims nothing.
      row.mark = 'unknown';
    } else {
      var gate = bx.activeGateId;
      bx.inv('lang_installed_local', { variant: variantOf(row.channel) }).then(function (yes) {
        if (gate !== bx.activeGateId) return;
        row.mark = yes ? 'installed' : 'unknown';
        qx.ui.renderTabs();
      }, function () { /* the row keeps its mark */ });
    }
  });
  qx.ui.renderTabs();
}

function applyLangStatus(s) {
  s = s && typeof s === 'object' ? s : {};
  bx.lang.installed = s.installed || null;
  bx.lang.latest = s.latest || null;
  bx.lang.update = !!s.update;
  bx.lang.answered = true;
  bx.lang.refused = '';
  if (!langRunning()) bx.lang.phase = 'idle';
  reconcileLangMarks();
  bx.applyStepBadges();
  if (!bx.lang.checking && langTabActive()) bx.paintLang();
}

// Without a visible beat a CHECK AGAIN whose answer changes nothing would look
// dead, so the checking state stays at least 550 ms.
var LANG_BEAT_MS = 550;

function refreshLang() {
  bx.lang.checking = true;
  if (langTabActive()) bx.paintLang();
  var t0 = performance.now();
  var gate = bx.activeGateId, variant = langVariant();
  var fresh = function () { return gate === bx.activeGateId && variant === langVariant(); };
  var end = function (wasFresh) {
    setTimeout(function () {
      bx.lang.checking = false;
      if (wasFresh && langTabActive()) bx.paintLang();
    }, Math.max(0, LANG_BEAT_MS - (performance.now() - t0)));
  };
  bx.inv('lang_status', { variant: variant }).then(function (s) {
    // A status describes one gate and one era; another's would paint the old
    // gate's install under the new one.
    var ok = fresh();
    if (ok) applyLangStatus(s);
    end(ok);
  }, function (e) {
    // A refused check (a translation signed with another key, say) says
    // nothing of what is installed: the folder is asked, and both are shown.
    bx.logLine('lang: check refused: ' + e);
    if (!fresh()) { end(false); return; }
    bx.lang.answered = true;
    bx.lang.refused = e == null ? 'refused' : String(e);
    bx.inv('lang_installed_local', { variant: variant }).then(function (yes) {
      if (fresh()) bx.lang.installedLocal = !!yes;
    }, function () { /* not known: nothing is claimed */ }).then(function () {
      if (!fresh()) return;
      reconcileLangMarks();
      bx.applyStepBadges();
      end(true);
    });
  });
}

function langInstall(takeUpdates) {
  var take = takeUpdates === true;
  if (!bx.clientPresent()) {
    bx.logLine('lang: install the client first, the translation overlays it');
    bx.showNeedClient();
    return;
  }
  if (take) { doLangInstall(true); return; }
  // Both eras overlay the same client data: replacing the other one asks first.
  bx.inv('lang_installed_local', { variant: variantOf(otherLangChannel(qx.state.selected.lang)) }).then(function (yes) {
    if (yes) {
      confirmReplaceEra(bx.eraOf(qx.state.selected.lang), bx.eraOf(otherLangChannel(qx.state.selected.lang)), function () { doLangInstall(false); });
    } else {
      doLangInstall(false);
    }
  }, function () { doLangInstall(false); });
}

function doLangInstall(take) {
  bx.lang.phase = 'downloading';
  // A new job: the last one's counts do not show it as under way.
  bx.lang.prog = null;
  bx.lang.job = langVariant();
  bx.lang.paused = false;
  reconcileLangMarks();
  if (langTabActive()) bx.paintLang();
  bx.inv('lang_install', { variant: langVariant(), takeUpdates: take }).then(function () {
    bx.logLine(take ? 'lang: taking your kept updates' : 'lang: update started');
  }, function (e) {
    bx.lang.phase = 'idle';
    langJobEnded();
    bx.logLine('lang update refused: ' + e);
    bx.refreshLang();
  });
}

function langSkip() {
  if (!bx.lang.latest || !bx.lang.latest.version) return;
  bx.inv('lang_skip', { variant: langVariant(), version: bx.lang.latest.version }).catch(function () { /* not shown */ });
  bx.lang.update = false;
  bx.logLine('lang: skipped this version');
  reconcileLangMarks();
  if (langTabActive()) bx.paintLang();
}

function confirmReplaceEra(newEra, oldEra, onOk) {
  bx.confirmModal({
    title: 'SWITCH TO ' + String(newEra).toUpperCase(),
    bodyHtml: '<p>You have <b>' + bx.escText(oldEra) + '</b> English installed. Only one English translation can be active at a time, ' +
      'so installing <b>' + bx.escText(newEra) + '</b> replaces it.</p>' +
      '<p>Anything you customized is still kept. Your files are backed up to <code>.bak</code> before they\'re overwritten.</p>',
    ok: 'REPLACE',
    onOk: onOk,
  });
}

(function () {
  var skip = document.getElementById('lp-skip');
  if (skip) skip.addEventListener('click', function () { bx.langSkip(); });
})();

// Choosing a LANG row: the record belongs to the era on show.
function langEraSelected() {
  Object.assign(bx.lang, { installed: null, latest: null, update: false, phase: 'idle', prog: null, checking: false, answered: false, refused: '', installedLocal: false });
  bx.paintLang();
  bx.refreshLang();
}

// The payload names no era: an event lands in the one record.
bx.listen('qx://lang', function (ev) {
  var p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  if (p.kind === 'phase') {
    bx.lang.phase = p.phase;
    if (!langRunning()) bx.lang.eraBlocked = false;
    if ('total' in p) bx.lang.prog = { done: p.done || 0, total: p.total || 0 };
    if (langTabActive()) bx.paintLang();
  } else if (p.kind === 'done') {
    bx.lang.phase = 'idle';
    langJobEnded();
    bx.lang.eraBlocked = false;
    bx.lang.prog = null;
    bx.logLine('lang: updated to ' + (p.version == null ? '' : p.version));
    bx.refreshLang();
    if (Array.isArray(p.conflicts) && p.conflicts.length) bx.showConflicts('translation', p.conflicts);
  } else if (p.kind === 'error' && /cancelled/.test(String(p.message || ''))) {
    // A cancel is the player's choice, not a failure: as for the client, the
    // panel goes back to what the status says.
    bx.lang.phase = 'idle';
    langJobEnded();
    bx.lang.eraBlocked = false;
    bx.lang.prog = null;
    bx.lang.message = '';
    bx.logLine('lang: cancelled - partial download saved, resumes where it left off');
    bx.refreshLang();
  } else if (p.kind === 'error') {
    bx.lang.phase = 'error';
    langJobEnded();
    bx.lang.eraBlocked = false;
    bx.lang.message = p.message ? String(p.message) : 'update failed';
    bx.logLine('lang update failed: ' + bx.lang.message);
    if (langTabActive()) bx.paintLang();
  }
});
