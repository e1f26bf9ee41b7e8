// The stage's texts and figures for the channel on show, from its live
// record. Every *Html field takes markup: native values go in through escText().

bx.mEta = mEta;
bx.verifyFrac = verifyFrac;
bx.verifyWhat = verifyWhat;
bx.apply = apply;

var RAGEXE_SOLO_TOPNOTE =
  '<b>On its own</b> · the Ragexe needs a folder that already holds a client, the exe is not a game by itself';

function ragexeSolo(p) { return qx.ui.kindOf(p) === 'ragexe' && !bx.activeGateId; }

function rail(k, v) { return '<span class="k">' + bx.escText(k) + '</span> <span class="v">' + bx.escText(v) + '</span>'; }

function pctOf(f) {
  f = Math.max(0, Math.min(1, Number(f) || 0));
  return { pct: String(Math.floor(100 * f)), pctS: '.' + (Math.floor(1000 * f) % 10) + '%' };
}

// Rates arrive in decimal MB/s, so the bytes left divide by 1,000,000 per MB.
function mEta(pr) {
  if (!pr || !(Number(pr.rate_mbps) >= 0.1) || !pr.total_bytes) return '';
  var left = Number(pr.total_bytes) - (Number(pr.done_bytes) || 0);
  if (left <= 0) return '';
  var s = left / (Number(pr.rate_mbps) * 1000000);
  if (s < 1) return '';
  if (s > 90) return ' · about ' + Math.round(s / 60) + 'm left';
  return ' · about ' + Math.round(s) + 's left';
}

function verifyFrac(pr) {
  if (!pr || !pr.verify_total) return 0;
  return Math.min(1, (Number(pr.verify_done) || 0) / Number(pr.verify_total));
}

function verifyWhat(pr) {
  var w = pr && pr.verify_what != null ? String(pr.verify_what).trim() : '';
  return w || 'the download';
}

function unpackName(current) {
  var u = String(current || '').replace(/^(extracting|applying)\s+/i, '');
  return u.trim() ? u : 'the client';
}

