// The frameless window: the bare title bar moves the window, its two buttons
// minimise and close it. Presses on the bar's children never start a move.
(function wireWindow() {
  var bar = document.querySelector('.titlebar');
  if (!bar || !bx.appWindow) return;
  bar.setAttribute('data-qx-drag-region', '');
  bar.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.target !== bar) return;
    bx.appWindow.startDragging();
  });
  var min = bar.querySelector('.wb-min'), close = bar.querySelector('.wb-close');
  if (min) min.addEventListener('click', function () { bx.appWindow.minimize(); });
  if (close) close.addEventListener('click', function () { bx.appWindow.close(); });
})();
