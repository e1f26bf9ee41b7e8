// Settings from the native side and the settings popover: connections, the
// update channel (a confirmed switch that replaces the running build), the
// console clock, the skin, and the reset that forgets every gate and
// preference but no file.

var currentChannel = 'stable';
var lastMinTheme = 'dark';
var UC_NOTE = { stable: 'finished releases, after testing', beta: 'early builds; expect rough edges' };

var settingsPop = document.createElement('div');
settingsPop.className = 'settings-pop';
settingsPop.id = 'settings-pop';
settingsPop.innerHTML =
  '<div class="sp-title">SETTINGS</div>' +
  '<div class="sp-row"><span class="sp-k">connections</span><span class="sp-chips">' +
  ['4', '8', '12', '16'].map(function (n) { return '<button type="button" class="sp-chip" data-w="' + n + '">' + n + '</button>'; }).join('') +
  '</span></div><div class="sp-note">parallel mirror connections, applied to the next download</div>' +
  '<div class="sp-row"><span class="sp-k">updates</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-uc="stable">STABLE</button><button type="button" class="sp-chip beta" data-uc="beta">BETA</button>' +
  '</span></div><div class="sp-note" id="sp-uc-note">' + UC_NOTE.stable + '</div>' +
  '<div class="sp-row"><span class="sp-k">log clock</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-tf="24h">24H</button><button type="button" class="sp-chip" data-tf="12h">AM/PM</button></span></div>' +
  '<div class="sp-row"><span class="sp-k">interface</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-skin="realm">REALM</button><button type="button" class="sp-chip" data-skin="cosmic">COSMIC</button>' +
  '<button type="button" class="sp-chip" data-skin="minimal">MINIMAL</button></span></div>' +
  '<div class="sp-row" id="sp-theme-row"><span class="sp-k">minimal theme</span><span class="sp-chips">' +
  '<button type="button" class="sp-chip" data-mt="dark">DARK</button><button type="button" class="sp-chip" data-mt="light">LIGHT</button></span></div>' +
  '<div class="sp-sep"></div><button type="button" class="sp-danger" id="sp-reset">RESET QUILLARC</button>';
document.body.appendChild(settingsPop);

var resetBg = document.createElement('div');
resetBg.className = 'modal-bg';
resetBg.innerHTML =
  '<div class="modal" role="alertdialog" aria-modal="true"><h3>RESET QUILLARC?</h3>' +
  '<p>This clears your <b>gate list and settings</b>. It does <b>not</b> delete any game files.</p>' +
  '<ul class="m-list"><li>· forgets every gate (your installs stay on disk)</li><li>· resets settings, skin, and mirror choices</li></ul>' +
  '<p>Your clients re-add any time with <b>Add existing folder</b>. To delete a client\u2019s files, use that gate\u2019s menu.</p>' +
  '<div class="m-btns"><button type="button" id="m-cancel">CANCEL</button><button type="button" id="m-confirm">FORGET &amp; RESET</button></div></div>';
document.body.appendChild(resetBg);

// Marks the chip of one row whose attribute equals value (none when no chip
// does).
function markChip(attr, value) {
  settingsPop.querySelectorAll('[' + attr + ']').forEach(function (c) {
    c.classList.toggle('on', value != null && c.getAttribute(attr) === String(value));
  });
}

function paintChannel(ch) {
  currentChannel = ch === 'beta' ? 'beta' : 'stable';
  bx.clPaintChips();
  markChip('data-uc', currentChannel);
  var note = document.getElementById('sp-uc-note');
  note.textContent = UC_NOTE[currentChannel];
  note.classList.toggle('warn', currentChannel === 'beta');
}

function applySkin(skin) {
  skin = skin == null ? '' : String(skin);
  try { window.localStorage.setItem('qx.skin', skin); } catch (e) { /* next start paints the default */ }
  var minimal = skin.indexOf('minimal') === 0;
  var realm = skin === 'realm';
  if (minimal) lastMinTheme = skin === 'minimal-light' ? 'light' : 'dark';
  var bcl = document.body.classList;
  bcl.toggle('minimal', minimal);
  bcl.toggle('minimal-light', skin === 'minimal-light');
  bcl.toggle('realm', realm);
  bx.setRealmWorld(realm);
  markChip('data-skin', minimal ? 'minimal' : realm ? 'realm' : 'cosmic');
  markChip('data-mt', lastMinTheme);
  document.getElementById('sp-theme-row').style.opacity = minimal ? '1' : '0.4';
  bx.paintMinimal();
  bx.paintRealm();
  qx.ui.drawWater();
}

function setSkin(skin) {
  applySkin(skin);
  bx.inv('set_settings', { skin: skin }).catch(function () { /* the page keeps what it shows */ });
  bx.logLine('settings: ' + skin + ' skin');
}

function applySettings(s) {
  s = s && typeof s === 'object' ? s : {};
  bx.setTimeFmt(s.time_format);
  markChip('data-w', s.workers);
  markChip('data-tf', bx.timeFmt);
  paintChannel(s.update_channel || 'stable');
  applySkin(s.skin || 'realm');
}

function readSettings() {
  return bx.inv('get_settings').then(applySettings, function () {
    applySkin('realm');
    paintChannel('stable');
  });
}

function closeSettings() { document.body.classList.remove('show-settings'); }

