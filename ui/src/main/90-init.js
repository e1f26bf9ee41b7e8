// First paint. The bridge (application only) runs after this and rewires the
// page for live data.
if (MOCK) {
  writeDemoConsole();
  $('cn-count').textContent = '5';
} else {
  // Nothing canned may show before the native side answers.
  $('rail-sig').style.visibility = 'hidden';
  $('cn-sum').hidden = true;
  document.querySelectorAll('.ver, .bn-ver').forEach(function (el) { el.textContent = ''; });
}
water.level = cfg().fill || 0;
render();
renderTabs();
