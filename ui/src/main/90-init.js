// First paint. The bridge (application only) runs after this and rewires the
// page for live data.
if (MOCK) writeDemoConsole();
else $('rail-sig').style.visibility = 'hidden';
water.level = cfg().fill || 0;
render();
renderTabs();
