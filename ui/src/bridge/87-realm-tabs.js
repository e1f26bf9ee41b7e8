// The Realm skin's heads-up display for the LANG and QUILL tabs: the same
// translation and patcher records as the panels, drawn as hero, lens and
// tray. It only paints and starts the panels' own actions.

bx.stopRealmAperture = stopRealmAperture;
bx.paintRealmLang = paintRealmLang;
bx.paintRealmQuill = paintRealmQuill;

var _apTimer = null;
var AP_PAIRS = [
  ['프론테라', 'Prontera'],
  ['붉은 포션', 'Red Potion'],
  ['나비 날개', 'Butterfly Wing'],
  ['포링', 'Poring'],
  ['하얀 포션', 'White Potion'],
];
var WRENCH_SVG = '<svg viewBox="0 0 24 24" width="30" height="30" fill="none" stroke="currentColor" stroke-width="1.5" ' +
  'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14.7 6.3a4 4 0 0 0-5.4 5.2L3.6 17.2a1.6 1.6 0 0 0 ' +
  '2.3 2.3l5.7-5.7a4 4 0 0 0 5.2-5.4l-2.6 2.6-2.1-.6-.6-2.1z"/></svg>';

function realmTag(label) {
  return '<div class="r-tag"><span class="ld"></span><span class="tg-live">' + label + '</span><span class="tg-off">realm offline</span></div>';
}

function realmState(word, cls) {
  var el = document.getElementById('r-state');
  if (!el) return;
  el.className = 'r-state' + (cls ? ' ' + cls : '');
  el.innerHTML = '<span class="pip"></span>' + bx.escText(word);
}

function realmLensLangHTML() {
  return '<div class="r-glint"></div><div class="r-band"></div><div class="r-sweep" id="r-apSweep"></div>' +
    '<div class="r-core"><div class="r-ko" id="r-apKo">프론테라</div><div class="r-en" id="r-apEn">Prontera</div></div>' +
    realmTag('Korean &rarr; English');
}

function stopRealmAperture() {
  if (_apTimer) clearInterval(_apTimer);
  _apTimer = null;
}

function startRealmAperture() {
  if (_apTimer && document.getElementById('r-apKo')) return;
  bx.stopRealmAperture();
  var still = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  var n = 0;
  var step = function () {
    var ko = document.getElementById('r-apKo'), en = document.getElementById('r-apEn');
    var sweep = document.getElementById('r-apSweep');
    if (!ko || !en) { bx.stopRealmAperture(); return; }
    var pair = AP_PAIRS[n % AP_PAIRS.length];
    n++;
    ko.textContent = pair[0];
    if (still) { en.textContent = pair[1]; return; }
    ko.style.opacity = '1';
    en.style.opacity = '0.25';
    en.textContent = pair[1];
    if (sweep) {
      sweep.classList.remove('flash');
      void sweep.offsetWidth;
      sweep.classList.add('flash');
    }
    setTimeout(function () {
      var k = document.getElementById('r-apKo'), e = document.getElementById('r-apEn');
      if (!k || !e) return;
      k.style.opacity = '0.18';
      e.style.opacity = '1';
    }, 560);
  };
  step();
  if (!still) _apTimer = setInterval(step, 3400);
}

function realmNote(html) { bx.R_SET('r-main', html ? '<p class="r-note">' + html + '</p>' : ''); }

// A progress record's share in whole per cent.
function realmProgPct(prog) {
  return prog && prog.total > 0 ? Math.floor((prog.done / prog.total) * 100) : 0;
}

