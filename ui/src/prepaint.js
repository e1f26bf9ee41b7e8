// Decide the skin before the first frame, so a Realm start never flashes the
// Cosmic look. Only the stored value is read; the native settings arrive later.
(function () {
  var cls = 'realm';
  try {
    var v = window.localStorage.getItem('qx.skin');
    if (v == null) v = 'realm';
    if (v === 'minimal-light') cls = 'minimal minimal-light';
    else if (v.indexOf('minimal') === 0) cls = 'minimal';
    else if (v === 'cosmic') cls = '';
    else cls = 'realm';
  } catch (e) {
    cls = 'realm';
  }
  // In the application the demonstration's control strip never shows, not
  // even for the frames before the scripts run.
  if (window.__QX_SHELL__) cls += (cls ? ' ' : '') + 'hide-demo';
  document.body.className = cls;
})();
