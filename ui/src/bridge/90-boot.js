// Start-up: version, catalog, then every installable channel asks its status.
(async function boot() {
  try {
    var version = await bx.inv('app_version');
    document.querySelectorAll('.ver').forEach(function (el) { el.textContent = 'v' + String(version); });
  } catch (e) { /* the footer stays empty */ }

  var catalog = null, refused = false;
  try {
    catalog = await bx.inv('fetch_catalog');
  } catch (e) {
    refused = true;
  }
  if (refused) {
    bx.logLine('catalog unavailable, using built-in client/ragexe');
  } else {
    bx.applyCatalog(catalog);
    var c = catalog && typeof catalog === 'object' ? catalog : {};
    var n = Array.isArray(c.clients) ? c.clients.length : 0;
    var m = Array.isArray(c.ragexes) ? c.ragexes.length : 0;
    bx.logLine('catalog: ' + n + ' client build(s), ' + m + ' ragexe build(s)');
  }

  var channels = bx.availChannels();
  channels.forEach(function (ch) {
    bx.ensureLive(ch);
    qx.state.tabState[ch] = 'checking';
  });
  qx.ui.render();
  qx.ui.renderTabs();
  bx.logLine('quillarc starting, probing mirrors');

  bx.loadChangelog(qx.hooks.channel ? qx.hooks.channel() : 'stable');
  // The gates first: a status asked before the active gate is known would be
  // about no gate, dropped when the gate arrives, and asked again. The hall is
  // the start screen, unless a job is running (the page was loaded again
  // under it): then the job's screen stays on show, whichever busy answer
  // (the first or a later ask) tells it.
  var jobRunning = false, bootHall = false;
  bx.onBusyAnswer = function (ch) {
    if (jobRunning) return;
    jobRunning = true;
    if (bootHall) leaveBootHall(ch);
  };
  await bx.loadGates(function () {
    bootHall = !jobRunning;
    return bootHall;
  });
  channels.forEach(function (ch) { bx.refresh(ch); });
  bx.refreshQuill();
  bx.refreshLang();
})();

// A busy answer that lands after the hall opened: back to the job's screen,
// while the hall the start-up opened is still up and a gate is open.
function leaveBootHall(ch) {
  var bcl = document.body.classList;
  if (!bcl.contains('view-gates') || bcl.contains('no-gate')) return;
  bx.hideGates();
  if (qx.state.activeTab === ch) qx.ui.render();
  else qx.ui.selectBuild(qx.ui.kindOf(ch), ch);
}
