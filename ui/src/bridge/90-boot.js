// Start-up: version, catalog, then every installable channel asks its status.
(async function boot() {
  try {
    var version = await inv('app_version');
    document.querySelectorAll('.ver').forEach(function (el) { el.textContent = 'v' + String(version); });
  } catch (e) { /* the footer stays empty */ }

  var catalog = null, refused = false;
  try {
    catalog = await inv('fetch_catalog');
  } catch (e) {
    refused = true;
  }
  if (refused) {
    logLine('catalog unavailable, using built-in client/ragexe');
  } else {
    applyCatalog(catalog);
    var c = catalog && typeof catalog === 'object' ? catalog : {};
    var n = Array.isArray(c.clients) ? c.clients.length : 0;
    var m = Array.isArray(c.ragexes) ? c.ragexes.length : 0;
    logLine('catalog: ' + n + ' client build(s), ' + m + ' ragexe build(s)');
  }

  var channels = availChannels();
  channels.forEach(function (ch) {
    ensureLive(ch);
    qx.state.tabState[ch] = 'checking';
  });
  qx.ui.render();
  qx.ui.renderTabs();
  logLine('quillarc starting, probing mirrors');

  channels.forEach(function (ch) { refresh(ch); });
  refreshQuill();
  refreshLang();
  loadChangelog(qx.hooks.channel ? qx.hooks.channel() : 'stable');
  loadGates(true);
})();
