// Painting the install screen from the active tab's display state.

var $ = qx.ui.$,
  C_RING = qx.ui.C_RING,
  MOCK = qx.state.MOCK,
  PATH_HTML = qx.ui.PATH_HTML,
  EXE_HTML = qx.ui.EXE_HTML,
  tick = qx.ui.tick,
  kv = qx.ui.kv;
qx.ui.cfg = cfg;
qx.ui.setRing = setRing;
qx.ui.render = render;
qx.ui.setState = setState;
qx.ui.startComplete = startComplete;

// The entry for the active tab; ragexe channels get their overrides merged in
// as a new object so the shared table is never changed by a paint.
function cfg() {
  var st = qx.state.tabState[qx.state.activeTab];
  var base = qx.state.STATES[st] || {};
  if (qx.ui.kindOf(qx.state.activeTab) === 'ragexe') return Object.assign({}, base, qx.state.RX[st] || {});
  return base;
}

function setRing(p) {
  var prog = $('prog'), head = $('head');
  // remove() writes the attribute even when the class is absent; toggle does not.
  prog.classList.toggle('indet', false);
  // A round line cap paints a dot even at 0, so tiny fractions hide the ring.
  var vis = p > 0.005;
  setShown(prog, vis);
  setShown(head, vis);
  setStyle(prog, 'strokeDasharray', (C_RING * p) + ' ' + (C_RING * (1 - p)));
  setStyle(prog, 'strokeDashoffset', '0');
  var a = p * 2 * Math.PI;
  setAttr(head, 'cx', String(125 + 112 * Math.cos(a)));
  setAttr(head, 'cy', String(125 + 112 * Math.sin(a)));
}

qx.ui.paintButtons = paintButtons;

// What a demonstration button does: it only paints another state.
function demoRun(target) {
  return function () {
    if (target === '__console') document.body.classList.add('show-console');
    else if (!MOCK) return; // a canned state name is the demonstration's, never a claim in the app
    else if (target === 'complete') qx.ui.startComplete();
    else if (target) qx.ui.setState(target);
  };
}

// Paints the buttons {id, text, cls, run} into `box`, keeping each element
// whose button is still there at its place: a press that lands between two
// repaints reaches the same element and the action the latest paint gave it.
function paintButtons(box, buttons) {
  if (!box) return;
  var kids = box.children;
  buttons.forEach(function (b, i) {
    var el = kids[i];
    if (!el || el.getAttribute('data-act') !== b.id) {
      el = document.createElement('button');
      el.type = 'button';
      el.setAttribute('data-act', b.id);
      el.addEventListener('click', function () { if (el.__qxRun) el.__qxRun(); });
      box.insertBefore(el, kids[i] || null);
    }
    el.__qxRun = b.run;
    if (el.textContent !== b.text) el.textContent = b.text;
    if (el.className !== (b.cls || '')) el.className = b.cls || '';
  });
  while (kids.length > buttons.length) box.removeChild(kids[buttons.length]);
}

function stageButtons(list) {
  return (list || []).map(function (b) {
    return Array.isArray(b) ? { id: b[0], text: b[0], cls: b[1], run: demoRun(b[2]) } : b;
  });
}

// A figure is written only when it changed, so a tick that changes nothing
// costs nothing.
// (Another painter may have written the element since: then it is written.)
function setHtml(el, html) {
  if (el.__qxHtml === html && el.innerHTML === el.__qxOut) return;
  el.innerHTML = html;
  el.__qxHtml = html;
  el.__qxOut = el.innerHTML;
}
function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
function setShown(el, on) { var d = on ? '' : 'none'; if (el.style.display !== d) el.style.display = d; }
function setAttr(el, name, value) { if (el.getAttribute(name) !== value) el.setAttribute(name, value); }
// The browser reads a style back in its own form (a dash list with commas),
// so the value written and the one read back are both remembered.
function setStyle(el, name, value) {
  var seen = el.__qxStyle || (el.__qxStyle = {});
  if (seen[name] && seen[name].value === value && el.style[name] === seen[name].out) return;
  el.style[name] = value;
  seen[name] = { value: value, out: el.style[name] };
}
qx.ui.setHtml = setHtml;
qx.ui.setText = setText;
qx.ui.setShown = setShown;
qx.ui.setAttr = setAttr;

