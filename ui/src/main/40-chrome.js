// Title-bar popovers, page-wide keys, the demo strip and the demo console.

var $ = qx.ui.$;
qx.ui.closeDonate = closeDonate;
qx.ui.closeGh = closeGh;
qx.ui.writeDemoConsole = writeDemoConsole;

function closeDonate() {
  var pop = $('donate-pop'), chip = $('donate-chip');
  if (pop) pop.classList.remove('open');
  if (chip) chip.classList.remove('open');
}

function closeGh() {
  var pop = $('gh-pop'), icon = $('gh-icon');
  if (pop) pop.classList.remove('open');
  if (icon) icon.classList.remove('open');
}

(function wireChrome() {
  var donateChip = $('donate-chip'), donatePop = $('donate-pop');
  var ghIcon = $('gh-icon'), ghPop = $('gh-pop');

  donateChip.addEventListener('click', function (e) {
    e.stopPropagation();
    qx.ui.closeGh();
    donatePop.classList.toggle('open');
    donateChip.classList.toggle('open', donatePop.classList.contains('open'));
  });

  ghIcon.addEventListener('click', function (e) {
    e.stopPropagation();
    e.preventDefault();
    var wasClosed = !ghPop.classList.contains('open');
    qx.ui.closeDonate();
    qx.ui.closeGh();
    if (!wasClosed) return;
    ghPop.style.left = 'auto';
    ghPop.style.right = Math.max(8, Math.round(window.innerWidth - ghIcon.getBoundingClientRect().right)) + 'px';
    ghPop.classList.add('open');
    ghIcon.classList.add('open');
  });

  [donatePop, ghPop].forEach(function (pop) {
    pop.addEventListener('click', function (e) { e.stopPropagation(); });
  });

  document.addEventListener('click', function () { qx.ui.closeDonate(); qx.ui.closeGh(); });

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') qx.ui.closeDonate();
    if (e.key === '`' || e.code === 'Backquote') document.body.classList.toggle('hide-demo');
  });

  var restart = $('banner-restart');
  if (restart) restart.addEventListener('click', function () { document.body.classList.remove('show-banner'); });

  var chev = $('chev');
  chev.addEventListener('click', function () { document.body.classList.toggle('show-console'); });
  chev.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); document.body.classList.toggle('show-console'); }
  });

  var demo = $('demo');
  if (demo) {
    demo.addEventListener('click', function (e) {
      var b = e.target.closest ? e.target.closest('button') : null;
      if (!b) return;
      if (b.id === 'd-banner') { document.body.classList.toggle('show-banner'); return; }
      var bcl = document.body.classList;
      if (bcl.contains('view-changelog') || bcl.contains('view-faq')) return;
      var s = b.getAttribute('data-s');
      if (s) qx.ui.setState(s);
    });
  }
})();

// The standalone console: the same 22 lines at every load, from a seeded
// generator, so the demonstration looks alive without any randomness.
var DEMO_FILES = [
  'data/texture/유저인터페이스/collection/w_4001.bmp',
  'data/sprite/인간족/몸통/여/novice_f.spr',
  'data/luafiles514/lua files/skillinfoz/skillinfolist.lub',
  'System/OngoingQuestInfoList_True.lub',
  'data/model/prontera/pron_06.rsm2',
  'data/wav/effect/ef_teleportation.wav',
  'BGM/01.mp3',
  'data/palette/몸/novice_f_0.pal',
  'data/texture/effect/portal_c.tga',
];
var DEMO_MIRRORS = ['dl1 dallas', 'dl2 newyork', 'dl3 chicago', 'dl5 losangeles'];

function demoConsoleLines() {
  var s = 99;
  function draw() { s = (s * 16807) % 2147483647; return s / 2147483647; }
  function two(n) { return (n < 10 ? '0' : '') + n; }
  var t = 6 * 3600 + 31 * 60 + 40;
  var lines = [];
  for (var i = 0; i < 22; i++) {
    t += 1 + Math.floor(3 * draw());
    var file = DEMO_FILES[Math.floor(9 * draw())];
    var mirror = DEMO_MIRRORS[Math.floor(4 * draw())];
    var clock = two(Math.floor(t / 3600) % 24) + ':' + two(Math.floor(t / 60) % 60) + ':' + two(t % 60);
    var line = { time: clock };
    if (i === 7) {
      line.tag = 'retry'; line.cls = 'cl-warn';
      line.rest = 'data.grf seg 14 · dl4 amsterdam timed out, re-queued on dl3';
    } else if (i === 8) {
      line.tag = 'drop'; line.cls = 'cl-err';
      line.rest = 'dl4 amsterdam marked offline (2 consecutive failures)';
    } else if (draw() > 0.5) {
      line.tag = 'ok'; line.cls = 'cl-ok'; line.path = file;
      line.rest = 'sha256 ✓ (' + mirror + ')';
    } else {
      var seg = Math.floor(40 * draw() + 10);
      var rate = (40 + 30 * draw()).toFixed(1);
      line.tag = 'seg'; line.cls = 'cl-ok';
      line.rest = 'data.grf ' + seg + '/58 · ' + rate + ' MB/s (' + mirror + ')';
    }
    lines.push(line);
  }
  return lines;
}

function span(cls, text) {
  var el = document.createElement('span');
  el.className = cls;
  el.textContent = text;
  return el;
}

function writeDemoConsole() {
  var con = $('console');
  con.textContent = '';
  demoConsoleLines().forEach(function (l) {
    var div = document.createElement('div');
    div.appendChild(span('cl-t', l.time));
    div.appendChild(document.createTextNode(' '));
    div.appendChild(span(l.cls, l.tag));
    div.appendChild(document.createTextNode(' '));
    if (l.path) {
      div.appendChild(span('cl-path', l.path));
      div.appendChild(document.createTextNode(' '));
    }
    div.appendChild(document.createTextNode(l.rest));
    con.appendChild(div);
  });
}
