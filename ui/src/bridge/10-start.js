// The shell's script interface and the small functions the bridge's files share.
bx.inv = inv;
bx.listen = listen;
bx.fmtSize = fmtSize;
bx.fmtN = fmtN;
bx.relNameOf = relNameOf;
bx.buildDateOf = buildDateOf;
bx.sizing = sizing;
bx.isOffline = isOffline;
bx.needsRepair = needsRepair;
bx.isUnpublished = isUnpublished;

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
  (qx.state.CATALOG[k] || []).forEach(function (row) { delete row.mark; });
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

// Native, catalog and gate texts pass through one of these before they are
// joined into markup: escText for element content, escAttr for a quoted
// attribute value.
bx.escText = qx.ui.escText;
bx.escAttr = qx.ui.escAttr;

function relNameOf(kind) { return kind === 'client' ? 'FULL CLIENT' : 'RAGEXE'; }

// Builds are named by their catalog date, never by the manifest's version,
// whenever the catalog knows them.
function buildDateOf(p, kind, s) {
  if (s && s.version) return s.version;
  var rows = qx.state.CATALOG[kind] || [];
  for (var i = 0; i < rows.length; i++) {
    if (rows[i] && rows[i].channel === p) return rows[i].date;
  }
  return '-';
}

function given(v) { return v !== undefined && v !== null; }

// A 0 is a value (nothing left to fetch); only an absent size falls through.
function sizing(s, pr) {
  var total = s && given(s.bytes) ? s.bytes : pr && given(pr.total_bytes) ? pr.total_bytes : 0;
  var need = s && given(s.plan_bytes) ? s.plan_bytes : total;
  return { total: Number(total) || 0, need: Number(need) || 0 };
}

// Only an unreachable network greys the mirror cells; a disk or verification
// error is not offline.
// The release in the folder is the latest, but some of its files differ:
// a verify repairs them; nothing newer is waiting.
function needsRepair(s) { return !!(s && s.state === 'repair'); }

// The mirrors answer but publish no release of this product.
function isUnpublished(s, l) {
  return !!((s && s.state === 'unpublished') || (l && l.phase === 'unpublished'));
}

function isOffline(s, l) {
  return !!((s && s.state === 'offline') || (l && l.phase === 'offline'));
}
