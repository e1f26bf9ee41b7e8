// The signed build catalog, the installable channels and the rows' marks.

function catalogRows(list) {
  if (!Array.isArray(list)) return [];
  return list.map(function (b) {
    b = b && typeof b === 'object' ? b : {};
    return {
      date: b.date,
      name: b.name,
      // A channel becomes a product key in commands; only a non-empty text counts.
      channel: typeof b.channel === 'string' && b.channel !== '' ? b.channel : null,
      status: b.status ? b.status : 'available',
    };
  });
}

function applyCatalog(answer) {
  var a = answer && typeof answer === 'object' ? answer : {};
  CATALOG = {
    client: catalogRows(a.clients),
    ragexe: catalogRows(a.ragexes),
    quill: CATALOG.quill,
    lang: CATALOG.lang,
  };
  ['client', 'ragexe'].forEach(function (kind) {
    var rows = CATALOG[kind];
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].channel && rows[i].status !== 'soon') { selected[kind] = rows[i].channel; break; }
    }
  });
  try { renderTabs(); } catch (e) { /* chips repaint on the next change */ }
}

function availChannels() {
  var out = [];
  ['client', 'ragexe'].forEach(function (kind) {
    (CATALOG[kind] || []).forEach(function (row) {
      if (row && row.channel && row.status !== 'soon' && out.indexOf(row.channel) < 0) out.push(row.channel);
    });
  });
  return out.length ? out : ['client', 'ragexe'];
}

var INSTALLED_STATES = ['uptodate', 'complete', 'verifying', 'downloading'];

function syncBuild(channel) {
  var row = null;
  ['client', 'ragexe'].forEach(function (kind) {
    if (!row) row = rowFor(kind, channel);
  });
  var l = live[channel];
  if (row && l) {
    var st = l.phase || (l.status && l.status.state);
    var mark = st === 'update' ? 'update' : INSTALLED_STATES.indexOf(st) >= 0 ? 'installed' : 'new';
    row.mark = mark;
    var s = l.status;
    if (s) {
      var meta;
      if (mark === 'update' && s.plan_bytes) {
        meta = fmtSize(s.plan_bytes) + ' to update';
      } else {
        var size = s.bytes ? fmtSize(s.bytes) : '';
        var files = s.files ? fmtN(s.files) + (s.files === 1 ? ' file' : ' files') : '';
        meta = size + (size && files ? ' · ' : '') + files;
      }
      row.meta = meta || row.name;
      noteVerifiedStatus(s);
    }
  }
  try { renderTabs(); } catch (e) { /* chips repaint on the next change */ }
}

// Shows a channel's display state from its phase. The live model replaces
// this with its own once it is wired; until then a channel paints as it is.
function showChannel(ch) {
  if (typeof show === 'function') { show(ch); return; }
  if (ch === activeTab) render();
}

onSelectBuild = function (kind, channel) {
  if (typeof leaveGateHall === 'function') leaveGateHall();
  if (kind === 'lang') {
    if (typeof langEraSelected === 'function') langEraSelected(channel);
    return;
  }
  if (kind === 'quill') {
    if (typeof quillSelected === 'function') quillSelected();
    return;
  }
  var l = ensureLive(channel);
  if (l.status) {
    showChannel(channel);
    if (l.status.dir) recheckQuietly(channel);
  } else if (typeof refresh === 'function') {
    refresh(channel);
  } else {
    render();
  }
  syncBuild(channel);
};

// Files may have changed on disk while another tab was shown: ask again
// without showing "checking". A late answer or one owned by a job changes nothing.
function recheckQuietly(channel) {
  var l = ensureLive(channel);
  var gen = l.gen || 0;
  inv('status', { product: channel }).then(function (s) {
    if ((l.gen || 0) !== gen || !s || s.busy) return;
    l.status = s;
    l.phase = s.state;
    if (typeof updateMirrors === 'function' && s.mirrors) updateMirrors(s.mirrors);
    syncBuild(channel);
    if (channel === activeTab) showChannel(channel);
  }, function () { /* a quiet re-check that fails keeps what is shown */ });
}
