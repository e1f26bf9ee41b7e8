// The activity log and the outbound links.

bx.logLine = logLine;
bx.openExtRow = openExtRow;

bx.setTimeFmt = setTimeFmt;

// The player's clock as the last run knew it, so that the lines of a start,
// logged before the settings arrive, carry the same clock as the rest.
bx.timeFmt = '12h';
try { if (window.localStorage.getItem('qx.timeFmt') === '24h') bx.timeFmt = '24h'; } catch (e) { /* 12-hour */ }
var consoleEl = document.getElementById('console');
var CONSOLE_MAX = 200;

function setTimeFmt(tf) {
  bx.timeFmt = tf === '24h' ? '24h' : '12h';
  try { window.localStorage.setItem('qx.timeFmt', bx.timeFmt); } catch (e) { /* the next start begins with 12-hour */ }
}

function two(n) { return (n < 10 ? '0' : '') + n; }

function fmtTime() {
  var d = new Date();
  var h = d.getHours(), m = two(d.getMinutes()), s = two(d.getSeconds());
  if (bx.timeFmt === '24h') return two(h) + ':' + m + ':' + s;
  return two(h % 12 === 0 ? 12 : h % 12) + ':' + m + ':' + s + ' ' + (h < 12 ? 'AM' : 'PM');
}

// The last message and how often it came in a row within a minute of its
// first line: such a repeat only updates that console line's count, and the
// log file gets the count once another line comes (as "last message
// repeated N times"). A repeat after the minute starts a line of its own.
var FOLD_MS = 60000;
var lastMsg = null, lastAt = 0, repeats = 0;

function appendLog(line) {
  bx.inv('append_log', { line: line }).catch(function () { /* the log file is best effort */ });
}

// One line to the console and the log file; the console keeps the last 200.
function logLine(msg) {
  var text = msg == null ? '' : String(msg);
  var stamp = fmtTime();
  var now = Date.now();
  if (text === lastMsg && now >= lastAt && now - lastAt < FOLD_MS && consoleEl.lastElementChild) {
    repeats++;
    consoleEl.lastElementChild.textContent = stamp + '  (×' + (repeats + 1) + ') ' + text;
    return;
  }
  if (repeats) appendLog(stamp + '  last message repeated ' + repeats + (repeats === 1 ? ' time' : ' times'));
  lastMsg = text;
  lastAt = now;
  repeats = 0;
  var line = stamp + '  ' + text;
  appendLog(line);
  var div = document.createElement('div');
  div.textContent = line;
  consoleEl.appendChild(div);
  while (consoleEl.children.length > CONSOLE_MAX) consoleEl.removeChild(consoleEl.firstElementChild);
  consoleEl.scrollTop = consoleEl.scrollHeight;
}

function openExt(url) {
  bx.inv('open_url', { url: url }).catch(function (e) { bx.logLine('open failed: ' + e); });
}

function openExtRow(event, what) {
  var el = event.target && event.target.closest ? event.target.closest('[data-ext]') : null;
  if (!el) return false;
  var key = el.getAttribute('data-ext');
  var url = Object.prototype.hasOwnProperty.call(bx.FAQ_LINKS, key) ? bx.FAQ_LINKS[key] : null;
  if (url) openExt(url);
  else bx.logLine(what + ': no url for ' + key);
  return true;
}

(function wireLinks() {
  document.querySelectorAll('.titlebar .xicon').forEach(function (icon) {
    var tip = (icon.getAttribute('title') || '').toLowerCase();
    if (tip.indexOf('github') >= 0) return; // the source popover owns it
    if (tip.indexOf('discord') >= 0) {
      icon.style.cursor = 'pointer';
      icon.addEventListener('click', function (e) { e.preventDefault(); openExt(bx.LINKS.discord); });
    }
  });
  document.querySelectorAll('.gh-pop .gh-src').forEach(function (row) {
    row.addEventListener('click', function (e) {
      e.preventDefault();
      openExt(row.getAttribute('data-gh') === 'roeng' ? bx.LINKS.darezuvirar : bx.LINKS.github);
    });
  });
  document.querySelectorAll('.credit .ktv').forEach(function (a) {
    a.style.cursor = 'pointer';
    a.addEventListener('click', function (e) { e.preventDefault(); openExt(bx.LINKS.ktv); });
  });
  var site = document.getElementById('site-chip');
  if (site) site.addEventListener('click', function (e) { e.preventDefault(); openExt(bx.LINKS.site); });
  document.querySelectorAll('.dp-row').forEach(function (row) {
    var m = row.querySelector('.m');
    if (m && m.textContent.toUpperCase().indexOf('COFFEE') >= 0) {
      row.addEventListener('click', function () { openExt(bx.LINKS.coffee); });
    }
  });
  var faq = document.querySelector('.faq');
  if (faq) {
    faq.addEventListener('click', function (e) { bx.openExtRow(e, 'faq'); });
    faq.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      if (bx.openExtRow(e, 'faq')) e.preventDefault();
    });
  }
})();
