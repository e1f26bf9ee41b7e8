// The mirror constellation above the Cosmic stage: one node per mirror row
// (at most five), repainted from every mirror list the native side sends,
// nothing before the first list. A click benches or restores that mirror. The
// Realm and Minimal skins read the same stored list.

bx.updateMirrors = updateMirrors;
bx.mirrorName = mirrorName;
bx.shownMirrors = shownMirrors;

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

function nodeRate(m) {
  if (!m.up) return 'OFFLINE';
  if (m.excluded) return '<small>excluded</small>';
  if (m.behind) return '<small>older release</small>';
  var r = Number(m.rate_mbps) || 0;
  // A share only of a rate the stage shows: a settled screen shows no rate.
  if (r > 0 && bx.shownRate() > 0) return bx.escText(bx.fmtRatePart(r, bx.shownRate())) + '<small>MB/s</small>';
  return '<small>idle</small>';
}

function nodeTip(m) {
  var head = '<b>' + bx.escText(m.host) + '</b><br>';
  if (!m.up) return head + 'unreachable, excluded automatically<span class="hint">RETRIES AUTOMATICALLY</span>';
  if (m.excluded) return head + 'benched by you, not used for downloads<span class="hint">CLICK TO INCLUDE</span>';
  if (m.behind) return head + 'serves an older release, not used for this one<span class="hint">CLICK TO EXCLUDE</span>';
  return head + 'ping ' + bx.escText(String(Number(m.latency_ms) || 0)) + ' ms · served ' +
    bx.escText((Number(m.total_mb) || 0).toFixed(0)) + ' MB<span class="hint">CLICK TO EXCLUDE</span>';
}

function updateMirrors(rows) {
  if (!Array.isArray(rows)) return;
  bx.lastMirrors = rows;
  var shown = shownMirrors();
  layoutNodes(shown.length);
  shown.forEach(function (m, i) {
    var n = nodes[i];
    n.classList.toggle('offline', !m.up);
    n.classList.toggle('excluded', !!(m.excluded && m.up));
    qx.ui.setText(n.querySelector('.city'), mirrorName(m).toUpperCase());
    qx.ui.setHtml(n.querySelector('.rate'), nodeRate(m));
    qx.ui.setHtml(n.querySelector('.tip'), nodeTip(m));
  });
  var up = rows.filter(function (m) { return m && m.up; }).length;
  if (netCount) qx.ui.setText(netCount, up + ' OF ' + rows.length + ' ONLINE');
  var sum = document.getElementById('cn-sum');
  if (sum && sum.hidden !== (rows.length === 0)) sum.hidden = rows.length === 0;
  bx.paintMinimal();
  bx.paintRealm();
}

bx.hideMirrorNodes = function () { layoutNodes(0); };

function toggleMirror(i) {
  var m = shownMirrors()[i];
  if (!m || !m.up) return;
  var goingOut = !m.excluded;
  var avail = bx.lastMirrors.filter(function (r) { return r && r.up && !r.excluded; }).length;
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