function apply(p) {
  var l = bx.ensureLive(p);
  var s = l.status || {};
  var pr = l.prog;
  var kind = qx.ui.kindOf(p);
  var isUpdate = s.state === 'update';
  var isRepair = bx.needsRepair(s);
  var relName = bx.relNameOf(kind);
  var buildDate = bx.buildDateOf(p, kind, s);
  var sz = bx.sizing(s, pr);
  var files = Number(s.files) || 0;
  var soloNote = ragexeSolo(p) ? RAGEXE_SOLO_TOPNOTE : '';
  var msg = l.message ? bx.escText(l.message) : '';
  var refusal = l.refusal ? '<b class="alarm">' + bx.escText(l.refusal) + '</b>' : '';

  var I = qx.state.STATES.install;
  I.verb = isRepair ? 'FILES NEED REPAIR' : isUpdate ? 'UPDATE AVAILABLE' : kind === 'client' ? 'READY TO INSTALL' : 'READY TO DOWNLOAD';
  if (isRepair) I.subHtml = bx.escText(bx.fmtSize(sz.need)) + ' to repair · VERIFY puts back the files that differ from the signed release';
  else if (isUpdate) I.subHtml = bx.escText(bx.fmtSize(sz.need)) + (kind === 'client' ? ' to update · only changed files download' : ' to update');
  else if (kind === 'client') I.subHtml = bx.escText(bx.fmtSize(sz.total) + ' · ' + bx.fmtN(files) + ' ' + (files === 1 ? 'file' : 'files')) + ' · updates download only what changed';
  else I.subHtml = bx.escText(bx.fmtSize(sz.total)) + ' · the ' + bx.escText(buildDate) + ' Ragexe';
  I.extra = '';
  I.extraHtml = '<div class="pathrow"><span class="path">' + (s.dir ? bx.escText(s.dir) : 'choose an install folder…') +
    '</span><button type="button" class="ghost" id="btn-browse">BROWSE…</button></div>';
  I.topnoteHtml = refusal || soloNote || (kind === 'client' && !isUpdate && !isRepair && s.dir ? 'existing files are <b>verified &amp; adopted</b>, not re-downloaded' : '');
  if (isRepair) I.buttons = [['VERIFY', '', function () { bx.startVerify(p); }]];
  else I.buttons = [[isUpdate ? 'UPDATE' : kind === 'client' ? 'INSTALL' : 'DOWNLOAD', '', function () { bx.doInstall(p); }]];
  if (s.dir && !isRepair) I.buttons.push(['VERIFY', 'ghost', function () { bx.startVerify(p); }]);
  I.railFileHtml = rail('status', isRepair ? 'files need repair' : isUpdate ? 'update available' : 'not installed');
  I.railVerHtml = rail('build', buildDate);

  qx.state.STATES.uptodate.topnoteHtml = refusal || soloNote;

  var C = qx.state.STATES.checking;
  C.subHtml = msg || 'comparing local files against manifest ' + bx.escText(s.version || '');
  C.railFileHtml = rail('status', 'checking manifest ' + (s.version || ''));
  C.railVerHtml = '';

  var D = qx.state.STATES.downloading, P = qx.state.STATES.paused;
  if (pr) {
    var f;
    if (pr.verifying) {
      var w = bx.verifyWhat(pr);
      f = bx.verifyFrac(pr);
      Object.assign(D, pctOf(f), {
        verb: 'VERIFYING', mode: 'scan', fill: 1, ring: f,
        gb: bx.fmtSize(pr.verify_done) + ' / ' + bx.fmtSize(pr.verify_total),
        subHtml: 'checking ' + bx.escText(w) + ' against its signature · no download, this is local',
        railFileHtml: rail('verify', w), railRate: '-', rateN: 0,
      });
    } else if (pr.extracting && Number(pr.extract_total) > 0) {
      f = (Number(pr.extract_done) || 0) / Number(pr.extract_total);
      Object.assign(D, pctOf(f), {
        verb: 'EXTRACTING', mode: 'scan', fill: 1, ring: f,
        gb: bx.fmtN(pr.extract_done) + ' / ' + bx.fmtN(pr.extract_total) + ' files',
        subHtml: 'unpacking ' + bx.escText(unpackName(pr.current)) + ' · no download, this is local',
        railFileHtml: rail('extract', pr.current || '…'), railRate: '-', rateN: 0,
      });
    } else if (pr.extracting) {
      var m = String(pr.current || 'merging data.grf').split('·')[0].trim() || 'merging data.grf';
      Object.assign(D, {
        verb: 'MERGING', mode: 'scan', fill: 1, ring: 'indet', pct: '', pctS: '', gb: '',
        subHtml: bx.escText(m) + ' · patching header · verifying archive',
        railFileHtml: rail('grf', pr.current || 'verifying…'), railRate: '-', rateN: 0,
      });
    } else {
      f = Number(pr.total_bytes) > 0 ? (Number(pr.done_bytes) || 0) / Number(pr.total_bytes) : 0;
      var rate = Number(pr.rate_mbps) || 0;
      var sub;
      if (pr.paused) sub = 'paused';
      else if (Number(pr.total_units) > 0) sub = bx.escText(bx.fmtN(pr.done_units) + ' / ' + bx.fmtN(pr.total_units) + ' pieces · ' + relName);
      else sub = bx.escText('data.grf update · ' + relName);
      Object.assign(D, pctOf(f), {
        verb: 'DOWNLOADING', mode: '', fill: f, ring: f,
        gb: bx.fmtSize(pr.done_bytes) + ' / ' + bx.fmtSize(pr.total_bytes),
        subHtml: sub, railFileHtml: rail('file', pr.current || '…'),
        railRate: bx.fmtRate(rate, Infinity) + ' MB/s', rateN: rate,
      });
      // Nothing flows while paused: the rail says so rather than a rate.
      Object.assign(P, { fill: D.fill, ring: D.ring, pct: D.pct, pctS: D.pctS, gb: D.gb, railFileHtml: D.railFileHtml, railRate: '-', rateN: 0 });
      P.subHtml = bx.escText(D.gb) + ' · segments are saved, resume anytime';
    }
  }
  var openBtn = ['OPEN FOLDER', 'ghost', function () { bx.doOpen(p); }];
  D.buttons = pr && (pr.extracting || pr.verifying) ? [openBtn] : [['PAUSE', '', function () { bx.doPause(p); }], openBtn];
  P.buttons = [['RESUME', '', function () { bx.doResume(p); }], ['CANCEL', 'ghost', function () { bx.doCancel(p); }]];

  var V = qx.state.STATES.verifying;
  V.ring = 'indet';
  V.subHtml = msg || 'sha256 per file, per segment on large files';
  V.railFileHtml = rail('status', 'verifying every file');
  V.railVerHtml = '';

  var U = qx.state.STATES.uptodate;
  U.subHtml = (l.repaired ? 'repaired · ' : '') + (msg || (s.title ? bx.escText(s.title) : bx.escText(relName)));
  U.gb = bx.fmtN(files) + ' files verified';
  U.extra = '';
  U.extraHtml = '';
  U.buttons = [['VERIFY', '', function () { bx.startVerify(p); }], openBtn];
  U.railFileHtml = rail('status', 'verified');
  U.railVerHtml = rail('build', buildDate) + ' <span class="ok">sha256 ✓</span>';
  // The finish shows the same status as the up-to-date state it leads to.
  var K = qx.state.STATES.complete;
  K.railFileHtml = U.railFileHtml;
  K.railVerHtml = U.railVerHtml;

  var E = qx.state.STATES.error;
  var unpublished = bx.isUnpublished(s, l);
  E.verb = unpublished ? 'NOT PUBLISHED' : 'DOWNLOAD FAILED';
  E.subHtml = msg || 'something went wrong, see the log';
  E.buttons = unpublished ? [['CHECK AGAIN', '', function () { bx.refresh(p); }], ['VIEW LOG', 'ghost', '__console']]
    : [['RETRY', '', function () { bx.startSync(p); }], ['VIEW LOG', 'ghost', '__console']];
}
