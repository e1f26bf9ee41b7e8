// The Cosmic starfield: 90 stars laid out by the seeded generator. Under
// reduced motion no star twinkles, but every draw still happens so the layout
// never depends on the setting.
var $ = qx.ui.$, REDUCED = qx.state.REDUCED;

(function makeStars() {
  var host = $('stars');
  if (!host) return;
  for (var i = 0; i < 90; i++) {
    var z = qx.ui.rnd();
    var left = qx.ui.rnd() * 100, top = qx.ui.rnd() * 100, op = 0.10 + qx.ui.rnd() * 0.5;
    var twinkles = qx.ui.rnd() > 0.72;
    var dur = 0, delay = 0;
    if (twinkles) { dur = 2.5 + qx.ui.rnd() * 4; delay = qx.ui.rnd() * 4; }
    var size = z > 0.9 ? 2.2 : z > 0.6 ? 1.5 : 1;
    var st = document.createElement('i');
    st.className = 'star';
    st.style.cssText = 'width:' + size + 'px;height:' + size + 'px;left:' + left.toFixed(2) + '%;top:' + top.toFixed(2) +
      '%;opacity:' + op.toFixed(2);
    if (twinkles && !REDUCED) {
      st.style.animation = 'twinkle ' + dur.toFixed(1) + 's ease-in-out ' + delay.toFixed(1) + 's infinite';
    }
    host.appendChild(st);
  }
})();
