// First paint. The bridge (application only) runs after this and rewires the
// page for live data.
var MOCK = qx.state.MOCK, $ = qx.ui.$;

// The markup holds no canned text: a paint before this script runs (the
// window may paint while the page still loads) shows none of them.
if (MOCK) {
  qx.ui.writeDemoConsole();
  document.querySelectorAll('.ver').forEach(function (el) { el.textContent = 'v1.0.11'; });
  document.querySelectorAll('.bn-ver').forEach(function (el) { el.textContent = 'v1.0.13'; });
} else {
  // Nothing canned may show before the native side answers: no signature
  // tick, no built-in build date on the chips.
  $('rail-sig').style.visibility = 'hidden';
  ['client', 'ragexe'].forEach(function (kind) {
    (qx.state.CATALOG[kind] || []).forEach(function (row) { row.date = '-'; delete row.mark; });
  });
  $('cn-sum').hidden = true;
  // No mirror is drawn before the native side lists one.
  document.querySelectorAll('.constellation .node').forEach(function (n) {
    n.hidden = true;
    n.classList.remove('offline', 'excluded');
    n.querySelector('.city').textContent = '';
    n.querySelector('.rate').textContent = '';
    n.querySelector('.tip').textContent = '';
  });
  document.querySelectorAll('.streams-svg .sp:not(.trunk)').forEach(function (p) { p.style.display = 'none'; });
  document.querySelectorAll('.ver, .bn-ver').forEach(function (el) { el.textContent = ''; });
}
qx.state.water.level = qx.ui.cfg().fill || 0;
qx.ui.render();
qx.ui.renderTabs();
qx.ui.startCanvases();
