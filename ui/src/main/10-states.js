// Display states of the install screen. The figures below are the standalone
// demonstration's; in the application they are emptied before the first paint
// and the live model writes real values per channel.

var escText = qx.ui.escText, MOCK = qx.state.MOCK;
qx.ui.kv = kv;
qx.ui.tick = tick;

qx.ui.C_RING = 703.7; // 2 * PI * 112, the ring's circumference in drawing units

var DEMO_DIR = 'C:\\Games\\VELKOR28\\Ragnarok';

function kv(k, v, rest) {
  return '<span class="k">' + k + '</span> <span class="v">' + v + '</span>' + (rest || '');
}
function tick(t) { return ' <span class="ok">' + t + '</span>'; }

qx.ui.PATH_HTML =
  '<div class="pathrow"><span class="path">' + escText(DEMO_DIR) + '</span>' +
  '<button type="button" class="ghost">BROWSE…</button><span class="free">212.4 GB free</span></div>' +
  '<div class="notice">existing client files detected · they\u2019ll be <b>verified &amp; adopted</b>, not re-downloaded</div>';

qx.ui.EXE_HTML =
  '<div class="exerow">sha256 <b>4dfa8b2e…9c28</b> <span class="ok">✓</span> · previous exe kept as <b>Ragexe_2025-07-16.exe.bak</b></div>';

qx.state.STATES = {
  install: {
    verb: 'READY TO INSTALL', subHtml: '4.10 GB · 6,525 files · later updates are delta-only',
    fill: 0, ring: 0, mode: 'empty', extra: 'path',
    buttons: [['INSTALL', '', 'downloading'], ['ADOPT EXISTING', 'ghost', 'checking']],
    railFileHtml: kv('status', 'not installed'), railRate: '-', rateN: 0, railVerHtml: kv('verified', '-'),
  },
  checking: {
    verb: 'CHECKING FILES', subHtml: 'comparing local files against manifest 2026-07-02 · signature ✓',
    fill: 1, ring: 'indet', mode: 'calm', buttons: [],
    railFileHtml: kv('scan', 'System/…/jobinheritlist.lub'), railRate: '-', rateN: 0, railVerHtml: kv('checked', '2,114 / 6,525'),
  },
  downloading: {
    verb: 'DOWNLOADING', subHtml: 'about 6 minutes left · Amsterdam isn\u2019t responding · continuing on 4 mirrors',
    fill: 0.395, ring: 0.395, mode: '', pct: '39', pctS: '.5%', gb: '1.62 / 4.10 GB',
    buttons: [['PAUSE', '', 'paused'], ['OPEN FOLDER', 'ghost', null]],
    railFileHtml: kv('file', 'data.grf', ' · segment 19/58'), railRate: '57.7 MB/s', rateN: 57.7,
  },
  verifying: {
    verb: 'VERIFYING', subHtml: '3,942 / 6,525 files · sha256 per file, per segment on data.grf',
    fill: 1, ring: 0.604, mode: 'scan', pct: '60', pctS: '.4%', gb: '3,942 / 6,525 files', buttons: [],
    railFileHtml: kv('verify', 'data/sprite/…/novice_f.spr'), railRate: '-', rateN: 0,
    railVerHtml: kv('verified', '3,942 / 6,525') + tick('sha256 ✓'),
  },
  paused: {
    verb: 'PAUSED', verbCls: 'dim', subHtml: '1.62 / 4.10 GB · segments are saved, resume anytime',
    fill: 0.395, ring: 0.395, mode: 'frozen', pct: '39', pctS: '.5%', gb: '1.62 / 4.10 GB',
    buttons: [['RESUME', '', 'downloading'], ['OPEN FOLDER', 'ghost', null]],
    railFileHtml: kv('file', 'data.grf', ' · segment 19/58'), railRate: '0.0 MB/s', rateN: 0,
  },
  error: {
    verb: 'DOWNLOAD FAILED', verbCls: 'alarm',
    subHtml: 'Disk full at ' + escText(DEMO_DIR) + ' · 2.48 GB more needed, then retry',
    fill: 0.395, ring: 0.395, mode: 'error', pct: '39', pctS: '.5%', gb: '1.62 / 4.10 GB',
    buttons: [['RETRY', '', 'downloading'], ['VIEW LOG', 'ghost', '__console']],
    railFileHtml: kv('file', 'data.grf', ' · segment 19/58'), railRate: '-', rateN: 0,
  },
  complete: {
    verb: 'FINISHING', subHtml: 'closing out the last segments…',
    fill: 1, ring: 'follow', mode: '', pct: '', gb: '', buttons: [],
    railFileHtml: kv('file', 'data.grf', ' · segment 58/58'), railRate: '61.2 MB/s', rateN: 61,
  },
  uptodate: {
    verb: 'UP TO DATE', subHtml: 'Client 2025-07-16 · Release 2026-07-02',
    fill: 1, ring: 1, mode: 'calm', bright: true, pct: '100', pctS: '%', gb: 'all 6,525 files verified',
    buttons: [['LAUNCH CLIENT', '', null], ['OPEN FOLDER', 'ghost', null]],
    railFileHtml: kv('status', 'verified'), railRate: '-', rateN: 0,
  },
  forced: {
    verb: 'UPDATE REQUIRED', verbCls: 'alarm',
    subHtml: 'A required QUILLARC update is ready · click Update now to install it and restart',
    fill: 0, ring: 'indet', mode: 'empty', buttons: [['UPDATE NOW', '', 'uptodate']],
    railFileHtml: kv('launcher', 'update required'), railRate: '-', rateN: 0,
  },
};