function render() {
  qx.ui.settle();
  var k = qx.ui.kindOf(qx.state.activeTab);
  if (k === 'quill' || k === 'lang') return;
  var c = qx.ui.cfg();
  var body = document.body;

  var verb = $('verb');
  setText(verb, c.verb || '');
  var verbCls = 'verb' + (c.verbCls ? ' ' + c.verbCls : '');
  if (verb.className !== verbCls) verb.className = verbCls;
  setHtml($('eta'), c.subHtml || '');

  var readout = $('readout'), lens = $('lens');
  var hasPct = c.pct != null && c.pct !== '';
  setShown(readout, hasPct);
  setShown(lens, hasPct);
  if (hasPct) {
    setHtml($('pct'), qx.ui.escText(String(c.pct)) + '<small>' + qx.ui.escText(c.pctS == null ? '' : String(c.pctS)) + '</small>');
    setText($('gb'), c.gb == null ? '' : String(c.gb));
  }

  paintButtons($('controls'), stageButtons(c.buttons));

  var extra = $('extra');
  setHtml(extra, c.extra === 'path' ? PATH_HTML : c.extra === 'exe' ? EXE_HTML : (c.extraHtml || ''));
  $('stage').classList.toggle('has-extra', extra.innerHTML !== '');

  setHtml($('topnote'), c.topnoteHtml || '');
  body.classList.toggle('show-topnote', !!c.topnoteHtml);

  $('portal').classList.toggle('bright', !!c.bright);
  body.classList.toggle('streams-off', !c.rateN);

  qx.ui.setWaterTarget(c.fill || 0, c.mode || '');

  if (c.ring === 'indet') {
    var prog = $('prog');
    prog.classList.add('indet');
    prog.style.display = '';
    prog.style.strokeDasharray = '';
    prog.style.strokeDashoffset = '';
    $('head').style.display = 'none';
  } else if (c.ring !== 'follow') {
    qx.ui.setRing(Number(c.ring) || 0);
  }

  setHtml($('rail-file'), c.railFileHtml || '');
  setText($('rail-rate'), c.railRate ? String(c.railRate) : '-');
  var railVer = c.railVerHtml;
  if (!railVer) {
    // The application's signature tick lives once, at the rail's right end.
    if (!MOCK) railVer = '';
    else if (k === 'client') railVer = kv('verified', '6,311 / 6,525') + tick('sha256 ✓');
    else railVer = kv('exe', '2025-07-16') + tick('signed ✓');
  }
  setHtml($('rail-ver'), railVer);

  qx.state.sparkTarget = Number(c.rateN) || 0;
}

function setState(s) {
  if (s === 'complete') { qx.ui.startComplete(); return; }
  qx.state.tabState[qx.state.activeTab] = s;
  qx.state.completing = false;
  qx.ui.render();
}

// Each tab's sequence carries a number, so a sequence that was overtaken by a
// newer one (a phase came in, then another completion) never ends the newer.
var completeSeq = {};

function startComplete() {
  var tab = qx.state.activeTab;
  var seq = (completeSeq[tab] = (completeSeq[tab] || 0) + 1);
  qx.state.tabState[tab] = 'complete';
  qx.state.completing = true;
  qx.ui.render();
  setTimeout(function () {
    var flash = $('flash');
    flash.style.opacity = '1';
    $('portal').classList.add('bright');
    setTimeout(function () { flash.style.opacity = '0'; }, 280);
  }, 1500);
  setTimeout(function () {
    if (completeSeq[tab] !== seq || qx.state.tabState[tab] !== 'complete') return;
    qx.state.completing = false;
    if (tab === qx.state.activeTab) qx.ui.setState('uptodate');
    else qx.state.tabState[tab] = 'uptodate';
  }, 2300);
}
