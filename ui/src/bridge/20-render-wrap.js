// Every repaint of the install screen also repaints the skins and the step
// badges; one painter failing never stops the others.
(function () {
  var pageRender = qx.ui.render;
  qx.ui.render = function () {
    pageRender.apply(this, arguments);
    try { paintMinimal(); } catch (e) { console.error('minimal:', e); }
    try { paintRealm(); } catch (e) { console.error('realm:', e); }
    try { applyStepBadges(); } catch (e) { /* badges are decoration */ }
  };
})();
