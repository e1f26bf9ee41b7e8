// The portal's water level. The skins' full drawing builds on this; here it
// keeps the level, eases it towards the state's target and, during the
// completion sequence, drives the ring so it closes as the portal fills.

var water = { level: 0, target: 0, mode: '', raf: 0 };
var sparkTarget = 0; // fallback rate for the rail's sparkline

function setWaterTarget(fill, mode) {
  water.target = Math.max(0, Math.min(1, Number(fill) || 0));
  water.mode = mode || '';
  if (REDUCED) {
    // Drawn once, statically, whenever the state changes.
    water.level = water.target;
    if (completing) setRing(Math.min(1, water.level + 0.002));
    drawWater();
    return;
  }
  if (!water.raf) water.raf = requestAnimationFrame(waterFrame);
}

function setWaterLevel(level) {
  water.level = Math.max(0, Math.min(1, Number(level) || 0));
  drawWater();
}

function waterFrame() {
  water.raf = 0;
  var d = water.target - water.level;
  // The finishing sequence fills slower so the flash lands on a full portal.
  var rate = completing ? 0.025 : 0.08;
  water.level = Math.abs(d) < 0.0005 ? water.target : water.level + d * rate;
  if (completing) setRing(Math.min(1, water.level + 0.002));
  drawWater();
  if (water.level !== water.target || completing) water.raf = requestAnimationFrame(waterFrame);
}

function drawWater() {
  var cv = $('water');
  if (!cv || !cv.getContext) return;
  var g = cv.getContext('2d');
  if (!g) return;
  var w = cv.width, h = cv.height;
  g.clearRect(0, 0, w, h);
  if (water.level <= 0) return;
  var top = h * (1 - water.level);
  var css = getComputedStyle(document.body);
  var accent = (css.getPropertyValue('--portal') || '#4FB6E0').trim();
  if (water.mode === 'error') accent = (css.getPropertyValue('--alarm') || '#C24C3F').trim();
  g.save();
  g.beginPath();
  g.arc(w / 2, h / 2, w / 2, 0, Math.PI * 2);
  g.clip();
  var grad = g.createLinearGradient(0, top, 0, h);
  grad.addColorStop(0, accent);
  grad.addColorStop(1, 'rgba(7, 10, 14, 0.2)');
  g.globalAlpha = water.mode === 'frozen' ? 0.35 : 0.55;
  g.fillStyle = grad;
  g.fillRect(0, top, w, h - top);
  g.restore();
}
