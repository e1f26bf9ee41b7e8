// The Minimal skin's status column: headline, icon, sentence, the five-part
// mirror track with its legend of cities, and plain buttons. Painted from the
// same live record as the Cosmic stage after every render.

bx.paintMinimal = paintMinimal;

var M_COLOR = { ok: 'var(--ok)', up: 'var(--portal)', dl: 'var(--portal)', work: 'var(--portal)', err: 'var(--alarm)' };
var M_RING = '<circle cx="11" cy="11" r="10" stroke-width="1.6"/>';
var M_IC = {
  ok: M_RING + '<path d="M6.5 11.3 9.5 14.3 15.5 7.8" stroke-width="1.8" stroke-linejoin="round"/>',
  up: M_RING + '<path d="M11 15.5V7M7.5 10.5 11 7l3.5 3.5" stroke-width="1.7"/>',
  dl: '<path d="M11 4v10M6.5 10 11 14.5 15.5 10M4 17.5h14" stroke-width="1.7"/>',
  err: M_RING + '<path d="M11 6.5v6" stroke-width="1.8"/><circle cx="11" cy="15.2" r="0.6" stroke-width="1.8"/>',
  work: '<circle cx="11" cy="11" r="8.5" stroke-width="2" opacity="0.22"/><path class="m-spin" d="M11 2.5A8.5 8.5 0 0 1 19.5 11" stroke-width="2"/>',
};

function mIcon(name) {
  return '<svg width="22" height="22" viewBox="0 0 22 22" fill="none" stroke="currentColor" stroke-linecap="round">' + M_IC[name] + '</svg>';
}

// Minimal's column for the channel's view: its headline, icon and sentence,
// how far the job has come and whether mirror rates show.
function minimalView(p) {
  var v = bx.productView(p);
  var mode = v.display.m || 'idle';
  return {
    key: v.key, head: v.head, icon: v.icon, sub: v.note, meta: v.done ? (v.s.files ? bx.fmtN(v.s.files) + ' files' : '') : v.display.m ? '' : v.counts,
    figures: mode === 'scan' || mode === 'busy' || mode === 'paused' ? v.figures : '', pct: v.frac == null ? '' : v.pct + v.pctS,
    mode: mode, frac: v.frac || 0, done: v.done, allOff: v.allOff, rates: v.rate > 0, buttons: v.buttons,
  };
}

// The class of track segment i and the width of its bar, in per cent.
function minimalSegment(v, row) {
  var st = row ? bx.mirrorState(row) : 'up';
  var off = v.allOff || st === 'down' || st === 'excluded' || st === 'stalled';
  var cls = 'mseg' + (off ? ' off' : '') + (!off && v.mode === 'busy' && v.frac > 0 ? ' busy' : '') + (!off && v.done ? ' done' : '');
  var width = off ? 0 : v.done ? 100 : v.mode === 'idle' ? 0 : Math.round(v.frac * 100);
  return { cls: cls, width: width, off: off };
}

function minimalRate(v, row, share) {
  if (!row) return '';
  if (bx.mirrorState(row) === 'down') return 'off';
  return share ? share + ' MB/s' : bx.mirrorWord(row);
}

function paintMinimal() {
  var root = document.getElementById('minimal');
  if (!root || !document.body.classList.contains('minimal')) return;
  if (!root.querySelector('#m-head')) {
    root.innerHTML =
      '<div class="mcol"><div class="mstatus"><span id="m-ic" class="m-ic"></span><h2 id="m-head" class="m-head"></h2></div>' +
      '<p id="m-sub" class="m-sub"></p><p id="m-fig" class="m-meta"></p><div class="mnet"><div id="m-track" class="m-track"></div><div id="m-legend" class="m-legend"></div></div>' +
      '<div class="mact"><span id="m-meta" class="m-meta"></span><div id="m-actions" class="m-actions"></div></div></div>';
  }
  var v = minimalView(qx.state.activeTab);
  var rows = bx.shownMirrors();
  bx.R_TXT('m-head', v.head);
  bx.R_SET('m-sub', v.sub);
  bx.R_TXT('m-fig', v.figures ? v.pct + ' · ' + v.figures : '');
  var ic = document.getElementById('m-ic');
  if (ic.__qxIcon !== v.icon) {
    ic.__qxIcon = v.icon;
    ic.innerHTML = v.icon ? mIcon(v.icon) : '';
    ic.style.color = v.icon ? M_COLOR[v.icon] : '';
    ic.style.display = v.icon ? 'flex' : 'none';
  }
  var segs = '', items = '';
  var shares = bx.mirrorShares();
  rows.forEach(function (row, i) {
    var seg = minimalSegment(v, row);
    var rate = minimalRate(v, row, shares[i]);
    segs += '<div class="' + seg.cls + '"><i style="width:' + seg.width + '%"></i></div>';
    items += '<div class="mm' + (seg.off ? ' off' : rate ? ' on' : '') + '"><span class="mm-city" title="' + bx.escAttr(row.host) + '"><i></i><b>' +
      bx.escText(bx.mirrorName(row)) + '</b></span><span class="mm-rate">' + bx.escText(rate) + '</span></div>';
  });
  bx.R_SET('m-track', segs);
  bx.R_SET('m-legend', items);
  bx.R_TXT('m-meta', v.meta);
  qx.ui.paintButtons(document.getElementById('m-actions'), v.buttons.map(function (b) {
    return { id: b.id, text: b.text, cls: 'mbtn' + (b.style ? ' ' + b.style : ''), run: b.run };
  }));
}
