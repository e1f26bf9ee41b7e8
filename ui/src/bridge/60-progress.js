// The Cosmic stage's entry for the channel on show: the channel's one view
// (bx.productView) in the stage's fields. Every *Html field takes markup:
// native values go in through escText().

bx.mEta = mEta;
bx.verifyFrac = verifyFrac;
bx.verifyWhat = verifyWhat;
bx.cosmicCfg = cosmicCfg;

var RAGEXE_SOLO_TOPNOTE =
  '<b>On its own</b> · the Ragexe needs a folder that already holds a client, the exe is not a game by itself';

function ragexeSolo(p) { return qx.ui.kindOf(p) === 'ragexe' && !bx.activeGateId; }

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

// The stage's path row, under the screens that lead to an install.
function pathRow(s) {
  return '<div class="pathrow"><span class="path">' + (s.dir ? bx.escText(s.dir) : 'choose an install folder…') +
    '</span><button type="button" class="ghost" id="btn-browse">BROWSE…</button></div>';
}

function cosmicCfg(p) {
  var v = bx.productView(p);
  var l = v.l, s = v.s;
  var refusal = l.refusal ? '<b class="alarm">' + bx.escText(l.refusal) + '</b>' : '';
  var soloNote = ragexeSolo(p) ? RAGEXE_SOLO_TOPNOTE : '';
  var adopt = v.key === 'install' && v.kind === 'client' && s.dir ? 'existing files are <b>verified &amp; adopted</b>, not re-downloaded' : '';
  var topnote = v.display.leads ? refusal || soloNote || adopt : v.done ? refusal || soloNote : '';
  return {
    verb: v.verb, verbCls: v.verbCls, subHtml: v.sub, fill: v.fill, ring: v.indet ? 'indet' : v.ring, mode: v.mode,
    pct: v.pct, pctS: v.pctS, gb: v.ringFigure || v.figures, bright: !!v.bright,
    buttons: v.buttons.map(function (b) { return { id: b.id, text: b.cosmic, cls: b.style === 'ghost' ? 'ghost' : '', run: b.run }; }),
    extraHtml: v.display.leads ? pathRow(s) : '', topnoteHtml: topnote,
    railFileHtml: v.railFile, railVerHtml: v.railVer, railRate: v.rate ? bx.fmtRate(v.rate) + ' MB/s' : '-', rateN: v.rate,
  };
}
