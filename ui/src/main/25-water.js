// The portal's water and the rail's sparkline, and the page's motion mark.
// A canvas is drawn again only while it is on screen, the window is shown and
// what it draws is changing: the water once per step of the motion clock
// (main/24-motion.js) during a check, a download or a verification, and once
// per animation frame while it eases to its level after one and through a
// finish; the sparkline once per sample while a rate moves it. Otherwise it keeps its last
// frame and asks for none. Under reduced motion neither loops: the water is
// drawn once, still, whenever its state, the skin or its size changes, and
// the sparkline once per new rate.

var REDUCED = qx.state.REDUCED, $ = qx.ui.$;
qx.ui.setWaterTarget = setWaterTarget;
qx.ui.setWaterLevel = setWaterLevel;
qx.ui.drawWater = drawWater;
qx.ui.startCanvases = startCanvases;
qx.ui.settle = settle;

// Frames drawn on the two canvases since load.
qx.state.canvasFrames = 0;

// Seeded Lehmer generators, so the stars and bubbles lie the same on every launch.
function lcg(seed) {
  var s = seed;
  return function () { s = (s * 16807) % 2147483647; return s / 2147483647; };
}
qx.ui.rnd = lcg(7);
var rndB = lcg(42);

var DPR2 = Math.min(2, window.devicePixelRatio || 1);
qx.state.water = { level: 0.395, target: 0.395, mode: '', size: 0, t: 0, raf: 0, started: false };
qx.state.sparkTarget = 57.7; // the demonstration's rate, for the standalone sparkline
var bubbles = [];
for (var bi = 0; bi < 7; bi++) {
  bubbles.push({ x: rndB(), r: 0.8 + rndB() * 1.6, sp: 6 + rndB() * 11, ph: rndB() * 6.28, off: rndB() });
}

function setWaterTarget(fill, mode) {
  var target = Math.max(0, Math.min(1, Number(fill) || 0));
  var changed = target !== qx.state.water.target || (mode || '') !== qx.state.water.mode;
  qx.state.water.target = target;
  qx.state.water.mode = mode || '';
  if (REDUCED && changed) {
    qx.state.water.level = qx.state.water.target;
    if (qx.state.completing) qx.ui.setRing(Math.min(1, qx.state.water.level + 0.002));
    qx.ui.drawWater();
  } else if (changed) {
    wakeWater(true);
  }
}

function setWaterLevel(level) {
  qx.state.water.level = Math.max(0, Math.min(1, Number(level) || 0));
  if (REDUCED) qx.ui.drawWater();
  else wakeWater(true);
}

// Backing store follows the canvas's laid-out size; 0 while the stage is hidden.
function sizeWater(cv) {
  var w = cv.clientWidth;
  if (!w || w === qx.state.water.size) return false;
  qx.state.water.size = w;
  cv.width = cv.height = Math.round(w * DPR2);
  return true;
}

function waveY(x, L, t, back) {
  var p = back ? 2.1 : 0;
  var a = (back ? 1.25 : 1) * (qx.state.water.mode === 'calm' ? 0.45 : 1);
  return L + a * 3.0 * Math.sin(x / 34 + t * 1.05 + p) + a * 1.7 * Math.sin(x / 15.5 - t * 1.65 + 1.3 + p) +
    a * 0.8 * Math.sin(x / 8.2 + t * 2.55 + 4.1 + p);
}

function surfacePath(g, S, L, t, back) {
  g.beginPath();
  g.moveTo(-2, waveY(-2, L, t, back));
  for (var x = 0; x <= S + 2; x += 3) g.lineTo(x, waveY(x, L, t, back));
  g.lineTo(S + 2, S + 2);
  g.lineTo(-2, S + 2);
  g.closePath();
}