function paintRealmLang() {
  var w = bx.lang;
  var era = bx.eraOf(qx.state.selected.lang);
  var inst = w.installed ? String(w.installed.short || w.installed.version || '') : '';
  var lat = w.latest ? String(w.latest.short || w.latest.version || '') || 'English' : 'English';
  var latVer = w.latest && w.latest.version ? String(w.latest.version) : '';
  var title = 'English · ' + era, word = '', cls = '', note = '', btns = [], up = false;
  var n1 = ['-', 'not installed'], n2 = [lat, latVer || 'DArezuvirAR'];
  var mode = 'cur', mid = 'up to date', fill = null;
  var openBtn = ['Open folder', 'ghost', bx.openClientFolder];
  var running = w.phase === 'downloading' || w.phase === 'extracting';
  if (w.checking) {
    word = 'Checking'; up = true;
    n1 = [inst || '-', w.installed ? 'applied' : 'not installed'];
    mode = 'flow'; mid = 'checking';
    note = 'Checking the mirrors for the latest translation…';
  } else if (running) {
    title = 'Updating translation'; word = 'Updating'; up = true;
    n1 = [inst || '-', 'current'];
    var hasTotal = w.prog && w.prog.total > 0, N = realmProgPct(w.prog);
    if (w.phase === 'extracting' && hasTotal) { mode = 'dl'; mid = 'extracting · ' + N + '%'; fill = N; }
    else if (w.phase === 'downloading' && hasTotal) { mode = 'dl'; mid = 'downloading · ' + N + '%'; fill = N; }
    else { mode = 'flow'; mid = 'downloading'; }
    if (w.phase === 'extracting') {
      note = 'Applying <b>' + bx.escText(bx.fmtN(w.prog ? w.prog.done : 0)) + '</b> / <b>' + bx.escText(bx.fmtN(w.prog ? w.prog.total : 0)) +
        '</b> files · your edits are saved to <b>.bak</b>';
    } else if (hasTotal) {
      note = 'Downloading the signed translation overlay from the mirrors';
    } else {
      note = 'Downloading the signed overlay from the mirrors';
    }
    btns = [openBtn];
    if (bx.langPaused()) {
      word = 'Paused'; mid = 'paused · ' + N + '%';
      note = '<b>' + bx.escText(bx.fmtSize(w.prog.done)) + '</b> of <b>' + bx.escText(bx.fmtSize(w.prog.total)) + '</b> · the download is kept, resume anytime';
      btns = [['Resume', 'primary', bx.langResume], ['Cancel', 'ghost', bx.langCancel]];
    } else if (bx.langSteerable()) {
      btns = [['Pause', 'ghost', bx.langPause], openBtn];
    }
  } else if (w.refused) {
    word = w.installedLocal ? 'Installed · check refused' : 'Check refused'; up = true;
    n1 = [w.installedLocal ? 'yours' : '-', w.installedLocal ? 'installed' : 'not known'];
    n2 = ['-', 'refused'];
    mode = 'upd'; mid = 'refused';
    note = bx.escText(bx.langRefusedText());
    btns = [['Check again', 'ghost', bx.refreshLang]];
  } else if (w.phase === 'error') {
    word = 'Error'; up = true;
    n1 = [inst || '-', 'current'];
    mode = 'upd'; mid = 'retry';
    note = bx.escText(w.message || 'Something went wrong. Check the log, then try again.');
    btns = [['Try again', 'amber', bx.langInstall]];
  } else if (!w.installed) {
    word = 'Not installed'; up = true;
    mode = 'upd'; mid = 'ready to add';
    note = w.latest
      ? 'Add the English translation to your client. It installs as a signed overlay, so any files you\'ve edited are always kept.'
      : w.answered ? (bx.mirrorsAllDown() ? 'The mirrors could not be reached, so no translation was checked.' : 'The mirrors publish no translation for this era yet.')
        : 'Checking the mirrors for the translation…';
    if (w.latest) btns = [['Install translation', 'primary', bx.langInstall]];
    else if (w.answered) {
      n2 = ['-', bx.mirrorsAllDown() ? 'not reached' : 'none published']; mid = 'nothing to add';
      btns = [['Check again', 'ghost', bx.refreshLang]];
    }
  } else if (w.update && w.latest) {
    word = 'Update ready'; cls = 'upd'; up = true;
    n1 = [inst, 'applied'];
    mode = 'upd'; mid = 'update ready';
    note = 'Your edited files are kept. <b>Update translation</b> backs up anything you customized to <b>.bak</b> before overwriting.';
    btns = [['Update translation', 'amber', bx.langInstall], ['Skip this version', 'link', bx.langSkip]];
  } else if (!w.latest) {
    // Installed, but the mirrors named no release: nothing says it is the newest.
    word = 'Installed'; cls = 'cur';
    n1 = [inst, 'applied']; n2 = ['-', bx.mirrorsAllDown() ? 'not reached' : 'none named'];
    mode = 'upd'; mid = 'not checked';
    note = bx.escText(bx.langUncheckedText());
    btns = [openBtn, ['Check again', 'ghost', bx.refreshLang]];
  } else {
    word = 'Up to date'; cls = 'cur';
    n1 = [inst, 'applied'];
    note = 'Your translation is current.';
    btns = [openBtn, ['Check again', 'ghost', bx.refreshLang]];
  }
  bx.R_TXT('r-kicker', 'Client language pack');
  bx.R_TXT('r-title', title);
  bx.R_SET('r-chips', '<span class="r-chip on"><i></i>' + bx.escText(bx.LANG_OWNER) + ' <b>· DArezuvirAR</b></span>' +
    '<span class="r-chip"><b>' + bx.escText(era) + '</b> · 2025-07-16 client</span>');
  paintRealmLangLens(up);
  bx.R_SET('r-lineage', bx.realmLineageHTML('Installed', n1[0], n1[1], 'Latest', n2[0], n2[1], mid, mode, fill));
  realmState(word, cls);
  bx.R_TXT('r-counts', '');
  realmNote(note);
  bx.realmSideButtons(btns);
  bx.R_SET('r-foot', realmLangFoot(w));
}