function askChannelSwitch(ch) {
  if (ch === currentChannel) return;
  var before = currentChannel;
  var beta = ch === 'beta';
  bx.confirmModal({
    title: beta ? 'SWITCH TO BETA' : 'SWITCH TO STABLE',
    body: beta
      ? 'QUILLARC will download the beta build and restart. Beta builds are released early, before they\'re finished, so expect rough edges.'
      : 'QUILLARC will download the stable build and restart. You\'ll go back to finished releases, which may be an older version than the beta you\'re on.',
    ok: 'SWITCH AND RESTART',
    onCancel: function () { paintChannel(before); },
    onOk: function () {
      paintChannel(ch);
      bx.logLine('settings: switching to the ' + ch + ' channel');
      closeSettings();
      bx.suShow(beta ? 'SWITCHING TO BETA' : 'SWITCHING TO STABLE', 0, 'contacting the mirrors\u2026');
      bx.inv('switch_update_channel', { channel: ch }).catch(function (e) {
        // Nothing will follow a refused switch, so its card goes too.
        bx.suHide();
        paintChannel(before);
        bx.logLine('channel switch refused: ' + e);
      });
    },
  });
}

qx.hooks.channel = function () { return currentChannel; };
qx.hooks.switchChannel = function (ch) { askChannelSwitch(ch === 'beta' ? 'beta' : 'stable'); };

settingsPop.addEventListener('click', function (e) {
  var t = e.target.closest('button');
  if (!t) return;
  if (t.id === 'sp-reset') {
    closeSettings();
    document.body.classList.add('show-confirm');
    return;
  }
  if (t.hasAttribute('data-w')) {
    var n = parseInt(t.getAttribute('data-w'), 10);
    markChip('data-w', n);
    bx.inv('set_settings', { workers: n }).catch(function () { /* the page keeps what it shows */ });
    bx.logLine('settings: ' + n + ' connections');
  } else if (t.hasAttribute('data-tf')) {
    bx.setTimeFmt(t.getAttribute('data-tf'));
    markChip('data-tf', bx.timeFmt);
    bx.inv('set_settings', { timeFormat: bx.timeFmt }).catch(function () { /* the page keeps what it shows */ });
    bx.logLine(bx.timeFmt === '24h' ? 'settings: log clock 24-hour' : 'settings: log clock 12-hour (AM/PM)');
  } else if (t.hasAttribute('data-skin')) {
    var sk = t.getAttribute('data-skin');
    setSkin(sk === 'minimal' ? 'minimal-' + lastMinTheme : sk === 'realm' ? 'realm' : 'cosmic');
  } else if (t.hasAttribute('data-mt')) {
    setSkin('minimal-' + t.getAttribute('data-mt'));
  } else if (t.hasAttribute('data-uc')) {
    askChannelSwitch(t.getAttribute('data-uc'));
  }
});

(function wireSettingsLink() {
  var link = document.getElementById('rail-settings');
  if (!link) return;
  function toggle(e) {
    e.stopPropagation();
    document.body.classList.toggle('show-settings');
  }
  link.addEventListener('click', toggle);
  link.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    toggle(e);
  });
  document.addEventListener('click', function (e) {
    if (settingsPop.contains(e.target) || resetBg.contains(e.target)) return;
    closeSettings();
  });
})();

// ---- reset ----

function forgetEverythingShown() {
  bx.availChannels().forEach(function (ch) {
    var gen = bx.live[ch] ? bx.live[ch].gen + 1 : 0;
    bx.live[ch] = { status: null, phase: null, message: '', prog: null, gen: gen };
  });
  bx.resetLangState();
  if (bx.quill) Object.assign(bx.quill, { installed: null, latest: null, update: false, phase: 'idle', prog: null, checking: false, answered: false });
  ['client', 'ragexe', 'quill', 'lang'].forEach(function (kind) {
    (qx.state.CATALOG[kind] || []).forEach(function (row) {
      // Nothing is known after a reset until each row is checked again.
      if (row && row.channel && row.status !== 'soon') row.mark = 'unknown';
    });
  });
  // No step stays marked done from before the reset.
  bx.availChannels().forEach(function (ch) { qx.state.tabState[ch] = 'checking'; });
  qx.ui.renderTabs();
  bx.applyStepBadges();
}

resetBg.addEventListener('click', function (e) {
  if (e.target === resetBg || e.target.id === 'm-cancel') {
    document.body.classList.remove('show-confirm');
    return;
  }
  var btn = e.target.closest('#m-confirm');
  if (!btn || btn.disabled) return;
  btn.disabled = true;
  btn.textContent = 'RESETTING\u2026';
  bx.inv('reset_all').then(function (r) {
    bx.logLine('reset: forgot ' + (Number(r && r.forgot_gates) || 0) + ' gate(s), settings cleared (no files deleted)');
    var channels = bx.availChannels();
    forgetEverythingShown();
    document.body.classList.remove('show-confirm');
    closeSettings();
    channels.forEach(function (ch) { bx.refresh(ch); });
    bx.refreshQuill();
    bx.refreshLang();
    if (qx.ui.kindOf(qx.state.activeTab) === 'lang') bx.paintLang();
    bx.gates = [];
    bx.activeGateId = null;
    bx.setGateChip('');
    bx.loadGates(true);
    // The native side now answers its defaults (the channel kept): show them.
    readSettings();
  }, function (err) {
    bx.logLine('reset failed: ' + err);
    window.alert('Reset failed: ' + err);
  }).then(function () {
    btn.disabled = false;
    btn.textContent = 'FORGET & RESET';
  });
});

readSettings();
