// The translation of the active gate in the selected era: its record, the
// LANG panel, install / update / skip with the era-replacement question, and
// the translation job's events.

var LANG_OWNER = 'darezuvirar';

var lang = { installed: null, latest: null, update: false, phase: 'idle', prog: null, message: '', checking: false };

var LANG_ERAS = {
  lang: { era: 'Renewal', variant: 'translation' },
  'lang-prere': { era: 'Pre-Renewal', variant: 'translation-prere' },
};

function eraOf(ch) { return (LANG_ERAS[ch] || LANG_ERAS.lang).era; }
function variantOf(ch) { return (LANG_ERAS[ch] || LANG_ERAS.lang).variant; }
function channelForEra(era) { return era === 'Pre-Renewal' ? 'lang-prere' : 'lang'; }
function otherLangChannel(ch) { return ch === 'lang-prere' ? 'lang' : 'lang-prere'; }
function langVariant() { return variantOf(qx.state.selected.lang); }

function LSUB(era) {
  return 'From ' + LANG_OWNER + '’s DArezuvirAR (' + era + '), for the 2025-07-16 client. ' +
    'Delivered as a signed overlay; your edited files are kept.';
}

function langTabActive() { return qx.ui.kindOf(qx.state.activeTab) === 'lang'; }
function langRunning() { return lang.phase === 'downloading' || lang.phase === 'extracting'; }

function clientPresent() {
  if (!activeGateId) return false;
  var l = live.client;
  if (l && l.status && typeof l.status.state === 'string') return l.status.state !== 'install';
  var g = gateById(activeGateId);
  if (g) return !!g.installed;
  return true;
}

function paintLang() {
  paintLangPanel();
  try { paintRealm(); } catch (e) { /* the Realm view repaints on its next paint */ }
}

// The placeholder stands where the card would show a release.
function qpPlaceholder(text) { return '<div class="qp-lbl qp-wait">' + escText(text) + '</div>'; }

function openClientFolder() { inv('open_folder', { product: 'client' }).catch(function () { /* not shown */ }); }

function paintLangPanel() {
  var card = document.getElementById('lp-card');
  if (!card) return;
  var era = eraOf(qx.state.selected.lang);
  var sub = document.getElementById('lp-sub'), meta = document.getElementById('lp-meta');
  var acts = document.getElementById('lp-actions'), skip = document.getElementById('lp-skip');
  acts.textContent = '';
  skip.hidden = true;
  sub.textContent = LSUB(era);
  var html = '', metaText = '', btns = [];
  var openBtn = function () { return quillBtn('OPEN FOLDER', 'ghost', openClientFolder); };
  var availNode = function () {
    return lang.latest ? quillNode('avail', 'LATEST', lang.latest, ['Available', 'avail']) : '';
  };
  if (lang.checking) {
    html = lang.latest
      ? quillNode('cur', lang.installed ? 'INSTALLED' : 'LATEST', lang.installed || lang.latest, ['Checking…', 'cur'])
      : qpPlaceholder('checking the mirrors…');
    metaText = 'checking the mirrors for the latest translation…';
  } else if (langRunning()) {
    sub.textContent = 'Updating the English translation. Your edited files are backed up to .bak.';
    html = quillNode('update', 'UPDATING TO', lang.latest, null);
    metaText = lang.phase === 'extracting' && lang.prog
      ? 'applying ' + fmtN(lang.prog.done) + ' / ' + fmtN(lang.prog.total) + ' files'
      : 'downloading the signed overlay';
    btns.push(openBtn());
  } else if (lang.phase === 'error') {
    html = availNode();
    metaText = lang.message || 'something went wrong, see the log';
    btns.push(quillBtn('TRY AGAIN', '', langInstall));
  } else if (!lang.installed && !clientPresent()) {
    html = availNode();
    metaText = 'this gate has no client yet - the English patch installs on top of one';
    btns.push(quillBtn('INSTALL THE CLIENT FIRST', '', function () { qx.ui.selectBuild('client', qx.state.selected.client); }));
  } else if (!lang.installed) {
    html = lang.latest ? availNode() : qpPlaceholder('checking for the translation…');
    metaText = 'add the English translation to your client';
    if (lang.latest) btns.push(quillBtn('INSTALL', '', langInstall));
  } else if (lang.update && lang.latest) {
    html = quillNode('cur', 'INSTALLED', lang.installed, ['Yours', 'cur']) +
      quillNode('update', 'LATEST', lang.latest, ['Update ready', 'update']);
    metaText = 'a newer translation is available';
    btns.push(quillBtn('UPDATE TRANSLATION', '', langInstall), openBtn());
    skip.hidden = false;
  } else {
    html = quillNode('cur', 'INSTALLED · LATEST', lang.installed, ['Up to date', 'cur']);
    metaText = 'your translation is current';
    btns.push(openBtn(), quillBtn('CHECK AGAIN', 'ghost', refreshLang));
  }
  card.innerHTML = html;
  meta.textContent = metaText;
  btns.forEach(function (b) { acts.appendChild(b); });
}