// One frame: the back wave, the front water, its bubbles and surface line,
// and in "scan" mode the scanning band. `frames` is how many animation
// frames' worth of motion it moves on (0: a still drawing).
function paintWater(frames) {
  var cv = $('water');
  if (!cv || !cv.getContext) return;
  sizeWater(cv);
  var S = qx.state.water.size;
  if (!S) return;
  var g = cv.getContext('2d');
  if (!g) return;
  qx.state.canvasFrames++;
  g.setTransform(DPR2, 0, 0, DPR2, 0, 0);
  g.clearRect(0, 0, S, S);
  var frozen = qx.state.water.mode === 'frozen' || qx.state.water.mode === 'error';
  if (frames) {
    if (!frozen) qx.state.water.t += (qx.state.water.mode === 'calm' ? 0.008 : 0.016) * frames;
    var ease = qx.state.completing ? 0.028 : 0.06;
    qx.state.water.level += (qx.state.water.target - qx.state.water.level) * (1 - Math.pow(1 - ease, frames));
    if (qx.state.completing) qx.ui.setRing(Math.min(1, qx.state.water.level + 0.002));
  }
  var T = qx.state.water.t;
  if (qx.state.water.level > 0.01) {
    var lvl = S * (1 - qx.state.water.level) + (frozen ? 0 : Math.sin(T * 0.45) * 1.6);
    surfacePath(g, S, lvl - 5, T * 0.8, true);
    g.fillStyle = 'rgba(150, 220, 248, 0.16)';
    g.fill();
    surfacePath(g, S, lvl, T, false);
    var grad = g.createLinearGradient(0, lvl - 8, 0, S);
    grad.addColorStop(0, 'rgba(150, 222, 248, 0.92)');
    grad.addColorStop(0.05, 'rgba(96, 184, 232, 0.88)');
    grad.addColorStop(0.32, 'rgba(54, 122, 182, 0.86)');
    grad.addColorStop(1, 'rgba(11, 24, 42, 0.95)');
    g.fillStyle = grad;
    g.fill();
    g.save();
    g.clip();
    var range = S * Math.max(qx.state.water.level, 0.1) + 14;
    g.lineWidth = 1;
    bubbles.forEach(function (b) {
      var y = S + 4 - ((T * b.sp + b.off * range) % range);
      var x = b.x * S + Math.sin(T * 1.3 + b.ph) * 3;
      var fade = Math.max(0, Math.min(1, (y - lvl - 6) / 22));
      g.beginPath();
      g.arc(x, y, b.r, 0, Math.PI * 2);
      g.strokeStyle = 'rgba(190, 232, 250, ' + (0.30 * fade) + ')';
      g.stroke();
    });
    g.restore();
    g.beginPath();
    for (var x = -2; x <= S + 2; x += 3) g[x === -2 ? 'moveTo' : 'lineTo'](x, waveY(x, lvl, T, false));
    var err = qx.state.water.mode === 'error';
    g.lineWidth = 1.4;
    g.strokeStyle = err ? 'rgba(194, 76, 63, 0.75)' : 'rgba(205, 238, 252, 0.85)';
    g.shadowColor = err ? 'rgba(194, 76, 63, 0.8)' : 'rgba(120, 205, 240, 0.9)';
    g.shadowBlur = 7;
    g.stroke();
    g.shadowBlur = 0;
  }
  if (qx.state.water.mode === 'scan') {
    var sy = (T * 38) % (S + 40) - 20;
    var band = g.createLinearGradient(0, sy - 14, 0, sy + 14);
    band.addColorStop(0, 'rgba(140, 215, 245, 0)');
    band.addColorStop(0.5, 'rgba(190, 232, 250, 0.34)');
    band.addColorStop(1, 'rgba(140, 215, 245, 0)');
    g.fillStyle = band;
    g.fillRect(0, sy - 14, S, 28);
    g.fillStyle = 'rgba(220, 242, 252, 0.5)';
    g.fillRect(0, sy - 0.7, S, 1.4);
  }
}

// Still drawing (reduced motion, a skin change, a resize): no easing, no clock.
// Still drawing (reduced motion, a skin change, a resize): no easing, no clock.
function drawWater() { paintWater(0); }

// What the page shows and whether it is changing.
var view = { hidden: document.visibilityState === 'hidden', seen: { water: true, spark: true } };
var LIVELY = { checking: true, downloading: true, verifying: true, complete: true };

// True while the screen on show is busy with work: the endless decorative
// animations run and the water moves only then.
function lively() {
  var tab = qx.state.activeTab;
  var kind = qx.ui.kindOf(tab);
  if (kind === 'quill' || kind === 'lang') return false;
  return qx.state.completing || !!LIVELY[qx.state.tabState[tab]];
}

// Called by every paint of the install screen: marks the body and wakes the
// loops that have something to draw.
function settle() {
  var on = lively();
  document.body.classList.toggle('motion', on);
  qx.ui.paceMotion();
  wakeWater(false);
  wakeSpark();
}

function waterShown() {
  return !REDUCED && !view.hidden && view.seen.water;
}

// Whether the water wants a frame per animation frame: through a finish, and
// while it eases to a level with no work on show. During work it moves with
// the motion clock's steps instead.
function waterWanted() {
  if (!waterShown()) return false;
  var w = qx.state.water;
  if (qx.state.completing) return true;
  return Math.abs(w.target - w.level) > 0.0005 && !document.body.classList.contains('motion');
}

qx.ui.onMotionStep(function (ms) {
  if (!waterShown() || qx.state.completing || qx.state.water.raf) return;
  paintWater(ms / 16);
});

// Starts the water's loop when it has something to show; otherwise, when
// asked, draws one still frame (a new level, size or skin).
function wakeWater(redraw) {
  if (qx.state.water.raf) return;
  if (waterWanted()) { qx.state.water.raf = requestAnimationFrame(waterLoop); return; }
  // During work the motion clock's next step draws it.
  if (redraw && waterShown() && !document.body.classList.contains('motion')) paintWater(0);
}

function waterLoop() {
  qx.state.water.raf = 0;
  paintWater(1);
  if (waterWanted()) qx.state.water.raf = requestAnimationFrame(waterLoop);
}

// The rail's sparkline: 46 samples, one every 24 frames' time (about 0.4 s).
// It is drawn once per sample, never in between: a frame between two samples
// would draw the same line again.
var SAMPLE_MS = 24 * 16;
var spark = { data: [], cur: 57.7, timer: 0, drawn: '' };
for (var si = 0; si < 46; si++) spark.data.push(0);

