// The mirror constellation above the Cosmic stage: one node per mirror row
// (at most five), repainted from every mirror list the native side sends,
// nothing before the first list. A click benches or restores that mirror. The
// Realm and Minimal skins read the same stored list.

bx.updateMirrors = updateMirrors;
bx.mirrorName = mirrorName;
bx.shownMirrors = shownMirrors;
bx.mirrorState = mirrorState;
bx.mirrorShares = mirrorShares;

bx.lastMirrors = null;
var nodes = Array.prototype.slice.call(document.querySelectorAll('.constellation .node'));
var paths = Array.prototype.slice.call(document.querySelectorAll('.streams-svg .sp:not(.trunk)'));
var netCount = document.getElementById('net-count');
var NODE_STEP = 166, NODE_MID = 460;

// A row is named by the core: the city of a built-in host (`city`), else its host.
function mirrorName(m) {
  if (m && typeof m.city === 'string' && m.city) return m.city;
  return m && typeof m.host === 'string' ? m.host : '';
}

// The rows the skins draw: the first five of the last list; none before it.
function shownMirrors() {
  return (bx.lastMirrors || []).slice(0, nodes.length).filter(function (m) { return !!m; });
}

// What a row says of its mirror, in one word every skin writes its own way:
// "down" (it did not answer), "excluded" (benched by the player), "stalled"
// (benched by the core for a while, though it answers again later),
// "failing" (it answered, then its transfers failed: a file it did not
// have, say), "behind" (only an older release) or "up". Without the core's
// `state` a row says it in `up` and `behind`. While the channel on show
// found only older releases, every mirror that answered serves one.
var MIRROR_STATES = { stalled: true, failing: true, behind: true };

function mirrorState(m) {
  var st = typeof m.state === 'string' ? m.state : m.up === false ? 'down' : m.behind ? 'behind' : 'up';
  if (st === 'down') return 'down';
  if (m.excluded) return 'excluded';
  if (!MIRROR_STATES[st]) st = 'up';
  var l = bx.live[qx.state.activeTab];
  if (st === 'up' && l && l.verdict === 'older' && !l.phase) return 'behind';
  return st;
}

// Each shown row's share of the frame's one rate ('' where none).
function mirrorShares() {
  var rows = shownMirrors();
  return bx.rateShares(rows.map(function (m) { return mirrorState(m) === 'up' ? Number(m.rate_mbps) || 0 : 0; }), bx.shownRate());
}

// A row's word where it delivers nothing: its reason (a file it did not
// have) or its state.
function mirrorWord(m) {
  var st = mirrorState(m);
  var reason = typeof m.reason === 'string' && m.reason ? m.reason : '';
  if (st === 'stalled') return 'benched';
  if (st === 'behind') return 'older release';
  if (st === 'excluded') return 'excluded';
  if (st === 'failing') return reason || 'transfers failing';
  return st === 'up' ? reason : '';
}
bx.mirrorWord = mirrorWord;

// Shows one node (and one stream into the portal) per shown row, centred.
function layoutNodes(n) {
  nodes.forEach(function (el, i) { if (el.hidden !== i >= n) el.hidden = i >= n; });
  paths.forEach(function (p, i) {
    qx.ui.setShown(p, i < n);
    if (i >= n) return;
    var x = NODE_MID + (i - (n - 1) / 2) * NODE_STEP;
    qx.ui.setAttr(p, 'd', 'M' + x + ' 4 C' + x + ' 50 ' + NODE_MID + ' 45 ' + NODE_MID + ' 84');
  });
}

function nodeRate(m, share) {
  if (mirrorState(m) === 'down') return 'OFFLINE';
  // A share only of a rate the stage shows: a settled screen shows no rate.
  if (share) return bx.escText(share) + '<small>MB/s</small>';
  return '<small>' + bx.escText(mirrorWord(m) || 'idle') + '</small>';
}

function nodeTip(m) {
  var head = '<b>' + bx.escText(m.host) + '</b><br>';
  var st = mirrorState(m);
  if (st === 'down') return head + 'unreachable, excluded automatically<span class="hint">RETRIES AUTOMATICALLY</span>';
  if (st === 'excluded') return head + 'benched by you, not used for downloads<span class="hint">CLICK TO INCLUDE</span>';
  if (st === 'stalled') return head + 'stalled, benched for a while · it answers again later<span class="hint">CLICK TO EXCLUDE</span>';
  if (st === 'failing') return head + 'answers, but its transfers failed' + (m.reason ? ': ' + bx.escText(m.reason) : '') + '<span class="hint">CLICK TO EXCLUDE</span>';
  if (st === 'behind') return head + 'serves an older release, not used for this one<span class="hint">CLICK TO EXCLUDE</span>';
  return head + 'ping ' + bx.escText(String(Number(m.latency_ms) || 0)) + ' ms · served ' +
    bx.escText((Number(m.total_mb) || 0).toFixed(0)) + ' MB<span class="hint">CLICK TO EXCLUDE</span>';
}

function updateMirrors(rows) {
  if (!Array.isArray(rows)) return;
  bx.lastMirrors = rows;
  var shown = shownMirrors();
  var shares = mirrorShares();
  layoutNodes(shown.length);
  shown.forEach(function (m, i) {
    var n = nodes[i];
    var st = mirrorState(m);
    n.classList.toggle('offline', st === 'down');
    n.classList.toggle('excluded', st === 'excluded' || st === 'stalled');
    qx.ui.setText(n.querySelector('.city'), mirrorName(m).toUpperCase());
    qx.ui.setHtml(n.querySelector('.rate'), nodeRate(m, shares[i]));
    qx.ui.setHtml(n.querySelector('.tip'), nodeTip(m));
  });
  var up = rows.filter(function (m) { return m && mirrorState(m) !== 'down'; }).length;
  if (netCount) qx.ui.setText(netCount, up + ' OF ' + rows.length + ' ONLINE');
  var sum = document.getElementById('cn-sum');
  if (sum && sum.hidden !== (rows.length === 0)) sum.hidden = rows.length === 0;
  bx.paintMinimal();
  bx.paintRealm();
}

bx.hideMirrorNodes = function () { layoutNodes(0); };

function toggleMirror(i) {
  var m = shownMirrors()[i];
  if (!m || mirrorState(m) === 'down') return;
  var goingOut = !m.excluded;
  var avail = bx.lastMirrors.filter(function (r) { return r && mirrorState(r) !== 'down' && !r.excluded; }).length;
  if (goingOut && avail <= 1) {
    bx.logLine('cannot exclude the last available mirror');
    return;
  }
  m.excluded = goingOut;
  bx.inv('set_mirror_excluded', { host: m.host, excluded: goingOut }).catch(function () { /* the next list shows the native state */ });
  bx.logLine(m.host + (goingOut ? ' excluded from the download pool' : ' returned to the download pool'));
  bx.updateMirrors(bx.lastMirrors);
}

nodes.forEach(function (n, i) {
  n.addEventListener('click', function () { toggleMirror(i); });
});
