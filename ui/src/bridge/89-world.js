// The live world behind the Realm skin: the maker's world page in a sandboxed
// frame, probed for reachability; when it is down, the recorded loop from the
// native side (fetched once it is needed) or the still takes its place.

bx.setRealmWorld = setRealmWorld;

var WORLD_ORIGIN = 'https://velkor28.net';
var WORLD_URL = WORLD_ORIGIN + '/?wallpaper&src=quillarc';
var WORLD_PING = WORLD_ORIGIN + '/?ping';
var PROBE_TIMEOUT_MS = 7000;
var PROBE_EVERY_MS = 60000;
var NOTIFY_EVERY_MS = 800;
var worldFrame = document.getElementById('realm-world');
var loopEl = document.getElementById('realm-loop');
var probeSeq = 0;
var probeTimer = null;
var loopState = 'idle';

function realmOn() { return document.body.classList.contains('realm'); }

function setRealmWorld(on) {
  if (on) {
    if (worldFrame && worldFrame.getAttribute('src') !== WORLD_URL) worldFrame.setAttribute('src', WORLD_URL);
    startRealmProbe();
  } else {
    if (worldFrame) worldFrame.setAttribute('src', 'about:blank');
    stopRealmProbe();
    document.body.classList.remove('realm-offline');
    syncRealmLoopPlayback();
  }
}

function startRealmProbe() {
  stopRealmProbe();
  probeRealm();
  probeTimer = setInterval(function () {
    if (!realmOn() || document.hidden) return;
    probeRealm();
  }, PROBE_EVERY_MS);
}

function stopRealmProbe() {
  if (probeTimer) clearInterval(probeTimer);
  probeTimer = null;
  probeSeq++;
}

// Only the newest probe decides, and only once: a late "up" after the time
// limit, or after a newer probe started, never overwrites a "down".
function probeRealm() {
  var seq = ++probeSeq;
  var done = false;
  var timer = null;
  function finish(ok) {
    if (done || seq !== probeSeq) return;
    done = true;
    clearTimeout(timer);
    var bcl = document.body.classList;
    var wasOff = bcl.contains('realm-offline');
    bcl.toggle('realm-offline', !ok);
    if (wasOff && ok) reloadWorld();
    if (!ok) armRealmLoop();
    syncRealmLoopPlayback();
  }
  timer = setTimeout(function () { finish(false); }, PROBE_TIMEOUT_MS);
  try {
    fetch(WORLD_PING, { mode: 'no-cors', cache: 'no-store' }).then(function () { finish(true); }, function () { finish(false); });
  } catch (e) {
    finish(false);
  }
}

// Un-hiding alone would keep the error page the frame last received, so the
// frame really loads again: through "about:blank", and only once that blank
// page has landed, or its late commit would cancel the world's load.
function reloadWorld() {
  if (!worldFrame) return;
  worldFrame.addEventListener('load', function blanked() {
    worldFrame.removeEventListener('load', blanked);
    if (realmOn() && worldFrame.getAttribute('src') === 'about:blank') worldFrame.setAttribute('src', WORLD_URL);
  });
  worldFrame.setAttribute('src', 'about:blank');
}

function armRealmLoop() {
  if (!loopEl || loopState === 'loading' || loopState === 'ready') return;
  loopState = 'loading';
  bx.inv('realm_loop_data').then(function (bytes) {
    var data = bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes || []);
    loopEl.src = URL.createObjectURL(new Blob([data], { type: 'video/webm' }));
    loopEl.classList.add('ready');
    loopState = 'ready';
    syncRealmLoopPlayback();
    bx.logLine('realm backdrop: playing the recorded loop');
  }, function () {
    loopState = 'absent';
  });
}

function syncRealmLoopPlayback() {
  if (!loopEl || loopState !== 'ready') return;
  var bcl = document.body.classList;
  if (bcl.contains('realm') && bcl.contains('realm-offline') && !document.hidden) {
    try {
      var started = loopEl.play();
      if (started && started.catch) started.catch(function () { /* the still stays */ });
    } catch (e) { /* the still stays */ }
  } else if (!loopEl.paused) {
    loopEl.pause();
  }
}

// The world page docks its plaque clear of the taller LANG lens and hides it
// in the gate hall; a message lost while it warms up is simply sent again.
// Messages name the world's exact origin, so a frame that navigated
// elsewhere hears nothing.
function notifyRealmTab() {
  if (!realmOn() || document.hidden || !worldFrame) return;
  try {
    var w = worldFrame.contentWindow;
    if (!w) return;
    w.postMessage({
      qxLangTab: qx.ui.kindOf(qx.state.activeTab) === 'lang',
      qxHidePlaque: document.body.classList.contains('view-gates'),
    }, WORLD_ORIGIN);
  } catch (e) { /* the next tick sends again */ }
}

if (worldFrame) {
  worldFrame.addEventListener('error', function () { document.body.classList.add('realm-offline'); });
  worldFrame.addEventListener('load', notifyRealmTab);
  setInterval(notifyRealmTab, NOTIFY_EVERY_MS);
  document.addEventListener('visibilitychange', function () {
    syncRealmLoopPlayback();
    if (!realmOn()) return;
    if (document.hidden) {
      worldFrame.dataset.parked = '1';
      worldFrame.setAttribute('src', 'about:blank');
    } else if (worldFrame.dataset.parked) {
      worldFrame.dataset.parked = '';
      worldFrame.setAttribute('src', WORLD_URL);
      probeRealm();
    }
  });
}