function drawSpark() {
  var cv = $('spark');
  if (!cv || !cv.getContext) return;
  var g = cv.getContext('2d');
  if (!g) return;
  spark.drawn = spark.data.join(',');
  qx.state.canvasFrames++;
  g.setTransform(DPR2, 0, 0, DPR2, 0, 0);
  g.clearRect(0, 0, 92, 20);
  var max = Math.max(65, Math.max.apply(null, spark.data));
  g.beginPath();
  spark.data.forEach(function (v, i) { g[i ? 'lineTo' : 'moveTo'](2 * i, 18 - (v / max) * 15); });
  g.lineWidth = 1.2;
  g.strokeStyle = 'rgba(79, 182, 224, 0.8)';
  g.stroke();
  g.lineTo(90, 20);
  g.lineTo(0, 20);
  g.closePath();
  g.fillStyle = 'rgba(79, 182, 224, 0.12)';
  g.fill();
}

// Draws the line unless the canvas already shows these samples.
function redrawSpark() {
  if (spark.data.join(',') !== spark.drawn) drawSpark();
}

function sparkSample() {
  if (typeof qx.state.QX_RATE === 'number') spark.cur = qx.state.QX_RATE;
  else spark.cur += (qx.state.sparkTarget * (0.85 + rndB() * 0.3) - spark.cur) * 0.5;
  spark.data.push(Math.max(0, spark.cur));
  spark.data.shift();
}

// The line is still once every sample equals the rate it is fed: the live
// rate in the application; the demonstration's rate jitters unless it is 0.
function sparkStill() {
  var goal;
  if (typeof qx.state.QX_RATE === 'number') goal = Math.max(0, qx.state.QX_RATE);
  else if (!qx.state.sparkTarget) goal = 0;
  else return false;
  return spark.data.every(function (v) { return Math.abs(v - goal) < 0.01; });
}

// Nothing transfers and the screen on show has settled: the rates of a job
// that ended are history, so the line lies flat at once instead of sliding
// to zero sample by sample.
function sparkSettled() {
  return qx.state.QX_RATE === 0 && !lively();
}

function sparkWanted() {
  return !REDUCED && !view.hidden && view.seen.spark && !sparkStill();
}

function wakeSpark() {
  if (REDUCED) {
    // One sample and one drawing per new rate.
    if (typeof qx.state.QX_RATE !== 'number') return;
    var rate = Math.max(0, qx.state.QX_RATE);
    if (rate === spark.data[spark.data.length - 1]) return;
    sparkSample();
    drawSpark();
    return;
  }
  if (sparkSettled()) {
    stopSpark();
    spark.data = spark.data.map(function () { return 0; });
    if (!view.hidden && view.seen.spark) redrawSpark();
    return;
  }
  if (!spark.timer && sparkWanted()) spark.timer = setTimeout(sparkTick, SAMPLE_MS);
}

function sparkTick() {
  spark.timer = 0;
  sparkSample();
  redrawSpark();
  if (sparkWanted()) spark.timer = setTimeout(sparkTick, SAMPLE_MS);
}

function stopSpark() {
  if (spark.timer) clearTimeout(spark.timer);
  spark.timer = 0;
}

// A canvas out of sight (its skin or view hidden, scrolled away) asks for no
// frames; coming into sight it is drawn again.
function watchSight() {
  if (typeof IntersectionObserver !== 'function') return;
  var io = new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      var name = e.target.id;
      view.seen[name] = e.isIntersecting;
      if (!e.isIntersecting) {
        if (name === 'water') stopWater();
        else stopSpark();
        return;
      }
      if (name === 'water') {
        if (REDUCED) paintWater(0);
        else wakeWater(true);
      } else {
        redrawSpark();
        wakeSpark();
      }
    });
  });
  ['water', 'spark'].forEach(function (id) {
    var el = $(id);
    if (el) { view.seen[id] = false; io.observe(el); }
  });
}

function stopWater() {
  if (qx.state.water.raf) cancelAnimationFrame(qx.state.water.raf);
  qx.state.water.raf = 0;
}

function stopLoops() {
  stopWater();
  stopSpark();
}

// A hidden or minimised window draws nothing; shown again, it catches up.
function watchVisibility() {
  document.addEventListener('visibilitychange', function () {
    view.hidden = document.visibilityState === 'hidden';
    if (view.hidden) { stopLoops(); return; }
    if (REDUCED) { paintWater(0); redrawSpark(); return; }
    wakeWater(true);
    wakeSpark();
  });
}

function startCanvases() {
  var sp = $('spark');
  if (sp) { sp.width = Math.round(92 * DPR2); sp.height = Math.round(20 * DPR2); }
  watchVisibility();
  // A resize is one of the changes that redraws the still water.
  window.addEventListener('resize', function () {
    if (REDUCED) qx.ui.drawWater();
    else wakeWater(true);
  });
  qx.ui.drawWater();
  drawSpark();
  watchSight();
  settle();
}
