// The pace of the page's decorative motion. The style sheet holds every
// endless animation still; while work is on show (the body's `motion` mark:
// a check, a download, a repair, a finish) this clock moves them all
// together, one step every STEP_MS, so the window draws a few small frames a
// second between the core's ticks instead of sixty. Each animation's place is
// read from one page-wide time, so an element drawn anew by a tick carries on
// where the old one was.
// The starfield spans the whole window, so each of its steps repaints all of
// it: its stars step once every STAR_STEPS steps, and its nebula (a drift of
// 46 s that no eye follows at this pace) holds still.
// Nothing steps on a settled screen, in a hidden window or under reduced
// motion. Other painters that move with the decoration (the portal's water)
// join with qx.ui.onMotionStep.
var REDUCED = qx.state.REDUCED;
var STEP_MS = 250;
var STAR_STEPS = 4;
var clock = { timer: 0, hidden: document.visibilityState === 'hidden', count: 0, joined: [] };

// Steps taken since load, for the page's own checks.
qx.state.motionSteps = 0;
qx.ui.paceMotion = paceMotion;
qx.ui.onMotionStep = function (fn) { clock.joined.push(fn); };
qx.ui.motionStepMs = STEP_MS;

// Which endless animations a step moves: none of the nebula's; the stars'
// only on every STAR_STEPS-th step.
function moves(a, stars) {
  var e = a.effect;
  if (!e || !e.target || !e.getTiming || e.getTiming().iterations !== Infinity) return false;
  var t = e.target;
  if (t.classList.contains('nebula')) return false;
  if (t.classList.contains('star')) return stars;
  return true;
}

function step() {
  clock.timer = 0;
  if (!wanted()) return;
  var now = performance.now();
  var stars = clock.count % STAR_STEPS === 0;
  clock.count++;
  // All read first, then all moved: reading an animation's timing brings
  // style up to date, so a read after each move would restyle once per animation.
  var moving = document.getAnimations().filter(function (a) { return moves(a, stars); });
  moving.forEach(function (a) { a.currentTime = now; });
  qx.state.motionSteps++;
  clock.joined.forEach(function (fn) { fn(STEP_MS); });
  schedule();
}

function wanted() {
  return !REDUCED && !clock.hidden && document.body.classList.contains('motion');
}

function schedule() {
  if (!clock.timer && wanted()) clock.timer = setTimeout(step, STEP_MS);
}

function stop() {
  if (clock.timer) clearTimeout(clock.timer);
  clock.timer = 0;
}

// Called whenever the `motion` mark may have changed: starts or stops the clock.
function paceMotion() {
  if (wanted()) schedule();
  else stop();
}

document.addEventListener('visibilitychange', function () {
  clock.hidden = document.visibilityState === 'hidden';
  paceMotion();
});
