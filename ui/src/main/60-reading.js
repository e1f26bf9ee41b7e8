// The two reading views (changelog and FAQ): their fixed markup, the reading
// tabs and the FAQ's jump buttons. The bridge fetches the release notes; the
// built-in notes below stay for when the stable notes cannot be fetched.

// A changelog entry drawn from fixed texts; `bullets` are the page's own
// markup (bold words only).
function builtinEntry(date, chips, title, bullets, past) {
  return '<div class="log-entry' + (past ? ' past' : '') + '">' +
    '<div class="log-marker"><span class="d"></span><span class="l"></span></div>' +
    '<div class="log-main"><div class="log-head"><span class="log-date">' + date + '</span>' +
    chips.map(function (c) { return '<span class="log-chip' + (past ? ' quiet' : '') + '">' + c + '</span>'; }).join('') +
    '</div><div class="log-title">' + title + '</div>' +
    '<ul class="log-body">' + bullets.map(function (b) { return '<li>' + b + '</li>'; }).join('') + '</ul></div></div>';
}

qx.ui.BUILTIN_NOTES_HTML =
  builtinEntry('2026-07-02', ['FULL CLIENT', 'CURRENT'], 'July kRO content update', [
    '<b>data.grf</b> rebuilt with the 2026-07-01 kRO patch content.',
    'Full download <b>4.10 GB</b> · update from the June release <b>214 MB</b>.',
  ], false) +
  builtinEntry('2026-06-05', ['RAGEXE'], 'Ragexe 2025-07-16 available separately', [
    'The 2025-07-16 community exe with the QUILL patch set, as a standalone download.',
    'When replacing, your previous exe is kept alongside as <b>.bak</b>.',
  ], true) +
  builtinEntry('2026-06-18', ['FULL CLIENT'], 'June client refresh', [
    '<b>data.grf</b> updated with the 2026-06-17 kRO patch content.',
  ], true) +
  builtinEntry('2026-06-05', ['QUILLARC v1.0.0'], 'First release', [
    'Downloads stripe across all five mirrors with per-segment verification.',
    'Your <b>clientinfo.xml</b>, <b>DATA.INI</b> and added GRFs are never touched by updates.',
  ], true);

function fqJump(go, label) {
  return '<button type="button" class="fq-jump" data-go="' + go + '">' + label + '</button>';
}
var FQ_TUT = '<a class="fq-link" data-act="qtut" role="button" tabindex="0">Open the walkthrough</a>';

function fqEntry(stage, where, q, why, steps, extra, last) {
  return '<div class="fq-item' + (last ? ' ran' : '') + '">' +
    '<div class="fq-rail"><span class="n"></span><span class="l"></span></div>' +
    '<div class="fq-body"><div class="fq-key"><span class="fq-stage">' + stage + '</span><span class="fq-where">' + where + '</span></div>' +
    '<div class="fq-q">' + q + '</div><p class="fq-why">' + why + '</p>' + (extra.before || '') +
    '<ul class="fq-do">' + steps.join('') + '</ul>' + (extra.after || '') + '</div></div>';
}

function fqGet(ext, mark, title, host) {
  return '<div class="fq-get" role="link" tabindex="0" data-ext="' + ext + '"><span class="fq-mark">' + mark + '</span>' +
    '<span class="fq-gt"><span class="t">' + title + '</span><span class="h">' + host + '</span></span>' +
    '<span class="fq-open">OPEN ↗</span></div>';
}