function reconcileLangMarks() {
  var busy = !!lang.installed || langRunning();
  (qx.state.CATALOG.lang || []).forEach(function (row) {
    if (!row || !row.channel || row.status === 'soon') return;
    if (row.channel === qx.state.selected.lang) {
      row.mark = langRunning() ? 'installed' : !lang.installed ? 'new' : lang.update ? 'update' : 'installed';
    } else if (busy) {
      row.mark = 'new';
    } else {
      var gate = activeGateId;
      inv('lang_installed_local', { variant: variantOf(row.channel) }).then(function (yes) {
        if (gate !== activeGateId) return;
        row.mark = yes ? 'installed' : 'new';
        try { qx.ui.renderTabs(); } catch (e) { /* chips repaint on the next change */ }
      }, function () { /* the row keeps its mark */ });
    }
  });
  try { qx.ui.renderTabs(); } catch (e) { /* chips repaint on the next change */ }
}

function applyLangStatus(s) {
  s = s && typeof s === 'object' ? s : {};
  lang.installed = s.installed || null;
  lang.latest = s.latest || null;
  lang.update = !!s.update;
  if (!langRunning()) lang.phase = 'idle';
  reconcileLangMarks();
  try { applyStepBadges(); } catch (e) { /* badges are decoration */ }
  if (!lang.checking && langTabActive()) paintLang();
}

// Without a visible beat a CHECK AGAIN whose answer changes nothing would look
// dead, so the checking state stays at least 550 ms.
var LANG_BEAT_MS = 550;

function refreshLang() {
  lang.checking = true;
  if (langTabActive()) paintLang();
  var t0 = performance.now();
  var gate = activeGateId, variant = langVariant();
  var fresh = function () { return gate === activeGateId && variant === langVariant(); };
  var end = function (wasFresh) {
    setTimeout(function () {
      lang.checking = false;
      if (wasFresh && langTabActive()) paintLang();
    }, Math.max(0, LANG_BEAT_MS - (performance.now() - t0)));
  };
  inv('lang_status', { variant: variant }).then(function (s) {
    // A status describes one gate and one era; another's would paint the old
    // gate's install under the new one.
    var ok = fresh();
    if (ok) applyLangStatus(s);
    end(ok);
  }, function (e) {
    logLine('lang: ' + e);
    end(fresh());
  });
}

function langInstall(takeUpdates) {
  var take = takeUpdates === true;
  if (!clientPresent()) {
    logLine('lang: install the client first, the translation overlays it');
    showNeedClient();
    return;
  }
  if (take) { doLangInstall(true); return; }
  // Both eras overlay the same client data: replacing the other one asks first.
  inv('lang_installed_local', { variant: variantOf(otherLangChannel(qx.state.selected.lang)) }).then(function (yes) {
    if (yes) {
      confirmReplaceEra(eraOf(qx.state.selected.lang), eraOf(otherLangChannel(qx.state.selected.lang)), function () { doLangInstall(false); });
    } else {
      doLangInstall(false);
    }
  }, function () { doLangInstall(false); });
}

function doLangInstall(take) {
  lang.phase = 'downloading';
  if (langTabActive()) paintLang();
  inv('lang_install', { variant: langVariant(), takeUpdates: take }).then(function () {
    logLine(take ? 'lang: taking your kept updates' : 'lang: update started');
  }, function (e) {
    lang.phase = 'idle';
    logLine('lang update refused: ' + e);
    refreshLang();
  });
}

function langSkip() {
  if (!lang.latest || !lang.latest.version) return;
  inv('lang_skip', { variant: langVariant(), version: lang.latest.version }).catch(function () { /* not shown */ });
  lang.update = false;
  logLine('lang: skipped this version');
  reconcileLangMarks();
  if (langTabActive()) paintLang();
}

function confirmReplaceEra(newEra, oldEra, onOk) {
  confirmModal({
    title: 'SWITCH TO ' + String(newEra).toUpperCase(),
    bodyHtml: '<p>You have <b>' + escText(oldEra) + '</b> English installed. Only one English translation can be active at a time, ' +
      'so installing <b>' + escText(newEra) + '</b> replaces it.</p>' +
      '<p>Anything you customized is still kept. Your files are backed up to <code>.bak</code> before they\'re overwritten.</p>',
    ok: 'REPLACE',
    onOk: onOk,
  });
}

(function () {
  var skip = document.getElementById('lp-skip');
  if (skip) skip.addEventListener('click', function () { langSkip(); });
})();

// Choosing a LANG row: the record belongs to the era on show.
function langEraSelected() {
  Object.assign(lang, { installed: null, latest: null, update: false, phase: 'idle', prog: null, checking: false });
  paintLang();
  refreshLang();
}

// The payload names no era: an event lands in the one record.
listen('qx://lang', function (ev) {
  var p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  if (p.kind === 'phase') {
    lang.phase = p.phase;
    if ('total' in p) lang.prog = { done: p.done || 0, total: p.total || 0 };
    if (langTabActive()) paintLang();
  } else if (p.kind === 'done') {
    lang.phase = 'idle';
    lang.prog = null;
    logLine('lang: updated to ' + (p.version == null ? '' : p.version));
    refreshLang();
    if (Array.isArray(p.conflicts) && p.conflicts.length) showConflicts('translation', p.conflicts);
  } else if (p.kind === 'error') {
    lang.phase = 'error';
    lang.message = p.message ? String(p.message) : 'update failed';
    logLine('lang update failed: ' + lang.message);
    if (langTabActive()) paintLang();
  }
});
