// The signed build catalog, the installable channels and the rows' marks.

bx.applyCatalog = applyCatalog;
bx.availChannels = availChannels;
bx.syncBuild = syncBuild;
bx.catalogSigned = false;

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
      // Rows of the signed catalog name their builds (buildDateOf).
      signed: true,
    };
  });
}

function applyCatalog(answer) {
  var a = answer && typeof answer === 'object' ? answer : {};
  bx.catalogSigned = true;
  qx.state.CATALOG = {
    client: catalogRows(a.clients),
    ragexe: catalogRows(a.ragexes),
    quill: qx.state.CATALOG.quill,
    lang: qx.state.CATALOG.lang,
  };
  ['client', 'ragexe'].forEach(function (kind) {
    var rows = qx.state.CATALOG[kind];
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].channel && rows[i].status !== 'soon') { qx.state.selected[kind] = rows[i].channel; break; }
    }
  });
  qx.ui.renderTabs();
}

function availChannels() {
  var out = [];
  ['client', 'ragexe'].forEach(function (kind) {
    (qx.state.CATALOG[kind] || []).forEach(function (row) {
      if (row && row.channel && row.status !== 'soon' && out.indexOf(row.channel) < 0) out.push(row.channel);
    });
  });
  return out.length ? out : ['client', 'ragexe'];
}

function syncBuild(channel) {
  var row = null;
  ['client', 'ragexe'].forEach(function (kind) {
    if (!row) row = qx.ui.rowFor(kind, channel);
  });
  var l = bx.live[channel];
  if (row && l) {
    // The row reads the display state the stage reads; a check that could
    // not judge still knows the release the folder holds.
    var mark = bx.DISPLAY[bx.recordKey(channel)].mark;
    if (mark === 'unknown' && l.held) mark = 'installed';
    row.mark = mark;
    var s = l.status;
    if (s) {
      var meta;
      if (mark === 'update' && s.plan_bytes) {
        meta = bx.fmtSize(s.plan_bytes) + ' to update';
      } else {
        var size = s.bytes ? bx.fmtSize(s.bytes) : '';
        var files = s.files ? bx.fmtN(s.files) + (s.files === 1 ? ' file' : ' files') : '';
        meta = size + (size && files ? ' · ' : '') + files;
      }
      row.meta = meta || row.name;
      // A build the signed catalog does not know is named by the mirror's release.
      if (!row.signed) row.date = bx.buildName(channel, qx.ui.kindOf(channel));
      bx.noteVerifiedStatus(s);
    }
  }
  qx.ui.renderTabs();
}

qx.hooks.onSelectBuild = function (kind, channel) {
  bx.hideGates();
  if (kind === 'lang') {
    bx.langEraSelected(channel);
    return;
  }
  if (kind === 'quill') {
    bx.quillSelected();
    return;
  }
  var l = bx.ensureLive(channel);
  if (l.status) {
    bx.show(channel);
    if (l.status.dir) bx.recheck(channel);
  } else {
    bx.refresh(channel);
  }
  bx.syncBuild(channel);
};

// The dropdowns' footers claim a signature only where one was checked: the
// signed catalog for the client and Ragexe lists, a signed translation
// release for the language list.
function trustText(kind) {
  if (kind === 'client' || kind === 'ragexe') {
    return bx.catalogSigned ? 'VERIFIED CATALOG · ED25519' : 'BUILT-IN LIST · NO SIGNED CATALOG';
  }
  var w = bx.lang || {};
  if (w.latest || w.installed) return 'SIGNED · ED25519 · DArezuvirAR';
  return (w.answered ? 'NOTHING PUBLISHED YET' : 'NOT CHECKED YET') + ' · DArezuvirAR';
}

function paintTrust() {
  ['client', 'ragexe', 'lang'].forEach(function (kind) {
    var dd = document.getElementById('dd-' + kind);
    var trust = dd && dd.querySelector('.trust');
    if (!trust) return;
    var lock = trust.querySelector('svg');
    trust.textContent = ' ' + trustText(kind);
    if (lock) trust.insertBefore(lock, trust.firstChild);
  });
}

(function () {
  var pageRenderTabs = qx.ui.renderTabs;
  qx.ui.renderTabs = function () {
    pageRenderTabs.apply(this, arguments);
    paintTrust();
  };
  paintTrust();
})();
