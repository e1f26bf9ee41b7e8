// The demo without a display: quillarc under a private X server, driven as a
// player would drive it — a gate created in the chosen folder, INSTALL
// pressed, the runtime check answered — until the page shows the client up to
// date; then a screenshot of the window.
//
// node scripts/lib/demo_install.mjs <gates folder> <screenshot.png>
// Environment: QX_BUILD_DIR (the build holding quillarc), and the program's
// own (XDG_CONFIG_HOME, QUILLARC_MIRRORS).
import { writeFileSync } from 'node:fs';
import { startXvfb, startDriver, openSession, until } from '../../tests/desktop/lib/rig.mjs';

const [gates, shot] = process.argv.slice(2);
if (!gates || !shot) {
  console.error('usage: demo_install.mjs <gates folder> <screenshot.png>');
  process.exit(2);
}

const say = (text) => console.log(`demo: ${text}`);

// Clicks the first visible button whose text is `label` (in any letter case,
// as the skins draw it); false when none.
function clickButton(label) {
  const found = [...document.querySelectorAll('button, .btn, [role="button"]')]
    .find((b) => b.offsetParent !== null && b.textContent.trim().toUpperCase() === label);
  if (!found) return false;
  found.click();
  return true;
}

const xvfb = await startXvfb(1366, 768);
const driver = await startDriver({ ...process.env, DISPLAY: xvfb.display, QX_TEST_FOLDER_ANSWER: gates });
let session;
try {
  session = await openSession(driver);
  await until(() => session.run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');

  say(`creating the gate "Demo" in ${gates}`);
  const gate = await session.run(async () => {
    const made = await window.__QX_SHELL__.invoke('create_instance', { name: 'Demo' });
    await window.__QX_SHELL__.invoke('set_active_instance', { id: made.id });
    return made;
  });
  // The page reads the gates and the status afresh, as after a start.
  await session.run(() => { location.reload(); return true; });
  await until(() => session.run(() => document.readyState === 'complete' && !!window.__QX_SHELL__), 30000, 'the page');

  // A first start shows the intro; the player opens the gate hall from it and
  // enters the new gate.
  await until(() => session.run(() => {
    const go = document.querySelector('.intro-go');
    if (go && go.offsetParent !== null) go.click();
    return !go || go.offsetParent === null;
  }), 15000, 'the intro');
  say('entering the gate');
  await until(() => session.run((id) => {
    const card = document.querySelector(`.gcard[data-id="${id}"]`);
    if (!card || card.offsetParent === null) return false;
    card.click();
    return true;
  }, gate.id), 30000, 'the gate in the hall');

  say('pressing INSTALL');
  await until(() => session.run(clickButton, 'INSTALL'), 60000, 'the INSTALL button');
  // Without Windows runtimes the page asks first; the demo goes on.
  await until(async () => (await session.run(clickButton, 'START DOWNLOAD')) ||
    (await session.run(() => !document.getElementById('rt-bg')?.classList.contains('show'))), 10000, 'the runtime check');

  say('installing');
  await until(() => session.run(async () => {
    const answer = await window.__QX_SHELL__.invoke('status', { product: 'client' });
    return answer && answer.state === 'uptodate';
  }), 600000, 'the installed client');
  await until(() => session.run(() => document.body.innerText.toUpperCase().includes('UP TO DATE')), 30000, 'UP TO DATE on the page');

  // Let the page's own re-check settle before the picture.
  await until(() => session.run(() => !/DOWNLOADING|CHECKING/.test(document.body.innerText.toUpperCase())), 15000, 'a settled page')
    .catch(() => say('the page still shows a download line'));
  const png = await session.call('GET', '/screenshot');
  writeFileSync(shot, Buffer.from(png, 'base64'));
  say(`installed into ${gate.path || gates}`);
  say(`screenshot: ${shot}`);
} catch (error) {
  // What the window showed when the demo stopped, for whoever reads the error.
  if (session) {
    try {
      const png = await session.call('GET', '/screenshot');
      writeFileSync(shot.replace(/\.png$/, '') + '-failed.png', Buffer.from(png, 'base64'));
      say(`the window at the failure: ${shot.replace(/\.png$/, '')}-failed.png`);
    } catch { /* no window to show */ }
  }
  throw error;
} finally {
  if (session) await session.close();
  await driver.stop();
  await xvfb.stop();
}
