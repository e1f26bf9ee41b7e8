// The runtime libraries the 32-bit client needs, checked before a client
// install. Advisory only: any failure of the check lets the install go on,
// and the dialog's main button starts the download at once.

bx.runtimeGate = runtimeGate;

var RT_COPY = {
  vcredist: { name: 'Visual C++ runtimes, every version in one package', host: 'www.techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one' },
  directx: { name: 'DirectX End-User Runtime, web installer', host: 'www.microsoft.com/download/details.aspx?id=35' },
};
var rtRestoreFocus = null;
var rtBg = document.getElementById('rt-bg');

function runtimeGate(p, go) {
  if (qx.ui.kindOf(p) !== 'client') { go(); return Promise.resolve(); }
  var s = bx.ensureLive(p).status;
  var dir = s && s.dir ? s.dir : null;
  return bx.inv('check_runtimes', { dir: dir }).catch(function (e) {
    bx.logLine('runtime check skipped: ' + e);
    return null;
  }).then(function (rep) {
    if (!rep || rep.ok || !Array.isArray(rep.packages) || !rep.packages.length) { go(); return; }
    bx.logLine('runtime: missing ' + rep.packages.map(function (k) {
      return (Array.isArray(k.missing) ? k.missing : []).join(', ');
    }).join(' | '));
    showRuntimeCheck(rep, go);
  });
}

function showRuntimeCheck(rep, go) {
  if (!rtBg) { go(); return; }
  var pkgs = Array.isArray(rep.packages) ? rep.packages : [];
  var many = pkgs.length > 1;
  document.getElementById('rt-title').textContent = many
    ? 'Windows is missing two runtimes the client needs'
    : 'Windows is missing a runtime the client needs';
  document.getElementById('rt-lede').innerHTML = 'The client will not start without ' + (many ? 'them' : 'it') +
    '. <b>Your download can begin now</b> and ' + (many ? 'they' : 'it') + ' can install alongside it.';
  document.getElementById('rt-pkgs').innerHTML = pkgs.map(function (k) {
    var copy = Object.prototype.hasOwnProperty.call(RT_COPY, k.id) ? RT_COPY[k.id] : { name: k.label, host: '' };
    return '<button type="button" class="rt-pkg" data-ext="' + bx.escAttr(k.id) + '"><span class="tag">' + bx.escText(k.label) + '</span>' +
      '<span class="body"><span class="name">' + bx.escText(copy.name) + '</span>' +
      '<span class="files">not found: ' + bx.escText((Array.isArray(k.missing) ? k.missing : []).join(' · ')) + '</span>' +
      '<span class="host">' + bx.escText(copy.host) + '</span></span><span class="go">OPEN ↗</span></button>';
  }).join('');
  document.getElementById('rt-foot').textContent = 'Looked in ' + (rep.checked_in || 'the Windows system folder') +
    '. QUILLARC checks again each time you install.';
  // Fresh buttons: a listener from an earlier opening would start the wrong install.
  ['rt-go', 'rt-later'].forEach(function (id) {
    var old = document.getElementById(id);
    old.replaceWith(old.cloneNode(true));
  });
  document.getElementById('rt-go').addEventListener('click', function () { rtClose(); go(); });
  document.getElementById('rt-later').addEventListener('click', function () { rtClose(); });
  rtRestoreFocus = document.activeElement;
  rtBg.classList.add('open');
  document.getElementById('rt-go').focus();
}

function rtClose() {
  if (!rtBg) return;
  rtBg.classList.remove('open');
  try { if (rtRestoreFocus && typeof rtRestoreFocus.focus === 'function') rtRestoreFocus.focus(); } catch (e) { /* gone */ }
  rtRestoreFocus = null;
}

if (rtBg) {
  rtBg.addEventListener('click', function (e) {
    if (e.target === rtBg) { rtClose(); return; }
    bx.openExtRow(e, 'runtime');
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && rtBg.classList.contains('open')) rtClose();
  });
}
