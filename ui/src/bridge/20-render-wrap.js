// Every repaint of the install screen also repaints the skins, the rail and
// the step badges. The client and Ragexe tabs paint their channel's view; the
// standalone demonstration's table is not read in the application.
(function () {
  var pageCfg = qx.ui.cfg;
  qx.ui.cfg = function () {
    var p = qx.state.activeTab, k = qx.ui.kindOf(p);
    return k === 'client' || k === 'ragexe' ? bx.cosmicCfg(p) : pageCfg();
  };
  var pageRender = qx.ui.render;
  qx.ui.render = function () {
    pageRender.apply(this, arguments);
    bx.paintMinimal();
    bx.paintRealm();
    bx.applyStepBadges();
    bx.paintRail();
  };
})();
