// First paint. The bridge (application only) runs after this and rewires the
// page for live data.
if (MOCK) {
  writeDemoConsole();
} else {
  // Nothing canned may show before the native side answers.
  $('rail-sig').style.visibility = 'hidden';
  $('cn-sum').hidden = true;
  document.querySelectorAll('.constellation .node').forEach(function (n) {
    n.classList.remove('offline', 'excluded');
    n.querySelector('.rate').textContent = '';
    n.querySelector('.tip').textContent = '';
  });
  document.querySelectorAll('.ver, .bn-ver').forEach(function (el) { el.textContent = ''; });
}
water.level = cfg().fill || 0;
render();
renderTabs();
startCanvases();
