// Every repaint of the install screen also repaints the skins and the step
// badges; one painter failing never stops the others.
(function () {
  var pageRender = qx.ui.render;
  qx.ui.render = function () {
    pageRender.apply(this, arguments);
    try { bx.paintMinimal(); } catch (e) { console.error('minimal:', e); }
    try { bx.paintRealm(); } catch (e) { console.error('realm:', e); }
    try { bx.applyStepBadges(); } catch (e) { /* badges are decoration */ }
    try { bx.paintRail(); } catch (e) { console.error('rail:', e); }
  };
})();
