// The narrow-window ladder: shed chrome level by level until the title bar's
// row fits, so the close button never falls off the right edge. Every call
// starts from level 0, so a wider window gives the chrome back.
qx.hooks.fitTitlebar = fitTitlebar;

var TB_LEVELS = 5;

function fitTitlebar() {
  var bar = document.querySelector('.titlebar');
  if (!bar) return;
  var bcl = document.body.classList;
  for (var i = 1; i <= TB_LEVELS; i++) bcl.remove('tb-c' + i);
  for (var level = 1; level <= TB_LEVELS; level++) {
    if (bar.scrollWidth <= bar.clientWidth + 1) break;
    bcl.add('tb-c' + level);
  }
  // The bar's content shows from its first fit on, never overflowing before.
  bar.removeAttribute('data-unfit');
}

(function wireFit() {
  window.addEventListener('resize', fitTitlebar);
  try {
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitTitlebar, function () { /* fallback fonts stay measured */ });
    // A face that arrives later (a slow font service) changes the widths again.
    if (document.fonts && document.fonts.addEventListener) document.fonts.addEventListener('loadingdone', fitTitlebar);
  } catch (e) { /* no font loading interface */ }
  setTimeout(fitTitlebar, 900);
  fitTitlebar();
})();
