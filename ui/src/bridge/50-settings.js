// Settings from the native side: the clock, the update channel and the skin.

var currentChannel = 'stable';

function paintChannel(ch) {
  currentChannel = ch === 'beta' ? 'beta' : 'stable';
  try { if (typeof clPaintChips === 'function') clPaintChips(); } catch (e) { /* view repaints later */ }
}

function applySkin(skin) {
  skin = skin == null ? '' : String(skin);
  try { window.localStorage.setItem('qx.skin', skin); } catch (e) { /* next start paints the default */ }
  var minimal = skin.indexOf('minimal') === 0;
  var realm = skin === 'realm';
  var bcl = document.body.classList;
  bcl.toggle('minimal', minimal);
  bcl.toggle('minimal-light', skin === 'minimal-light');
  bcl.toggle('realm', realm);
  try { if (typeof setRealmWorld === 'function') setRealmWorld(realm); } catch (e) { /* world layer optional */ }
  try { paintMinimal(); } catch (e) { /* ignored */ }
  try { paintRealm(); } catch (e) { /* ignored */ }
  try { drawWater(); } catch (e) { /* the water reads the new accent */ }
}

window.qxChannel = function () { return currentChannel; };

inv('get_settings').then(function (s) {
  s = s && typeof s === 'object' ? s : {};
  timeFmt = s.time_format || '12h';
  paintChannel(s.update_channel || 'stable');
  applySkin(s.skin || 'realm');
}, function () {
  applySkin('realm');
  paintChannel('stable');
});