function paintRealmLangLens(up) {
  var lens = document.getElementById('r-lens');
  if (!lens) return;
  lens.className = 'r-lens' + (up ? ' up' : '');
  // Rebuilt only when missing, so repaints never restart the cycle.
  if (!document.getElementById('r-apKo')) bx.R_SET('r-lens', realmLensLangHTML());
  startRealmAperture();
}

// The foot claims a signature only when the mirrors named a release.
function realmLangFoot(w) {
  if (w.refused) return '<span class="pend">Translation refused · not verified</span>';
  if (w.latest) return '<span class="tick">✓</span> Signed translation · Ed25519';
  if (w.installed) return '<span class="pend">Installed · not checked against the mirrors</span>';
  return w.answered ? '<span class="pend">Nothing published for this era yet</span>' : '<span class="pend">Not checked yet</span>';
}

function paintRealmQuill() {
  var q = bx.quill;
  var idOf = function (c) { return c ? String(c.short || (c.sha ? String(c.sha).slice(0, 7) : '')) : ''; };
  var inst = idOf(q.installed);
  var lat = idOf(q.latest) || 'GitHub';
  var instDate = q.installed && q.installed.date ? String(q.installed.date).slice(0, 10) : '';
  var latDate = q.latest && q.latest.date ? String(q.latest.date).slice(0, 10) : 'GitHub';
  var word = '', cls = '', note = '', btns = [], up = false;
  var n1 = q.installed ? [inst || '-', instDate || 'installed'] : [inst || '-', 'not installed'];
  var n2 = [lat, latDate];
  var mode = 'cur', mid = 'up to date', fill = null;
  var openBtn = ['Open folder', 'ghost', bx.openQuillFolder];
  var running = q.phase === 'downloading' || q.phase === 'extracting';
  if (q.checking) {
    word = 'Checking'; up = true;
    mode = 'flow'; mid = 'checking';
    note = 'Checking GitHub for the newest commit…';
  } else if (running) {
    word = 'Updating'; up = true;
    if (q.phase === 'extracting' && q.prog && q.prog.total > 0) {
      var N = realmProgPct(q.prog);
      mode = 'dl'; mid = 'extracting · ' + N + '%'; fill = N;
    } else {
      mode = 'flow'; mid = 'downloading';
    }
    note = q.phase === 'extracting'
      ? 'Unpacking <b>' + bx.escText(bx.fmtN(q.prog ? q.prog.done : 0)) + '</b> / <b>' + bx.escText(bx.fmtN(q.prog ? q.prog.total : 0)) +
        '</b> files · your Settings.yml and profiles are kept'
      : 'Downloading the patcher from GitHub';
    btns = [openBtn];
  } else if (q.phase === 'error') {
    word = 'Error'; up = true;
    mode = 'upd'; mid = 'retry';
    note = bx.escText(q.message || 'Update failed. Check the log, then try again.');
    btns = [['Try again', 'amber', bx.quillInstall]];
    if (q.dir) btns.push(openBtn);
  } else if (!q.installed) {
    word = 'Not installed'; up = true;
    n1 = ['-', 'not installed']; n2 = q.latest ? [lat, 'available'] : ['-', q.answered ? 'not reached' : 'checking'];
    mode = 'upd'; mid = q.latest ? 'ready to install' : q.answered ? 'nothing to install' : 'checking';
    note = q.latest
      ? 'Installs and updates the VELKOR28 patcher straight from GitHub. Your Settings.yml and custom profiles are kept on update.'
      : q.answered ? 'No commit of the patcher is known: GitHub could not be reached, or it lists none. Check again in a moment.' : 'Checking GitHub for the patcher…';
    if (q.latest) btns.push(['Install', 'primary', bx.quillInstall]);
    btns.push([q.dir ? 'Change folder' : 'Choose folder', 'ghost', bx.quillPick]);
  } else if (q.update && q.latest) {
    word = 'Update ready'; cls = 'upd'; up = true;
    n1 = [n1[0], 'yours'];
    mode = 'upd'; mid = '1 new commit';
    note = 'A newer commit is available. Your <b>Settings.yml</b> and custom profiles are kept on update.';
    btns = [['Update', 'amber', bx.quillInstall], openBtn, ['Skip this version', 'link', bx.quillSkip]];
  } else if (!q.latest) {
    // Installed, but no commit was learned from GitHub: nothing says it is the newest.
    word = 'Installed'; cls = 'cur';
    n1 = [n1[0], 'yours']; n2 = ['-', q.answered ? 'not reached' : 'checking'];
    mode = 'upd'; mid = 'no newer commit known';
    note = 'No newer commit of the patcher is known: GitHub could not be reached, or it lists none. <b>Check again</b> in a moment.';
    btns = [openBtn, ['Check again', 'ghost', function () { bx.refreshQuill(true); }], ['Reinstall', 'link', bx.quillInstall]];
  } else {
    word = 'Up to date'; cls = 'cur';
    n1 = [n1[0], 'yours · latest'];
    note = 'You are on the latest commit. <b>Reinstall</b> re-downloads it in place if files went missing - your Settings.yml and custom profiles are kept.';
    btns = [openBtn, ['Check again', 'ghost', function () { bx.refreshQuill(true); }], ['Reinstall', 'link', bx.quillInstall]];
  }
  bx.R_TXT('r-kicker', 'Client patcher');
  bx.R_TXT('r-title', 'VELKOR28');
  bx.R_SET('r-chips', '<span class="r-chip on"><i></i>Patcher tool</span><span class="r-chip">from <b>GitHub</b></span>' +
    '<span class="r-chip">for the 07-16 Ragexe</span>' +
    '<button class="qtut-q" type="button" title="How to patch your client" aria-label="How to patch your client">?</button>');
  var lens = document.getElementById('r-lens');
  if (lens) {
    lens.className = 'r-lens' + (up ? ' up' : '');
    bx.R_SET('r-lens', '<div class="r-glint"></div><div class="r-band"></div><div class="r-core"><div class="r-glyph">' + WRENCH_SVG +
      '</div><div class="r-small">PATCHER</div></div>' + realmTag('Prontera · live'));
  }
  bx.R_SET('r-lineage', bx.realmLineageHTML('Installed', n1[0], n1[1], q.latest ? 'Latest' : 'GitHub', n2[0], n2[1], mid, mode, fill));
  realmState(word, cls);
  bx.R_TXT('r-counts', '');
  realmNote(note);
  bx.realmSideButtons(btns);
  bx.R_SET('r-foot', q.latest ? '<span class="tick">✓</span> Public source · GitHub answered'
    : '<span class="pend">Public source · GitHub not reached</span>');
}
