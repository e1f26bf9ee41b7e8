// The demo without a display: quillarc under a private X server, driven as a
// player would drive it — a gate created in the chosen folder, INSTALL
// pressed, the runtime check answered — until the page shows the client up to
// date; then a screenshot of the window.
//
// node scripts/lib/demo_install.mjs <gates folder> <screenshot.png>
// Environment: QX_BUILD_DIR (the build holding quillarc), and the program's
// own (XDG_CONFIG_HOME, QUILLARC_MIRRORS).
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startXvfb, startDriver, openSession, until, QUILLARC } from '../../tests/desktop/lib/rig.mjs';
import { pressInstall, finishedShown, pageReport } from './demo_steps.mjs';

const [gates, shot] = process.argv.slice(2);
if (!gates || !shot) {
  console.error('usage: demo_install.mjs <gates folder> <screenshot.png>');
  process.exit(2);
}

const say = (text) => console.log(`demo: ${text}`);

// A local install of ~21 MB takes seconds; a demo that needs minutes is stuck.
const INSTALL_MS = 180000;

// The page's answer, or why there is none within `ms` (a window whose main
// thread is blocked answers no script).
async function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms / 1000} s`)), ms); });
  try { return await Promise.race([promise, late]); } finally { clearTimeout(timer); }
}

// The quillarc processes of this build: pid, state and each thread's wait.
function quillarcProcesses() {
  const program = realpathSync(QUILLARC);
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== program) continue;
      const stat = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^State:\s*(.*)$/m)?.[1];
      const threads = readdirSync(`/proc/${pid}/task`).map((tid) => {
        const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        let wchan = '';
        try { wchan = readFileSync(`/proc/${pid}/task/${tid}/wchan`, 'utf8').trim(); } catch { /* hidden */ }
        const state = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[0];
        return `${tid} ${comm} ${state} ${wchan}`;
      });
      found.push({ pid, stat, threads });
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// The last lines of the program's log file: beside the program, else under
// the config folder.
function logTail(lines = 30) {
  const walk = (dir, depth) => {
    if (depth > 4 || !dir || !existsSync(dir)) return null;
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isFile() && e.name === 'quillarc.log') return p;
      if (e.isDirectory()) { const f = walk(p, depth + 1); if (f) return f; }
    }
    return null;
  };
  const beside = join(dirname(realpathSync(QUILLARC)), 'quillarc.log');
  const file = existsSync(beside) ? beside : walk(process.env.XDG_CONFIG_HOME, 0);
  return file ? { file, lines: readFileSync(file, 'utf8').trimEnd().split('\n').slice(-lines) } : null;
}

// Everything that says why a demo stopped: the page, the core's own answer,
// the program's threads (with their stacks when gdb may attach) and its log.
async function diagnose(session) {
  say('--- why it stopped ---');
  if (session) {
    try {
      const page = await within(session.run(pageReport), 15000, 'the page');
      say(`page: tab ${page.tab}, state ${page.state}, headline "${page.headline}"` +
        (page.runtimeDialogOpen ? ', runtime dialog open' : ''));
      for (const line of page.console) say(`  console: ${line}`);
    } catch (e) { say(`page: ${e.message} (is the window's main thread blocked?)`); }
    try {
      const answer = await within(session.run(() => window.__QX_SHELL__.invoke('status', { product: 'client' })), 15000, 'status');
      say(`core: status ${JSON.stringify(answer)}`);
    } catch (e) { say(`core: ${e.message}`); }
  }
  const procs = quillarcProcesses();
  if (!procs.length) say(`process: no ${QUILLARC} running`);
  for (const p of procs) {
    say(`process ${p.pid}: ${p.stat}`);
    for (const t of p.threads) say(`  thread ${t}`);
    try {
      const bt = execFileSync('gdb', ['-p', p.pid, '-batch', '-nx', '-ex', 'thread apply all bt 12'],
        { encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'ignore'] });
      // The window's thread and the program's own (jobs, tasks); WebKit's
      // and the driver's threads say nothing about a stall of ours.
      const blocks = bt.split(/\n(?=Thread \d+ )/).filter((b) => b.startsWith('Thread ') &&
        (b.includes(`(LWP ${p.pid})`) || b.includes('qx::') || b.includes('app/src/')));
      for (const block of blocks) {
        const lines = block.split('\n').filter((l) => /^(Thread|#)/.test(l));
        for (const line of lines.slice(0, 9)) say(`  ${line.slice(0, 200)}`);
      }
    } catch { say('  (no stacks: gdb missing or not allowed to attach)'); }
  }
  const log = logTail();
  if (log) {
    say(`log ${log.file}:`);
    for (const line of log.lines) say(`  ${line}`);
  }
  say('---');
}

