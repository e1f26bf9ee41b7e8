// The patcher walkthrough: five pages, opened from any "?" of the page. No
// native call and nothing stored; it never opens by itself.

var QT_TITLES = [
  'Point QUILL at your executable',
  'Press Select Recommended',
  'If a QUILL from elsewhere asks',
  'The answer sheet',
  'Check the count, then apply',
];
var QT_OPENERS = '.qtut-q, [data-act="qtut"]';

(function () {
  var tut = document.getElementById('quill-tut');
  if (!tut) return;
  var card = tut.querySelector('.tut');
  var slides = tut.querySelectorAll('.slide');
  var dotsEl = document.getElementById('qt-dots');
  var prev = document.getElementById('qt-prev'), next = document.getElementById('qt-next');
  var body = tut.querySelector('.t-body');
  var at = 0;
  var dots = [];
  for (var i = 0; i < QT_TITLES.length; i++) {
    var d = document.createElement('button');
    d.type = 'button';
    d.className = 'dot' + (i === 0 ? ' on' : '');
    d.setAttribute('aria-label', 'Step ' + (i + 1));
    d.addEventListener('click', go.bind(null, i));
    dotsEl.appendChild(d);
    dots.push(d);
  }

  function go(n) {
    at = Math.max(0, Math.min(QT_TITLES.length - 1, n));
    slides.forEach(function (s, k) { s.classList.toggle('on', k === at); });
    dots.forEach(function (s, k) { s.classList.toggle('on', k === at); });
    document.getElementById('qt-title').textContent = QT_TITLES[at];
    document.getElementById('qt-cur').textContent = String(at + 1);
    prev.disabled = at === 0;
    next.textContent = at === QT_TITLES.length - 1 ? 'Done' : 'Next';
    if (body) body.scrollTop = 0;
  }
  function isOpen() { return document.body.classList.contains('show-qtut'); }
  function open() {
    document.body.classList.add('show-qtut');
    go(0);
    // The card takes the focus, not Next: a stray Enter never turns a page.
    if (card) card.focus();
  }
  function close() { document.body.classList.remove('show-qtut'); }

  prev.addEventListener('click', function () { go(at - 1); });
  next.addEventListener('click', function () { if (at === QT_TITLES.length - 1) close(); else go(at + 1); });
  document.getElementById('qt-close').addEventListener('click', close);
  tut.addEventListener('click', function (e) { if (e.target === tut) close(); });

  // Capture, so the title bar's chip under the "?" never opens its dropdown.
  document.addEventListener('click', function (e) {
    var t = e.target && e.target.closest ? e.target.closest(QT_OPENERS) : null;
    if (!t) return;
    e.preventDefault();
    e.stopPropagation();
    open();
  }, true);
  document.addEventListener('keydown', function (e) {
    if (!isOpen()) {
      var t = e.target && e.target.closest ? e.target.closest('[data-act="qtut"]') : null;
      if (t && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); e.stopPropagation(); open(); }
      return;
    }
    if (e.key === 'Escape') close();
    else if (e.key === 'ArrowRight') go(at + 1);
    else if (e.key === 'ArrowLeft') go(at - 1);
    else return;
    e.preventDefault();
  });
  go(0);
})();
