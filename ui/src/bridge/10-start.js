// The shell's script interface and the small functions the bridge's files share.
bx.inv = inv;
bx.listen = listen;
bx.fmtSize = fmtSize;
bx.fmtN = fmtN;
bx.fmtRate = fmtRate;
bx.rateShares = rateShares;
bx.shownRate = shownRate;
bx.relNameOf = relNameOf;
bx.buildDateOf = buildDateOf;
bx.sizing = sizing;

var SHELL = window.__QX_SHELL__;

// invoke answers a promise; a refusal rejects with the native text itself.
function inv(cmd, args) {
  try {
    return Promise.resolve(args === undefined ? SHELL.invoke(cmd) : SHELL.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e && e.message ? e.message : String(e));
  }
}
function listen(event, handler) { return SHELL.listen(event, handler); }
bx.appWindow = SHELL.currentWindow ? SHELL.currentWindow() : null;

// Neutralise the demonstration data before anything live is painted.
Object.keys(qx.state.RX).forEach(function (k) { qx.state.RX[k] = {}; });
['client', 'ragexe'].forEach(function (k) {
  (qx.state.CATALOG[k] || []).forEach(function (row) {
    delete row.mark;
    // The built-in date is the demonstration's; the native side names the build.
    row.date = '-';
  });
});
(function () {
  var demo = document.getElementById('demo');
  if (demo) demo.remove();
})();
qx.state.QX_RATE = 0;
document.querySelectorAll('.ver').forEach(function (el) { el.textContent = ''; });
document.getElementById('console').textContent = '';

// ---- formatting and shared derivations ----

var KB = 1024, MB = 1048576, GB = 1073741824;

function fmtSize(b) {
  b = Number(b) || 0;
  if (b >= GB) return (b / GB).toFixed(2) + ' GB';
  if (b >= MB) return (b / MB).toFixed(1) + ' MB';
  if (b >= KB) return (b / KB).toFixed(0) + ' KB';
  return b + ' B';
}

function fmtN(n) { return (Number(n) || 0).toLocaleString('en-US'); }

// A transfer rate in MB/s as text, without the unit. `wholeFrom`: the rate
// from which whole numbers are written (10 unless given); below it one
// decimal, and two below 0.1, so a rate that flows never reads 0. Only no
// rate at all reads 0.
function rateDecimals(r, wholeFrom) {
  return r >= (wholeFrom === undefined ? 10 : wholeFrom) ? 0 : r >= 0.1 ? 1 : 2;
}

function fmtRate(r, wholeFrom) {
  r = Number(r) || 0;
  if (r <= 0) return '0';
  var t = r.toFixed(rateDecimals(r, wholeFrom));
  return Number(t) > 0 ? t : '0.01';
}

// The shares of the delivering mirrors (`rows`, each {rate}), written at
// the precision of the total as shown and apportioned by largest remainder,
// so the shares shown add up to exactly the total shown. A mirror whose
// share is below the smallest step reads "<" that step, never 0.
function rateShares(rates, total) {
  var shown = fmtRate(total);
  var d = shown.indexOf('.') < 0 ? 0 : shown.length - shown.indexOf('.') - 1, k = Math.pow(10, d);
  var units = Math.round(Number(shown) * k);
  var sum = rates.reduce(function (a, r) { return a + (r > 0 ? r : 0); }, 0);
  var out = rates.map(function () { return 0; });
  if (!(Number(total) > 0) || !(sum > 0)) return rates.map(function () { return ''; });
  var rest = rates.map(function (r, i) {
    var q = r > 0 ? (r / sum) * units : 0;
    out[i] = Math.floor(q + 1e-9);
    return { i: i, frac: q - out[i], r: r };
  });
  var left = units - out.reduce(function (a, n) { return a + n; }, 0);
  rest.filter(function (x) { return x.r > 0; }).sort(function (a, b) { return b.frac - a.frac || b.r - a.r; }).forEach(function (x) {
    if (left > 0) { out[x.i]++; left--; }
  });
  return rates.map(function (r, i) {
    if (!(r > 0)) return '';
    return out[i] > 0 ? (out[i] / k).toFixed(d) : '<' + (1 / k).toFixed(d);
  });
}

// The total rate of the channel on show: the one rate of the frame.
function shownRate() { return bx.frameRate(qx.state.activeTab); }

// Native, catalog and gate texts pass through one of these before they are
// joined into markup: escText for element content, escAttr for a quoted
// attribute value.
bx.escText = qx.ui.escText;
bx.escAttr = qx.ui.escAttr;

function relNameOf(kind) { return kind === 'client' ? 'FULL CLIENT' : 'RAGEXE'; }

// Builds are named by the signed catalog's date, never by the manifest's
// version, whenever the catalog knows them; the version names a build only
// where it does not (no signed catalog, or no row for the channel).
function catalogRowOf(p, kind) {
  var rows = qx.state.CATALOG[kind] || [];
  for (var i = 0; i < rows.length; i++) {
    if (rows[i] && rows[i].channel === p && rows[i].signed) return rows[i];
  }
  return null;
}

function buildDateOf(p, kind, s) {
  var row = catalogRowOf(p, kind);
  if (row && row.date) return String(row.date);
  if (s && s.version) return String(s.version);
  return '-';
}

function given(v) { return v !== undefined && v !== null; }

// A 0 is a value (nothing left to fetch); only an absent size falls through.
function sizing(s, pr) {
  var total = s && given(s.bytes) ? s.bytes : pr && given(pr.total_bytes) ? pr.total_bytes : 0;
  var need = s && given(s.plan_bytes) ? s.plan_bytes : total;
  return { total: Number(total) || 0, need: Number(need) || 0 };
}

