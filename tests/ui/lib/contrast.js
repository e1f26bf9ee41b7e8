// Text contrast as the page draws it, run inside the page: every element in
// `roots` that shows text of its own, its colour over the backgrounds behind
// it (composited up the tree), against the WCAG ratio. Elements over a
// picture or a gradient are left out: their background is no one colour.
// Answers [{text, ratio, need, fg, bg, sel}] of the elements below `need`.
window.__qxContrast = function (roots) {
  function parse(c) {
    var m = /^rgba?\(([^)]+)\)$/.exec(c);
    if (m) {
      var p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    m = /^color\(srgb ([^)]+)\)$/.exec(c);
    if (m) {
      var q = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
      return [q[0] * 255, q[1] * 255, q[2] * 255, q.length > 3 ? q[3] : 1];
    }
    return null;
  }
  function over(top, under) {
    var a = top[3];
    return [top[0] * a + under[0] * (1 - a), top[1] * a + under[1] * (1 - a), top[2] * a + under[2] * (1 - a), 1];
  }
  function lum(c) {
    var v = c.slice(0, 3).map(function (x) {
      x /= 255;
      return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
  }
  function background(el) {
    var layers = [];
    for (var e = el; e; e = e.parentElement) {
      var cs = getComputedStyle(e);
      if (cs.backgroundImage && cs.backgroundImage !== 'none') return null;
      var c = parse(cs.backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] >= 1) break;
      }
    }
    var bg = [255, 255, 255, 1];
    if (!layers.length || layers[layers.length - 1][3] < 1) return null;
    for (var i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return bg;
  }
  function opacity(el) {
    var o = 1;
    for (var e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  }
  var out = [];
  roots.forEach(function (sel) {
    document.querySelectorAll(sel).forEach(function (root) {
      var all = [root].concat(Array.prototype.slice.call(root.querySelectorAll('*')));
      all.forEach(function (el) {
        var own = Array.prototype.some.call(el.childNodes, function (n) { return n.nodeType === 3 && n.textContent.trim(); });
        if (!own || !el.getClientRects().length) return;
        var cs = getComputedStyle(el);
        if (cs.visibility !== 'visible') return;
        var r = el.getBoundingClientRect();
        if (r.width < 1 || r.height < 1 || r.bottom < 0 || r.top > innerHeight) return;
        var bg = background(el);
        var fg = parse(cs.color);
        if (!bg || !fg) return;
        fg = [fg[0], fg[1], fg[2], fg[3] * opacity(el)];
        var shown = over(fg, bg);
        var l1 = lum(shown), l2 = lum(bg);
        var ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
        var size = parseFloat(cs.fontSize), bold = Number(cs.fontWeight) >= 700;
        var need = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
        if (ratio < need) {
          out.push({ text: el.textContent.trim().slice(0, 40), ratio: Math.round(ratio * 100) / 100, need: need,
            fg: cs.color, bg: 'rgb(' + bg.slice(0, 3).map(Math.round).join(',') + ')', sel: el.tagName.toLowerCase() + '.' + el.className });
        }
      });
    });
  });
  return out;
};