// Ragexe overrides, merged over the base entry for channels of the ragexe kind.
qx.state.RX = {
  install: {
    verb: 'READY TO DOWNLOAD', subHtml: 'Ragexe only · for installs that already have the data · 16.1 MB',
    extra: '', buttons: [['DOWNLOAD', '', 'downloading']], railFileHtml: kv('status', 'no exe present'),
  },
  downloading: {
    subHtml: 'a few seconds left', pct: '38', pctS: '.5%', gb: '6.2 / 16.1 MB',
    railFileHtml: kv('file', 'Ragexe.exe', ' · 6.2 / 16.1 MB'), railRate: '12.8 MB/s', rateN: 12.8,
  },
  verifying: { subHtml: 'sha256 + ed25519 release signature', pct: '', gb: '', railFileHtml: kv('verify', 'Ragexe.exe') },
  uptodate: {
    subHtml: 'Ragexe 2025-07-16 · community build · QUILL patch set', gb: '16.1 MB · verified', extra: 'exe',
    buttons: [['RE-VERIFY', 'ghost', 'verifying'], ['OPEN FOLDER', 'ghost', null]],
    railFileHtml: kv('file', 'Ragexe.exe', ' · 16.1 MB'),
  },
  paused: { gb: '6.2 / 16.1 MB', subHtml: '6.2 / 16.1 MB · resume anytime', railFileHtml: kv('file', 'Ragexe.exe') },
  error: { gb: '6.2 / 16.1 MB', railFileHtml: kv('file', 'Ragexe.exe') },
};

qx.state.activeTab = 'client';
qx.state.tabState = MOCK ? { client: 'downloading', ragexe: 'uptodate' } : { client: 'checking', ragexe: 'checking' };
qx.state.completing = false;

// The application never shows a canned figure: a value the native side has not
// sent yet stays empty until the live model writes it. Beyond the fields the
// live model always rewrites first, the install, verifying and up-to-date lines
// are cleared too, so no path ever shows a demo size or date.
if (!MOCK) {
  (function () {
    var EMPTY = {
      checking: ['subHtml', 'railFileHtml', 'railVerHtml'],
      downloading: ['subHtml', 'pct', 'pctS', 'gb', 'railFileHtml', 'railRate', '#fill', '#ring', '#rateN'],
      paused: ['subHtml', 'pct', 'pctS', 'gb', 'railFileHtml', '#fill', '#ring'],
      verifying: ['pct', 'pctS', 'gb', 'subHtml', 'railFileHtml', 'railVerHtml'],
      install: ['subHtml'],
      uptodate: ['subHtml', 'gb'],
      error: ['subHtml', 'pct', 'pctS', 'gb', 'railFileHtml', '#fill', '#ring'],
      complete: ['railFileHtml', 'railRate', '#rateN'],
    };
    Object.keys(EMPTY).forEach(function (st) {
      EMPTY[st].forEach(function (f) {
        if (f.charAt(0) === '#') qx.state.STATES[st][f.slice(1)] = 0;
        else qx.state.STATES[st][f] = '';
      });
    });
    qx.state.STATES.install.extra = '';
    qx.state.STATES.uptodate.extra = '';
    // The demonstration's buttons only paint another state; in the
    // application a button either does what the live model gives it or is absent.
    Object.keys(qx.state.STATES).forEach(function (st) { qx.state.STATES[st].buttons = []; });
    Object.keys(qx.state.RX).forEach(function (st) { delete qx.state.RX[st].buttons; });
  })();
}
