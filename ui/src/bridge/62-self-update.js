// The program updating itself: the banner that offers an optional update,
// the progress card (also used by the update-channel switch), and the
// forced-update gate that takes over the window when the running build is no
// longer supported. The native side does the work; this only shows it.

bx.suShow = suShow;
bx.suHide = suHide;

var forcedActive = false;
var forcedKicked = false;
var UG_C = 339.292; // 2π × 54: the ring's circumference in its 120 × 120 view box
var UG_NOTE = 'QUILLARC updates itself automatically. Keep this window open.';
var UG_FALLBACK = 'Couldn\u2019t reach the mirrors. Check your connection, then try again.';
// The refusal that means a run is already under way: its own events paint
// the card or the gate, so the refusal itself shows nothing.
var SU_RUNNING = 'update already in progress';

var suPop = document.createElement('div');
suPop.className = 'su-pop';
suPop.innerHTML = '<div class="su-title">QUILLARC UPDATE</div><div class="su-track"><div class="su-fill"></div></div><div class="su-status">starting\u2026</div>';
document.body.appendChild(suPop);

function suShow(title, pct, status) {
  suPop.classList.remove('err');
  suPop.querySelector('.su-title').textContent = String(title);
  suPop.querySelector('.su-status').textContent = String(status);
  suPop.querySelector('.su-fill').style.width = pct + '%';
  suPop.classList.add('show');
}

function suHide() { suPop.classList.remove('show', 'err'); }

// A failure stays on the card until the player clicks it away.
suPop.addEventListener('click', function () { if (suPop.classList.contains('err')) suHide(); });

var updGate = document.getElementById('updgate');
if (updGate) {
  updGate.innerHTML =
    '<div class="ug-card">' +
    '<div class="ug-ring"><svg viewBox="0 0 120 120" width="118" height="118" aria-hidden="true">' +
    '<circle class="ug-trk" cx="60" cy="60" r="54"/>' +
    '<circle class="ug-arc" id="ugArc" cx="60" cy="60" r="54" stroke-dasharray="' + UG_C + '" stroke-dashoffset="' + UG_C + '"/></svg>' +
    '<div class="ug-mid"><span class="ug-glyph" id="ugGlyph"></span><span class="ug-pct" id="ugPct" hidden>0%</span>' +
    '<span class="ug-lab" id="ugLab">preparing</span></div></div>' +
    '<div class="ug-t">Update required</div>' +
    '<div class="ug-b">QUILLARC <span id="ugVer"></span> is required to continue.</div>' +
    '<button type="button" class="ug-go" id="ugBtn" disabled>Preparing update\u2026</button>' +
    '<div class="ug-note" id="ugNote">' + UG_NOTE + '</div></div>';
  document.getElementById('ugBtn').addEventListener('click', function () {
    forcedKicked = false;
    forcedWaiting = false;
    ugSet('idle');
    bx.inv('self_update_start').catch(function (e) {
      bx.logLine('self-update refused: ' + e);
      gateRefused(e);
    });
  });
}

function ugSet(state, pct, latest, msg) {
  if (!updGate) return;
  var $id = function (id) { return document.getElementById(id); };
  if (latest != null) $id('ugVer').textContent = 'v' + latest;
  var note = $id('ugNote');
  note.classList.toggle('err', state === 'error');
  var p = Math.max(0, Math.min(100, Number(pct) || 0));
  var glyph = $id('ugGlyph'), pctEl = $id('ugPct'), lab = $id('ugLab'), arc = $id('ugArc'), btn = $id('ugBtn');
  function paint(showGlyph, pctText, label, offset, btnText, enabled, noteText) {
    glyph.hidden = !showGlyph;
    pctEl.hidden = pctText == null;
    if (pctText != null) pctEl.textContent = pctText;
    lab.textContent = label;
    if (offset != null) arc.setAttribute('stroke-dashoffset', String(offset));
    btn.textContent = btnText;
    btn.disabled = !enabled;
    note.textContent = noteText;
  }
  if (state === 'idle') paint(true, null, 'preparing', UG_C, 'Preparing update\u2026', false, UG_NOTE);
  else if (state === 'downloading') paint(false, p + '%', 'downloading', UG_C * (1 - p / 100), 'Downloading\u2026 ' + p + '%', false, UG_NOTE);
  else if (state === 'restarting') paint(false, '\u2713', 'ready', 0, 'Restarting\u2026', false, 'Update verified. Restarting to apply\u2026');
  else if (state === 'error') {
    paint(false, null, 'paused', null, 'Try again', true, msg ? String(msg) : UG_FALLBACK);
    forcedKicked = false;
  }
}

// A start the native side turned down (a download or install running, say)
// pauses the gate with its reason and "Try again"; the gate then starts it
// again by itself when a job reports its end, or at the next announcement.
var forcedWaiting = false;
function gateRefused(e) {
  if (String(e) === SU_RUNNING) return;
  ugSet('error', 0, null, String(e));
  forcedWaiting = forcedActive;
}

