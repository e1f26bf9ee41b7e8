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
  // about no gate, dropped when the gate arrives, and asked again.
  await bx.loadGates(true);
  channels.forEach(function (ch) { bx.refresh(ch); });
  bx.refreshQuill();
  bx.refreshLang();
})();