var FAQ_HTML =
  '<div class="inner">' +
  '<div class="fq-head"><div class="fq-lab">TROUBLESHOOTING</div><h2 class="fq-h1">Getting the game running</h2>' +
  '<p class="fq-lede">These run in the order a client fails, from having nothing to click through to a game that plays. Read down until you reach the one that matches what you saw.</p></div>' +
  fqEntry('NOTHING TO RUN', 'CLIENT FOLDER', 'There is no game to launch in my client folder',
    'The ' + fqJump('client', 'FULL CLIENT') + ' download is game data only. It ships no executable on purpose, so you choose which one to run.', [
      '<li>Open the ' + fqJump('ragexe', 'RAGEXE') + ' tab on the same gate and install it. That is the community 2025-07-16 executable, <b>unpatched</b>: run it through the ' + fqJump('quill', 'QUILL') + ' tab (Select Recommended) before you play.</li>',
      '<li>Already have your own executable? The ' + fqJump('quill', 'QUILL') + ' tab patches that one the same way.</li>',
    ], {}) +
  fqEntry('BLOCKED', 'WINDOWS', 'Windows or my antivirus blocked it',
    'QUILLARC and the game executable carry no code signature, so SmartScreen warns the first time you run either one and a few antivirus engines quarantine the game executable on sight. Neither means the download went wrong.', [
      '<li>On the SmartScreen prompt choose <b>More info</b>, then <b>Run anyway</b>.</li>',
      '<li>If your antivirus removed a file, restore it and add your gate folder to that program\u2019s exclusion list, or it will take the file again on the next scan.</li>',
      '<li>Then press <b>VERIFY</b> on the tab that installed it. QUILLARC re-downloads only what is missing or damaged, not the whole client.</li>',
    ], {}) +
  fqEntry('NO WINDOW', 'CLIENT FOLDER', 'Nothing happens when I double-click it',
    'The client reads its display settings before it draws anything. With no settings written yet it reads nothing and exits without ever opening a window.', [
      '<li>Run <code>opensetup.exe</code> from your client folder. It ships with every client QUILLARC installs.</li>',
      '<li>Pick a resolution, press <b>Apply</b>, then start the game again. That one step is usually the whole fix.</li>',
      '<li>Run the game from inside the client folder, not from a copy you moved to the desktop. It needs <code>data.grf</code> and the <code>data</code> folder beside it.</li>',
    ], {}) +
  fqEntry('MISSING RUNTIME', 'WINDOWS', 'A message says a .dll is missing',
    'The client is built against Microsoft\u2019s Visual C++ runtimes and DirectX. Windows ships neither in full, and the file the message names tells you which one you are short of.', [
      '<li>QUILLARC checks for these before every client install and, if any is missing, shows a notice naming the files with the same two links below. Seeing this message anyway means the notice was dismissed, a runtime install did not finish (some want a restart), or the client did not come through QUILLARC.</li>',
      '<li>Install both packages, in this order, then restart your computer. Installing the pair covers it whichever file was named.</li>',
    ], {
      before: '<div class="fq-map"><div class="fq-mr"><span class="f">msvcp140.dll · vcruntime140.dll · msvcr*.dll</span><span class="p">VISUAL C++</span></div>' +
        '<div class="fq-mr"><span class="f">d3dx9_*.dll · d3dcompiler_*.dll · xinput*.dll</span><span class="p">DIRECTX</span></div></div>',
      after: '<div class="fq-gets">' +
        fqGet('vcredist', 'FIRST', 'Visual C++ runtimes, every version in one package', 'techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one') +
        fqGet('directx', 'THEN', 'DirectX End-User Runtime, web installer', 'microsoft.com/en-us/download/details.aspx?id=35') + '</div>',
    }) +
  fqEntry('CRASH', 'YOUR PATCHES', 'It opens, then crashes',
    'If you patched the executable yourself, a patch is the usual cause. QUILL applies dozens at once and one bad one takes the whole client down. Find it by cutting back to the set we test, then adding your extras back in rounds.', [
      '<li>QUILL writes a new copy every time and never touches the executable you gave it, so you can run through this as often as you need to.</li>',
      '<li>Still crashing on the recommended set alone? Then it is not your patches. Work through the other entries here first.</li>',
      '<li class="fq-qtut">The ' + fqJump('quill', 'QUILL') + ' tab\u2019s walkthrough shows where each of these buttons is. ' + FQ_TUT + '</li>',
    ], {
      before: '<div class="fq-bisect">' +
        '<div class="c"><div class="s">STRIP IT BACK</div><div class="m">Recommended patches only</div><div class="w">Press <b>Select Recommended</b> in QUILL, then <b>Apply Patches</b>. That is the set we test together.</div></div>' +
        '<div class="c"><div class="s">ADD BACK</div><div class="m">A few at a time</div><div class="w">If the recommended set runs clean, the fault is in your extras. Tick a few, apply, launch, repeat.</div></div>' +
        '<div class="c"><div class="s">THE CULPRIT</div><div class="m">The round that broke it</div><div class="w">Whatever you added in the round that crashed holds the bad patch. Leave it off and keep the rest.</div></div></div>',
    }) +
  fqEntry('RUNNING', 'CLIENT FOLDER', 'The game runs, but everything is in Korean',
    'The client ships kRO\u2019s own files. English is a separate install that keeps its own schedule, which is how it stays current without re-downloading the game.', [
      '<li>Open the ' + fqJump('lang', 'LANG') + ' tab on the same gate, choose ' + fqJump('lang', 'Renewal') + ' or ' + fqJump('lang-prere', 'Pre-Renewal') + ' to match your server, and install it. It overlays your client\u2019s <code>data</code> folder and keeps any file you edited yourself.</li>',
      '<li class="fq-qtut">Still Korean after that, on an executable you patched? QUILL\u2019s item info question has to point at <code>SystemEN</code>, and its own suggestion is the Korean file in <code>System</code>. The walkthrough\u2019s answer sheet lists every one of them. ' + FQ_TUT + '</li>',
    ], {}, true) +
  '<div class="fq-foot">None of these? Ask in <a class="fq-ext" data-ext="discord" role="button" tabindex="0">our Discord</a> and say which ones you already tried. It saves everyone a round trip.</div>' +
  '</div>';