function retryAfterJob() {
  if (!forcedWaiting) return;
  forcedWaiting = false;
  forcedKicked = true;
  ugSet('idle');
  bx.inv('self_update_start').catch(gateRefused);
}
bx.listen('qx://phase', function (ev) {
  var st = ev && ev.payload && ev.payload.state;
  if (st === 'complete' || st === 'uptodate' || st === 'error') retryAfterJob();
});
['qx://lang', 'qx://quill'].forEach(function (name) {
  bx.listen(name, function (ev) {
    var kind = ev && ev.payload && ev.payload.kind;
    if (kind === 'done' || kind === 'error') retryAfterJob();
  });
});

function forceGate(latest) {
  forcedActive = true;
  forcedWaiting = false;
  document.body.classList.remove('show-banner');
  if (document.body.classList.contains('show-intro') && qx.hooks.dismissIntro) qx.hooks.dismissIntro();
  ugSet('idle', 0, latest);
  if (updGate) updGate.classList.add('show');
  if (forcedKicked) return;
  forcedKicked = true;
  setTimeout(function () {
    bx.inv('self_update_start').catch(gateRefused);
  }, 1000);
}

function showUpdateBanner(su) {
  var banner = document.querySelector('.banner');
  if (!banner) return;
  banner.innerHTML = '<span class="bn-glyph"></span>' +
    '<span class="bn-brand">QUILLARC <span class="bn-ver">v' + bx.escText(su.latest) + '</span></span>' +
    '<span class="bn-msg">new version available · ' + bx.fmtSize(su.size) + ' · installs and restarts in place</span>' +
    '<button type="button" class="bn-cta" id="banner-restart">UPDATE NOW</button>';
  document.body.classList.add('show-banner');
  document.getElementById('banner-restart').addEventListener('click', function () {
    bx.logLine('self-update to v' + su.latest + ', downloading...');
    document.body.classList.remove('show-banner');
    bx.inv('self_update_start').catch(function (e) {
      bx.logLine('self-update refused: ' + e);
      // The banner is gone: the reason stays on the card until clicked away.
      if (String(e) === SU_RUNNING) return;
      suShow('QUILLARC v' + su.latest, 0, 'update refused: ' + e + ' · click to close');
      suPop.classList.add('err');
    });
  });
}

// A switch that could not finish keeps the channel the core stored, and the
// program keeps running the build it runs: the card says both, and why.
function switchFailedText(ch, msg) {
  var stored = ch + ' is stored · ';
  if (/nothing published|\bHTTP 404\b/i.test(msg)) return stored + 'the ' + ch + ' channel has nothing published yet · this build is unchanged';
  if (/^already on/i.test(msg)) return stored + msg + ' · this build is unchanged';
  return stored + 'this build is unchanged · the switch could not finish: ' + (msg || 'see the log');
}

function switchFailed(ch, msg) {
  bx.channelSwitch = null;
  bx.logLine('channel switch: ' + ch + ' stored, this build unchanged · ' + msg);
  suShow('UPDATE CHANNEL · ' + ch.toUpperCase(), 0, switchFailedText(ch, msg) + ' · click to close');
  suPop.classList.add('err');
}

function onSelfUpdate(ev) {
  var d = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  var total = Number(d.total) || 0, done = Number(d.done) || 0;
  if (d.forced === true || forcedActive) {
    if (d.state === 'available') {
      bx.logLine('required update: v' + d.latest + ' (' + bx.fmtSize(d.size) + ')');
      forceGate(d.latest);
    } else if (d.state === 'downloading') {
      ugSet('downloading', total ? Math.round(done / total * 100) : 0);
    } else if (d.state === 'restarting') {
      ugSet('restarting');
    } else if (d.state === 'error') {
      ugSet('error', 0, null, d.message);
    }
    return;
  }
  if (d.state === 'available') {
    bx.logLine('launcher update available: v' + d.latest + ' (' + bx.fmtSize(d.size) + ')');
    if (suPop.classList.contains('err')) suHide();
    if (!suPop.classList.contains('show')) showUpdateBanner(d);
  } else if (d.state === 'downloading') {
    bx.suShow('QUILLARC v' + d.latest, total ? Math.floor(done * 100 / total) : 0, 'downloading\u2026 ' + bx.fmtSize(done) + ' / ' + bx.fmtSize(total));
  } else if (d.state === 'restarting') {
    bx.suShow('QUILLARC v' + d.latest, 100, 'verified \u2713 · restarting to apply...');
  } else if (d.state === 'error' && bx.channelSwitch) {
    switchFailed(bx.channelSwitch, String(d.message || ''));
  } else if (d.state === 'error') {
    bx.logLine('self-update failed: ' + d.message);
    suShow('QUILLARC' + (d.latest ? ' v' + d.latest : ''), 0, 'update failed: ' + (d.message || 'see the log') + ' · click to close');
    suPop.classList.add('err');
  }
}

bx.listen('qx://selfupdate', onSelfUpdate);