const xvfb = await startXvfb(1366, 768);
const driver = await startDriver({ ...process.env, DISPLAY: xvfb.display, QX_TEST_FOLDER_ANSWER: gates });
let session;
try {
  session = await openSession(driver);
  // Every look is bounded, so a window that stops answering ends a wait too.
  const run = (fn, ...args) => within(session.run(fn, ...args), 30000, 'the page');
  await until(() => run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');

  say(`creating the gate "Demo" in ${gates}`);
  const gate = await run(async () => {
    const made = await window.__QX_SHELL__.invoke('create_instance', { name: 'Demo' });
    await window.__QX_SHELL__.invoke('set_active_instance', { id: made.id });
    return made;
  });
  // The page reads the gates and the status afresh, as after a start.
  await run(() => { location.reload(); return true; });
  await until(() => run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');

  // A first start shows the intro; the player opens the gate hall from it and
  // enters the new gate.
  await until(() => run(() => {
    const go = document.querySelector('.intro-go');
    if (go && go.offsetParent !== null) go.click();
    return !go || go.offsetParent === null;
  }), 15000, 'the intro');
  say('entering the gate');
  await until(() => run((id) => {
    const card = document.querySelector(`.gcard[data-id="${id}"]`);
    if (!card || card.offsetParent === null) return false;
    card.click();
    return true;
  }, gate.id), 30000, 'the gate in the hall');

  say('pressing INSTALL');
  await pressInstall(run);
  const started = Date.now();
  say('installing');
  await until(() => run(async () => {
    const answer = await window.__QX_SHELL__.invoke('status', { product: 'client' });
    return answer && answer.state === 'uptodate';
  }), INSTALL_MS, 'the installed client', 500);
  say(`installed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  // The page ends its completion on "up to date" by itself; the picture
  // waits for it, in the headline and in the panel beside it.
  // The picture counts only if the page still shows the finished state
  // right after it was taken; a page that fell back says so here.
  let png;
  for (let attempt = 1; ; attempt++) {
    await until(() => run(finishedShown), 30000, 'the page to show the client up to date');
    // Two frames later what the page holds has been painted too.
    await run(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true)))));
    png = await session.call('GET', '/screenshot');
    if (await run(finishedShown)) break;
    const page = await run(pageReport);
    say(`the page left the finished state while its picture was taken: ${page.state}, "${page.headline}"`);
    for (const line of page.console) say(`  ${line}`);
    if (attempt === 3) throw new Error('the page did not stay on the finished state');
  }
  writeFileSync(shot, Buffer.from(png, 'base64'));
  say(`installed into ${gate.path || gates}`);
  say(`screenshot: ${shot}`);
} catch (error) {
  say(`the demo stopped: ${error.message}`);
  await diagnose(session);
  // What the window showed when the demo stopped.
  if (session) {
    try {
      const png = await within(session.call('GET', '/screenshot'), 30000, 'the screenshot');
      const failed = shot.replace(/\.png$/, '') + '-failed.png';
      writeFileSync(failed, Buffer.from(png, 'base64'));
      say(`the window at the failure: ${failed}`);
    } catch { /* no window to show */ }
  }
  process.exitCode = 1;
} finally {
  if (session) await within(session.close(), 30000, 'closing').catch(() => {});
  await driver.stop();
  await xvfb.stop();
}
