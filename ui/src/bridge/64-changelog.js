// Release notes of an update channel, fetched from the mirrors. The chips
// filter the notes (they never switch the channel); the offer line switches
// through the settings' confirmed switch.

bx.clPaintChips = clPaintChips;
bx.loadChangelog = loadChangelog;

var clView = 'stable';
var clAsked = 0; // raised per fetch: only the answer to the latest one paints

var CL_EMPTY = {
  beta: '<b>No beta notes yet.</b><br>Nothing has been published to the beta channel. When a beta build ships, what changed in it shows up here.',
  stable: '<b>No release notes yet.</b><br>The mirrors publish no notes for this channel yet. When a release ships with notes, they show up here.',
};
var CL_OFFER = {
  beta: '<span class="cl-ot">You\'re on <b>stable</b>. These are the beta builds, released early and before they\'re finished.</span>' +
    '<button type="button" class="cl-go" data-cl-go="beta">SWITCH TO BETA</button>',
  stable: '<span class="cl-ot">You\'re on <b>beta</b>. These are the finished releases, which may be behind the build you\'re running.</span>' +
    '<button type="button" class="cl-go" data-cl-go="stable">SWITCH TO STABLE</button>',
};

function clRender(markup) {
  var list = document.getElementById('log-list');
  if (list) list.innerHTML = markup;
}

// A refusal that says the file is missing means nothing was published; any
// other refusal means no notes could be fetched and checked.
function clUnavailable(e) {
  var missing = /\b404\b|not found|not published/i.test(String(e == null ? '' : e));
  return '<div class="cl-empty">' + (missing
    ? '<b>No release notes are published yet.</b><br>The mirrors answer, but they hold no notes for this channel. When a release ships with notes, they show up here.'
    : '<b>Release notes are unavailable.</b><br>The mirrors could not be reached. Check your connection and open this tab again.') + '</div>';
}

function clEmpty() { return '<div class="cl-empty">' + CL_EMPTY[clView] + '</div>'; }

function clPaintChips() {
  document.querySelectorAll('[data-cl]').forEach(function (c) { c.classList.toggle('on', c.getAttribute('data-cl') === clView); });
  var offer = document.getElementById('cl-offer');
  if (!offer) return;
  var mine = qx.hooks.channel ? qx.hooks.channel() : 'stable';
  if (mine === clView) {
    offer.classList.remove('show');
    offer.innerHTML = '';
  } else {
    offer.innerHTML = CL_OFFER[clView];
    offer.classList.add('show');
  }
}

// Escaped like every outside text; then only the literal bold tags come
// back as markup.
function clLine(s) {
  return bx.escText(s).replace(/&lt;(\/?)b&gt;/g, '<$1b>');
}

function renderChangelog(entries) {
  if (!Array.isArray(entries) || !entries.length) { clRender(clEmpty()); return; }
  clRender(entries.map(function (en, i) {
    en = en && typeof en === 'object' ? en : {};
    var past = i > 0;
    var chips = Array.isArray(en.chips) ? en.chips : [];
    var body = Array.isArray(en.body) ? en.body : [];
    return '<div class="log-entry' + (past ? ' past' : '') + '">' +
      '<div class="log-marker"><span class="d"></span><span class="l"></span></div>' +
      '<div class="log-main"><div class="log-head"><span class="log-date">' + bx.escText(en.date) + '</span>' +
      chips.map(function (c) { return '<span class="log-chip' + (past ? ' quiet' : '') + '">' + bx.escText(c) + '</span>'; }).join('') +
      '</div><div class="log-title">' + bx.escText(en.title) + '</div>' +
      '<ul class="log-body">' + body.map(function (b) { return '<li>' + clLine(b) + '</li>'; }).join('') + '</ul></div></div>';
  }).join(''));
}

function loadChangelog(channel) {
  clView = channel === 'beta' ? 'beta' : 'stable';
  bx.clPaintChips();
  var asked = ++clAsked, view = clView;
  bx.inv('fetch_changelog', { channel: view }).then(function (r) {
    if (asked !== clAsked) return;
    if (Array.isArray(r) && r.length) renderChangelog(r);
    else clRender(clEmpty());
  }, function (e) {
    if (asked !== clAsked) return;
    // The page's own notes describe releases nobody published here: only
    // notes the mirrors sign are shown in the application.
    clRender(view === 'beta' ? clEmpty() : clUnavailable(e));
    if (view !== 'beta') bx.logLine('changelog: unavailable · ' + e);
  });
}

document.addEventListener('click', function (e) {
  if (!e.target.closest) return;
  var chip = e.target.closest('[data-cl]');
  if (chip) { bx.loadChangelog(chip.getAttribute('data-cl')); return; }
  var go = e.target.closest('[data-cl-go]');
  if (go && qx.hooks.switchChannel) qx.hooks.switchChannel(go.getAttribute('data-cl-go'));
});