function openReading(tab) {
  var which = tab.getAttribute('data-tab');
  document.querySelectorAll('.titlebar .tab').forEach(function (t) { t.classList.toggle('active', t === tab); });
  var bcl = document.body.classList;
  bcl.toggle('view-changelog', which === 'changelog');
  bcl.toggle('view-faq', which === 'faq');
  bcl.remove('view-quill', 'view-lang');
  qx.ui.closeDD();
  qx.ui.renderTabs();
}

(function wireReading() {
  var cl = document.querySelector('section.changelog');
  if (cl) {
    cl.innerHTML = '<div class="inner"><div class="cl-bar"><span class="cl-lab">RELEASE NOTES</span>' +
      '<span class="cl-chips"><button type="button" class="cl-chip on" data-cl="stable">STABLE</button>' +
      '<button type="button" class="cl-chip beta" data-cl="beta">BETA</button></span></div>' +
      '<div class="cl-offer" id="cl-offer"></div><div class="log-list" id="log-list">' +
      // The application shows only notes the mirrors sent.
      (qx.state.MOCK ? qx.ui.BUILTIN_NOTES_HTML : '<div class="cl-empty">Fetching the release notes…</div>') + '</div></div>';
  }
  var faq = document.querySelector('section.faq');
  if (faq) {
    faq.innerHTML = FAQ_HTML;
    // Jumps take the title bar chips' path, veto included.
    faq.addEventListener('click', function (e) {
      var go = e.target.closest ? e.target.closest('[data-go]') : null;
      if (!go) return;
      var ch = go.getAttribute('data-go');
      qx.ui.selectBuild(qx.ui.kindOf(ch), ch);
    });
  }
  document.querySelectorAll('.titlebar .tab').forEach(function (tab) {
    tab.addEventListener('click', function () { openReading(tab); });
    tab.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      tab.click();
    });
  });
})();
