// The first-run intro: a legend of the five steps across the title bar,
// shown once per intro version. Only its own buttons (and qx.hooks.dismissIntro)
// close it.
var $ = qx.ui.$;

var INTRO_VERSION = '1.0.12-five-steps';

var INTRO_STEPS = [
  ['1', 'GATE', 'Open a gate', 'A gate is a folder that holds one copy of the game. Keep several if you like; each one updates on its own.'],
  ['2', 'CLIENT', 'Install the game', 'The full client, fetched from our mirrors and checked piece by piece as it lands.'],
  ['3', 'LANG', 'Put it in English', 'Renewal or Pre-Renewal, to match the server you play on. It updates on its own schedule.'],
  ['4', 'RAGEXE', 'Get the executable', 'The client ships without one. This installs the community 2025-07-16 build, unpatched.'],
  ['5', 'QUILL', 'Patch it, then play', 'Press Select Recommended in QUILL and apply. Play from the patched copy it writes; the QUILL tab has the guide.'],
];

(function intro() {
  var el = $('intro');
  if (!el) return;
  var rows = INTRO_STEPS.map(function (s, i) {
    var aside = i === 4 ? '<div class="intro-aside">Bringing your own patched executable? Put it in the gate folder and skip 4 and 5.</div>' : '';
    var split = i === 3 ? '<div class="intro-split">the game program</div>' : '';
    return split + '<div class="intro-row" style="--i:' + i + '"><span class="intro-chip' + (i === 0 ? ' now' : '') + '"><span class="n">' + s[0] + '</span>' + s[1] + '</span>' +
      '<div class="intro-txt"><b>' + s[2] + '</b><span>' + s[3] + '</span>' + aside + '</div></div>';
  }).join('');
  el.innerHTML = '<div class="intro-card" id="intro-card">' +
    '<div class="intro-eyebrow">Welcome to QUILLARC</div><h2 class="intro-title">Five steps to play</h2>' +
    '<p class="intro-lede">The numbers are the tabs across the top, left to right.</p>' +
    '<div class="intro-route">' + rows + '</div>' +
    '<div class="intro-note">Something not working? The <button type="button" class="intro-faq">FAQ</button> tab at the top has the common problems and what fixes each one.</div>' +
    '<div class="intro-acts"><button type="button" class="intro-go">Open the gate hall</button><button type="button" class="intro-skip">skip</button></div></div>';

  var seen = null, readable = true;
  try { seen = window.localStorage.getItem('qx.seenIntro'); } catch (e) { readable = false; }
  if (readable && seen !== INTRO_VERSION) document.body.classList.add('show-intro');

  function dismiss(go) {
    document.body.classList.remove('show-intro');
    try { window.localStorage.setItem('qx.seenIntro', INTRO_VERSION); } catch (e) { /* shown again next launch */ }
    if (!go) return;
    if (qx.hooks.openGateHall) qx.hooks.openGateHall();
    else qx.ui.selectBuild('client', 'client');
  }
  qx.hooks.dismissIntro = function () { dismiss(false); };
  el.querySelector('.intro-go').addEventListener('click', function () { dismiss(true); });
  el.querySelector('.intro-skip').addEventListener('click', function () { dismiss(false); });
  el.querySelector('.intro-faq').addEventListener('click', function () {
    dismiss(false);
    var tab = document.querySelector('.titlebar .tab[data-tab="faq"]');
    if (tab) tab.click();
  });

  // The card can be moved by a press anywhere but on its buttons.
  var card = $('intro-card');
  var off = { x: 0, y: 0 }, start = null;
  card.addEventListener('pointerdown', function (e) {
    if (e.target.closest('button')) return;
    start = { x: e.clientX - off.x, y: e.clientY - off.y };
    card.style.cursor = 'grabbing';
    card.style.animation = 'none';
    try { card.setPointerCapture(e.pointerId); } catch (err) { /* drag without capture */ }
  });
  card.addEventListener('pointermove', function (e) {
    if (!start) return;
    off = { x: e.clientX - start.x, y: e.clientY - start.y };
    card.style.transform = 'translate(' + off.x + 'px, ' + off.y + 'px)';
  });
  function stop() { start = null; card.style.cursor = 'grab'; }
  card.addEventListener('pointerup', stop);
  card.addEventListener('pointercancel', stop);
})();
