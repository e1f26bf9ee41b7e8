// The real quillarc window under a private X server and session bus, driven
// through WebKitWebDriver (automation exists only in test builds).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync, readdirSync, statSync, copyFileSync, chmodSync } from 'node:fs';
import { join, relative } from 'node:path';
import { pathToFileURL } from 'node:url';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { startXvfb, startDriver, openSession, tempDir, until, x11, windowId, cleanup, childProcesses, webProcessOf, startAttached, QUILLARC, SOURCE, BUILD } from './lib/rig.mjs';
import { publish, testMainKey, startNginx } from './lib/mirror.mjs';

const UI = join(SOURCE, 'ui');

// A fresh settings folder and an unreachable mirror unless a test sets one.
function appEnv(display, home, extra = {}) {
  return { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: home, QUILLARC_MIRRORS: 'http://127.0.0.1:9', NO_AT_BRIDGE: '1', ...extra };
}

async function withWindow(screen, extraEnv, body) {
  const x = await startXvfb(screen[0], screen[1]);
  const home = tempDir('qx-desktop-');
  const driver = await startDriver(appEnv(x.display, home, extraEnv));
  try {
    await body({ x, home, driver });
  } finally {
    await driver.stop();
    await x.stop();
    cleanup(home);
  }
}

test('the page comes from the embedded assets: version, bridge script byte for byte, unknown paths answer the page', async () => {
  await withWindow([1920, 1080], {}, async ({ driver }) => {
    const s = await openSession(driver);
    try {
      assert.equal(await s.call('GET', '/url'), 'quillarc://app/index.html');
      await until(() => s.run(() => document.querySelector('.credit .ver').textContent === 'v1.0.12'), 20000, 'footer version');
      assert.equal(await s.run(() => window.__QX_SHELL__.invoke('app_version')), '1.0.12');

      const fetched = await s.run(async (paths) => {
        const out = {};
        for (const p of paths) {
          const r = await fetch(p);
          const bytes = new Uint8Array(await r.arrayBuffer());
          let bin = '';
          for (let i = 0; i < bytes.length; i += 8192) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
          out[p] = { type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'), b64: btoa(bin) };
        }
        return out;
      }, ['/bridge.js', '/no/such/path', '/quill_tutorial/counter.png', '/index']);
      const file = (p) => readFileSync(join(UI, p)).toString('base64');
      assert.equal(fetched['/bridge.js'].b64, file('bridge.js'));
      assert.match(fetched['/bridge.js'].type, /^text\/javascript/);
      assert.equal(fetched['/no/such/path'].b64, file('index.html'));
      assert.match(fetched['/no/such/path'].type, /^text\/html/);
      assert.equal(fetched['/index'].b64, file('index.html'), '"<path>.html" is tried');
      assert.equal(fetched['/quill_tutorial/counter.png'].b64, file('quill_tutorial/counter.png'));
      assert.equal(fetched['/quill_tutorial/counter.png'].type, 'image/png');
      // Every answer carries the policy, naming the bridge script's hash.
      const bridgeHash = `'sha256-${(await import('node:crypto')).createHash('sha256').update(readFileSync(join(UI, 'bridge.js'))).digest('base64')}'`;
      for (const p of Object.keys(fetched)) {
        assert.match(fetched[p].csp, /script-src 'self'/);
        assert.ok(fetched[p].csp.includes(bridgeHash), `${p}: bridge hash in the policy`);
        assert.match(fetched[p].csp, /object-src 'none'/);
        assert.match(fetched[p].csp, /base-uri 'none'/);
      }
    } finally {
      await s.close();
    }
  });
});

test('the page stays on its origin: foreign frames get no interface and reach no command, navigation away is refused, inline scripts are blocked', async () => {
  await withWindow([1920, 1080], {}, async ({ driver }) => {
    const s = await openSession(driver);
    try {
      await until(() => s.run(() => document.querySelector('.credit .ver').textContent === 'v1.0.12'), 20000, 'page ready');
      assert.equal((await s.run(() => window.__QX_SHELL__.invoke('get_settings'))).skin, 'realm');

      // The served policy blocks a script injected as inline text.
      assert.equal(await s.run(() => new Promise((resolve) => {
        const el = document.createElement('script');
        el.textContent = 'window.__inlineRan = true;';
        document.body.appendChild(el);
        setTimeout(() => resolve(window.__inlineRan === true), 300);
      })), false);

      // A frame of another (opaque) origin inside the page.
      await s.run(() => new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.id = 'foreign';
        f.setAttribute('sandbox', 'allow-scripts');
        f.srcdoc = '<p>foreign</p>';
        f.onload = () => resolve(true);
        document.body.appendChild(f);
      }));
      const frame = await s.call('POST', '/element', { using: 'css selector', value: '#foreign' });
      await s.call('POST', '/frame', { id: frame });
      const seen = await s.run(() => {
        const out = { shell: typeof window.__QX_SHELL__, handlers: [] };
        try { out.handlers = Object.keys((window.webkit && window.webkit.messageHandlers) || {}); } catch (e) { out.handlers = ['?']; }
        try { out.direct = typeof window.webkit.messageHandlers.qxShell; } catch (e) { out.direct = 'undefined'; }
        try { out.parentShell = typeof window.parent.__QX_SHELL__; } catch (e) { out.parentShell = 'blocked'; }
        const call = JSON.stringify({ id: 99, kind: 'invoke', cmd: 'set_settings', args: { skin: 'cosmic' } });
        document.dispatchEvent(new CustomEvent('__qx_shell_call', { detail: call }));
        try { window.parent.document.dispatchEvent(new CustomEvent('__qx_shell_call', { detail: call })); } catch (e) { /* cross-origin */ }
        window.parent.postMessage(call, '*');
        window.parent.postMessage({ cmd: 'set_settings', args: { skin: 'cosmic' } }, '*');
        try { window.webkit.messageHandlers.qxShell.postMessage(call); } catch (e) { /* no handler */ }
        return out;
      });
      assert.equal(seen.shell, 'undefined');
      assert.equal(seen.direct, 'undefined');
      assert.equal(seen.parentShell, 'blocked');
      assert.ok(!seen.handlers.includes('qxShell'));
      await s.call('POST', '/frame/parent', {});
      await new Promise((r) => setTimeout(r, 500));
      assert.equal((await s.run(() => window.__QX_SHELL__.invoke('get_settings'))).skin, 'realm', 'no command ran');

      // Navigation away from the application origin leaves the page as it was.
      await s.run(() => { window.__stay = 'here'; return true; });
      for (const target of ['file:///etc/passwd', 'https://example.invalid/', 'about:blank']) {
        await s.run((t) => { location = t; return true; }, target);
        await new Promise((r) => setTimeout(r, 700));
        assert.equal(await s.call('GET', '/url'), 'quillarc://app/index.html', target);
        assert.equal(await s.run(() => window.__stay), 'here', `${target}: the page was not replaced`);
      }
      // window.open makes no second window.
      await s.run(() => { window.open('quillarc://app/index.html'); return true; });
      await new Promise((r) => setTimeout(r, 500));
      assert.equal((await s.call('GET', '/window/handles')).length, 1);
    } finally {
      await s.close();
    }
  });
});

function geometry(display, id) {
  const info = x11('xwininfo', ['-id', id], display);
  const num = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

// Ends a quillarc started on its own X server, then the server, and removes
// its settings folder.
async function stopStarted(child, x, home) {
  if (child.exitCode === null) {
    const done = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await done;
  }
  await x.stop();
  cleanup(home);
}

// How long a started window may take to show on a loaded machine.
const WINDOW_MS = 60000;

// Starts quillarc itself on its own X server and reads the window from the
// X server.
async function startDirect(screen) {
  const x = await startXvfb(screen[0], screen[1]);
  const home = tempDir('qx-desktop-');
  const child = spawn(QUILLARC, [], { env: appEnv(x.display, home), stdio: 'ignore' });
  const stop = () => stopStarted(child, x, home);
  // A loaded machine may take long to bring up a web view; a window that
  // never comes fails the case and leaves nothing running.
  const id = await until(() => windowId(x.display), WINDOW_MS, 'window "main"').catch(async (e) => {
    await stop();
    throw e;
  });
  return { display: x.display, id, child, stop };
}

test('window "main" is 1360 x 760, centred, undecorated, fixed in size, with a 16 x 16 icon; a 1366 x 768 screen fits it', async () => {
  const cases = [
    { screen: [1920, 1080], want: { width: 1360, height: 760, x: 280, y: 160 } },
    { screen: [1366, 768], want: { width: 1350, height: 704, x: 8, y: 32 } },
  ];
  for (const { screen, want } of cases) {
    const w = await startDirect(screen);
    try {
      const g = await until(() => {
        const now = geometry(w.display, w.id);
        return now.width === want.width && now.height === want.height && now.x === want.x && now.y === want.y ? now : null;
      }, 10000, `geometry on ${screen.join('x')}`).catch(() => geometry(w.display, w.id));
      assert.deepEqual(g, want, `screen ${screen.join('x')}`);
      const props = x11('xprop', ['-id', w.id], w.display);
      // Motif hints: flags 2 (decorations given), decorations 0.
      assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/);
      assert.match(props, new RegExp(`program specified minimum size: ${want.width} by ${want.height}`));
      assert.match(props, new RegExp(`program specified maximum size: ${want.width} by ${want.height}`));
      assert.match(props, /WM_NAME\(\w+\) = "QUILLARC"/);
      assert.match(props, /_NET_WM_WINDOW_TYPE_NORMAL/);
      const icon = x11('xprop', ['-id', w.id, '-notype', '_NET_WM_ICON'], w.display);
      assert.match(icon, /Icon \(16 x 16\)/);
      assert.doesNotMatch(icon, /Icon \((?!16 x 16)/, 'one icon only');
    } finally {
      await w.stop();
    }
  }
});

test('local storage survives closing the window and starting again', async () => {
  await withWindow([1920, 1080], {}, async ({ driver }) => {
    const value = randomBytes(8).toString('hex');
    const first = await openSession(driver);
    await until(() => first.run(() => document.querySelector('.credit .ver').textContent === 'v1.0.12'), 20000, 'page ready');
    await first.run((v) => { localStorage.setItem('qx.test', v); return true; }, value);
    // The storage is written behind the page; give it a moment, then close
    // the window the way the page's close button does.
    await new Promise((r) => setTimeout(r, 1500));
    await first.run(() => { window.__QX_SHELL__.currentWindow().close(); return true; }).catch(() => {});
    await new Promise((r) => setTimeout(r, 1000));
    await first.close();

    const second = await openSession(driver);
    try {
      await until(() => second.run(() => document.querySelector('.credit .ver').textContent === 'v1.0.12'), 20000, 'page ready again');
      assert.equal(await second.run(() => localStorage.getItem('qx.test')), value);
    } finally {
      await second.close();
    }
  });
});

const XDND_DROP = join(BUILD, 'tests', 'desktop', 'tools', 'qx-xdnd-drop');
const BARE_VIEW = join(BUILD, 'bench', 'webkit_bare');

// Drops `uri` on the top-level named `name` with the test's own XDND source
// and answers its report: where it dropped, the target's status and
// finished answers, and the types it asked the source for.
function dropFile(display, name, uri) {
  return new Promise((resolve) => {
    execFile(XDND_DROP, ['--name', name, '--timeout', '5000', uri], { env: { ...process.env, DISPLAY: display }, timeout: 20000 },
      (error, stdout, stderr) => {
        const lines = stdout.split('\n').filter(Boolean);
        const field = (kind) => lines.find((l) => l.startsWith(kind + ' '));
        const at = (field('target') || '').match(/ at (-?\d+),(-?\d+)$/);
        resolve({
          code: error ? error.code : 0,
          text: stdout + stderr,
          at: at ? { x: Number(at[1]), y: Number(at[2]) } : null,
          status: field('status'),
          finished: field('finished'),
          requests: lines.filter((l) => l.startsWith('request ')),
        });
      });
  });
}

test('a dropped file leaves the page where it was; a bare web view beside it does take the same drop', async () => {
  const work = tempDir('qx-drop-');
  try {
    const file = join(work, 'dropped.txt');
    writeFileSync(file, `dropped ${randomBytes(6).toString('hex')}\n`);
    const uri = pathToFileURL(file).href;

    // The control: WebKitGTK's default handling takes the file and loads it,
    // so a refusal below is the shell's doing, not a drop that never landed.
    const page = join(work, 'page.html');
    writeFileSync(page, '<!doctype html><title>bare</title><p>bare page</p>');
    const bx = await startXvfb(1920, 1080);
    const bareEnv = appEnv(bx.display, work, { XDG_DATA_HOME: join(work, 'data'), XDG_CACHE_HOME: join(work, 'cache') });
    const bare = spawn(BARE_VIEW, [page], { env: bareEnv, stdio: ['ignore', 'pipe', 'ignore'] });
    try {
      let loads = 0;
      bare.stdout.on('data', (d) => { loads += String(d).split('\n').filter((l) => l.startsWith('load-finished')).length; });
      await until(() => loads >= 1, 20000, 'the bare page');
      const control = await dropFile(bx.display, 'webkit_bare', uri);
      assert.equal(control.status, 'status accept=1 action=XdndActionCopy', control.text);
      assert.equal(control.finished, 'finished success=1 action=XdndActionCopy', control.text);
      assert.ok(control.requests.includes('request text/uri-list served'), control.text);
      await until(() => loads >= 2, 10000, 'the bare view to load the dropped file');
    } finally {
      if (bare.exitCode === null) {
        const done = new Promise((r) => bare.once('exit', r));
        bare.kill('SIGTERM');
        await done;
      }
      await bx.stop();
    }

    await withWindow([1920, 1080], {}, async ({ x, driver }) => {
      const s = await openSession(driver);
      try {
        await until(() => s.run(() => document.querySelector('.credit .ver').textContent === 'v1.0.12'), 20000, 'page ready');
        await s.run(() => {
          window.__stay = 'here';
          window.__drags = [];
          for (const kind of ['dragenter', 'dragover', 'drop']) window.addEventListener(kind, () => window.__drags.push(kind), true);
          return true;
        });
        const id = await until(() => windowId(x.display), 10000, 'window "main"');
        const g = geometry(x.display, id);

        const seen = await dropFile(x.display, 'QUILLARC', uri);
        assert.equal(seen.code, 0, seen.text);
        assert.ok(seen.at.x > g.x && seen.at.x < g.x + g.width && seen.at.y > g.y && seen.at.y < g.y + g.height,
          `dropped inside the window: ${seen.text}`);
        // GTK answers for the window: no drop site under the point, so no
        // taking, no data fetched, and the drop ends unperformed.
        assert.equal(seen.status, 'status accept=0 action=None', seen.text);
        assert.equal(seen.finished, 'finished success=0 action=None', seen.text);
        assert.deepEqual(seen.requests, [], seen.text);

        // Anything the drop set going would have run by now.
        await new Promise((r) => setTimeout(r, 700));
        assert.equal(await s.call('GET', '/url'), 'quillarc://app/index.html');
        assert.equal(await s.run(() => window.__stay), 'here', 'the page was not replaced');
        assert.deepEqual(await s.run(() => window.__drags), [], 'the page saw no drag');
        assert.equal(await s.run(() => document.querySelector('.credit .ver').textContent), 'v1.0.12');
      } finally {
        await s.close();
      }
    });
  } finally {
    cleanup(work);
  }
});

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...filesUnder(p).map((f) => join(name, f)));
    else out.push(name);
  }
  return out;
}

test('main road through the window: a gate made through the folder dialog, start_sync from the page, events in the page, gate equal to the release', async () => {
  const work = tempDir('qx-road-');
  try {
    const src = join(work, 'src');
    mkdirSync(join(src, 'data', 'sub'), { recursive: true });
    writeFileSync(join(src, 'client.exe'), randomBytes(3 * 1024 * 1024 + 17));
    writeFileSync(join(src, 'data', 'big.grf'), randomBytes(4 * 1024 * 1024));
    writeFileSync(join(src, 'data', 'sub', 'small.txt'), 'hello gate\n');
    writeFileSync(join(src, 'empty.ini'), '');
    const mirror = join(work, 'mirror');
    publish(['v1', '--src', src, '--out', mirror, '--product', 'client', '--version', '7', '--title', 'Demo client', '--segment-size', '262144']);
    const nginx = await startNginx(mirror, join(work, 'nginx'), { limitRate: '128k' });
    const gate = join(work, 'gate');
    mkdirSync(gate);
    try {
      await withWindow([1920, 1080], { QUILLARC_MIRRORS: nginx.base, QX_TEST_FOLDER_ANSWER: gate }, async ({ driver }) => {
        const s = await openSession(driver, ['--main-key', testMainKey()]);
        try {
          await until(() => s.run(() => document.querySelector('.credit .ver').textContent === 'v1.0.12'), 20000, 'page ready');
          const ref = await s.run(() => window.__QX_SHELL__.invoke('create_instance', { name: null }));
          assert.equal(ref.name, 'gate');
          await s.run(() => {
            window.__seen = [];
            const keep = (e) => window.__seen.push({ event: e.event, payload: e.payload });
            return Promise.all([window.__QX_SHELL__.listen('qx://phase', keep), window.__QX_SHELL__.listen('qx://progress', keep)]).then(() => true);
          });
          assert.equal(await s.run(() => window.__QX_SHELL__.invoke('start_sync', { product: 'client', takeUpdates: false })), null);
          const seen = await until(async () => {
            const list = await s.run(() => window.__seen);
            const end = list.find((e) => e.event === 'qx://phase' && ['complete', 'error'].includes(e.payload.state));
            return end ? list : null;
          }, 90000, 'the sync to end');
          const phases = seen.filter((e) => e.event === 'qx://phase' && e.payload.product === 'client').map((e) => e.payload.state);
          assert.deepEqual(phases.filter((p, i) => phases.indexOf(p) === i), ['checking', 'downloading', 'complete'], JSON.stringify(seen.filter((e) => e.event === 'qx://phase')));
          const progress = seen.filter((e) => e.event === 'qx://progress');
          assert.ok(progress.length > 0, 'progress events reached the page: ' + JSON.stringify(seen).slice(0, 1500));
          assert.ok(progress.some((e) => e.payload.total_bytes === 7 * 1024 * 1024 + 17 + 11));
        } finally {
          await s.close();
        }
      });
    } finally {
      await nginx.stop();
    }
    for (const f of filesUnder(src)) {
      assert.ok(readFileSync(join(gate, f)).equals(readFileSync(join(src, f))), `${f} byte for byte`);
    }
    const extra = filesUnder(gate).filter((f) => !f.startsWith('.quillarc') && !filesUnder(src).includes(f));
    assert.deepEqual(extra, [], 'nothing else in the gate');
    assert.ok(relative(gate, join(gate, '.quillarc', 'manifest.json')));
  } finally {
    cleanup(work);
  }
});

// The program's log beside the executable: what it gained since `from` bytes.
const LOG = join(BUILD, 'quillarc.log');
const logSize = () => (existsSync(LOG) ? statSync(LOG).size : 0);
const logSince = (from) => (existsSync(LOG) ? readFileSync(LOG).subarray(from).toString('utf8') : '');

test('the page comes back when its web process ends: during a throttled download it shows the download again within 10 s, and the gate ends byte for byte', async (t) => {
  const work = tempDir('qx-restart-');
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-desktop-');
  try {
    const src = join(work, 'src');
    mkdirSync(join(src, 'data'), { recursive: true });
    writeFileSync(join(src, 'client.exe'), randomBytes(2 * 1024 * 1024 + 5));
    writeFileSync(join(src, 'data', 'big.grf'), randomBytes(18 * 1024 * 1024));
    const mirror = join(work, 'mirror');
    publish(['v1', '--src', src, '--out', mirror, '--product', 'client', '--version', '3', '--title', 'Restart client', '--segment-size', '262144']);
    const nginx = await startNginx(mirror, join(work, 'nginx'), { limitRate: '64k' });
    const gate = join(work, 'gate');
    mkdirSync(gate);
    const logFrom = logSize();
    const app = await startAttached(appEnv(x.display, home, { QUILLARC_MIRRORS: nginx.base, QX_TEST_FOLDER_ANSWER: gate }),
      ['--main-key', testMainKey()]);
    // The page on show: the download, with the job's progress beats reaching
    // this document (its own listener, so a document that came before does
    // not count). Answers what it saw.
    const showsDownload = (hallShut) => {
      if (window.__beats === undefined) {
        window.__beats = 0;
        window.__QX_SHELL__.listen('qx://progress', () => { window.__beats += 1; });
      }
      const tab = qx.state.activeTab;
      const seen = { tab, state: qx.state.tabState[tab], beats: window.__beats, hall: document.body.classList.contains('view-gates') };
      return { ...seen, ok: seen.tab === 'client' && seen.state === 'downloading' && seen.beats > 0 && !(hallShut && seen.hall) };
    };
    const untilShown = async (session, ms, what, hallShut = false) => {
      let last;
      await until(async () => { last = await session.run(showsDownload, hallShut); return last.ok; }, ms, what)
        .catch((e) => { throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`); });
    };
    try {
      const s = await openSession(app.driver);
      await until(() => s.run(() => document.querySelector('.credit .ver').textContent === 'v1.0.12'), 20000, 'page ready');
      await s.run(async () => {
        const made = await window.__QX_SHELL__.invoke('create_instance', { name: null });
        await window.__QX_SHELL__.invoke('set_active_instance', { id: made.id });
        return window.__QX_SHELL__.invoke('start_sync', { product: 'client', takeUpdates: false });
      });
      await untilShown(s, 30000, 'the page to show the download');
      await s.run(() => { window.__before = true; return true; });

      const web = webProcessOf(app.child.pid);
      assert.ok(web, `a web process under quillarc: ${JSON.stringify(childProcesses(app.child.pid))}`);
      const loads = app.lines('load-finished ').length;
      process.kill(web, 'SIGKILL');

      // WebKitWebDriver drops a session whose page crashed; a new one finds
      // the new document (without the old one's marker).
      const killed = Date.now();
      await until(() => s.call('GET', '/url').then(() => false, (e) => /invalid session id/.test(e.message)), 10000,
        'the driver to drop the session of the crashed page');
      await until(() => app.lines('load-finished ').length > loads, 10000, 'the page loaded again');
      const again = await openSession(app.driver);
      try {
        await until(() => again.run(() => window.__before === undefined && document.readyState === 'complete'), 10000 - (Date.now() - killed),
          'a new document');
        await untilShown(again, Math.max(1, 10000 - (Date.now() - killed)), 'the new page to show the download, the gate hall shut', true);
        t.diagnostic(`the download on show again ${Date.now() - killed} ms after the kill`);
        const now = webProcessOf(app.child.pid);
        assert.ok(now && now !== web, 'a new web process serves the page');

        await until(() => again.run(async () => {
          const answer = await window.__QX_SHELL__.invoke('status', { product: 'client' });
          return answer && !answer.busy && answer.state === 'uptodate';
        }), 180000, 'the download to finish', 500);
      } finally {
        await again.close();
      }
      assert.deepEqual(app.lines('log '), ['log page: the web process crashed; loading the page again']);
    } finally {
      await app.stop();
      await nginx.stop();
    }
    for (const f of filesUnder(src)) {
      assert.ok(readFileSync(join(gate, f)).equals(readFileSync(join(src, f))), `${f} byte for byte`);
    }
    const logged = logSince(logFrom).split('\n').filter((l) => l.startsWith('page: '));
    assert.deepEqual(logged, ['page: the web process crashed; loading the page again'], 'one line in the program\'s log');
  } finally {
    await x.stop();
    cleanup(home);
    cleanup(work);
  }
});

test('three ends of the web process within a minute: the page loads again twice, then the window shows a plain message and starts no page', async () => {
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-desktop-');
  const child = spawn(QUILLARC, [], { env: appEnv(x.display, home, { QX_REPORT_SHELL: '1' }), stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const lines = (prefix) => out.split('\n').filter((l) => l.startsWith(prefix));
  try {
    await until(() => lines('load-finished ').length === 1, 20000, 'the first load');
    for (let end = 1; end <= 3; end++) {
      const web = await until(() => webProcessOf(child.pid), 10000, `the web process before end ${end}`);
      process.kill(web, 'SIGKILL');
      if (end < 3) {
        await until(() => lines('load-finished ').length === end + 1, 20000, `the page loaded again after end ${end}`);
      } else {
        await until(() => lines('page-message shown').length === 1, 10000, 'the message in the window');
      }
    }
    assert.deepEqual(lines('log '), [
      'log page: the web process crashed; loading the page again',
      'log page: the web process crashed; loading the page again',
      'log page: the web process crashed, the third time within a minute; showing a message instead of loading the page again',
    ]);
    // A load would have started its web process by now.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(webProcessOf(child.pid), null, `no new web process: ${JSON.stringify(childProcesses(child.pid))}`);
    assert.equal(lines('load-finished ').length, 3);
    assert.equal(child.exitCode, null, 'the program goes on');
  } finally {
    await stopStarted(child, x, home);
  }
});

// Loopback servers that take connections and never answer.
async function silentMirrors(count) {
  const servers = [];
  for (let i = 0; i < count; i++) {
    const sockets = [];
    const server = net.createServer((socket) => { sockets.push(socket); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    servers.push({ server, sockets, base: `http://127.0.0.1:${server.address().port}/q` });
  }
  return {
    bases: servers.map((s) => s.base).join(','),
    connections: () => servers.reduce((n, s) => n + s.sockets.length, 0),
    close: () => servers.forEach((s) => { s.sockets.forEach((c) => c.destroy()); s.server.close(); }),
  };
}

const exited = (child) => (child.exitCode !== null || child.signalCode !== null
  ? Promise.resolve()
  : new Promise((r) => child.once('exit', r)));

test('closing the window by its button ends the program within 2 s while every mirror hangs', async () => {
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-desktop-');
  const mirrors = await silentMirrors(5);
  const app = await startAttached(appEnv(x.display, home, { QUILLARC_MIRRORS: mirrors.bases }));
  try {
    const s = await openSession(app.driver);
    await until(() => s.run(() => !!document.querySelector('.titlebar .wb-close')), 20000, 'the close button');
    // Waiting on the first mirror: a command (the catalog), the start-up's
    // realm task and the heartbeat's release check (3 s after start).
    await s.run(() => { window.__QX_SHELL__.invoke('fetch_catalog', {}).catch(() => {}); return true; });
    await until(() => mirrors.connections() >= 3, 20000, 'requests waiting at the silent mirrors');
    const clicked = Date.now();
    await s.run(() => { document.querySelector('.titlebar .wb-close').click(); return true; }).catch(() => {});
    // The bound the program promises; it ends in a fraction of it unless a
    // request ignores the stop, which would hold it for 30 s or more.
    const ended = await Promise.race([exited(app.child).then(() => true), new Promise((r) => setTimeout(() => r(false), 2000))]);
    assert.ok(ended, `the program was still running ${Date.now() - clicked} ms after its window closed`);
    assert.equal(app.child.exitCode, 0);
  } finally {
    await app.stop();
    mirrors.close();
    await x.stop();
    cleanup(home);
  }
});

test('one program per settings folder: a second start hands over to the first over the bus, and without a bus is refused', async () => {
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-desktop-');
  const env = appEnv(x.display, home);
  const app = await startAttached(env);
  const run = (extra) => new Promise((resolve) => {
    const started = Date.now();
    execFile(QUILLARC, [], { env: { ...env, ...extra }, timeout: 20000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stderr, ms: Date.now() - started });
    });
  });
  try {
    const handed = await run({});
    assert.equal(handed.code, 0, handed.stderr);
    // Handing over is one call on the bus; a start that waited on the bus
    // instead would take D-Bus's call timeout (25 s). Loading the program
    // alone takes seconds on a busy machine.
    assert.ok(handed.ms < 15000, `the second start took ${handed.ms} ms`);
    const refused = await run({ DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' });
    assert.equal(refused.code, 101);
    assert.match(refused.stderr, /QUILLARC is already running with the settings in .*: only one can use them at a time/);
    assert.equal(app.child.exitCode, null, 'the first program goes on');
    // Another settings folder runs beside it.
    const other = tempDir('qx-desktop-');
    const beside = spawn(QUILLARC, [], { env: { ...env, XDG_CONFIG_HOME: other, QX_REPORT_SHELL: '1' }, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    beside.stdout.on('data', (d) => { out += d; });
    try {
      await until(() => out.includes('load-finished ') || beside.exitCode !== null, 30000, 'the page of the second folder');
      assert.equal(beside.exitCode, null, 'a program on another settings folder runs');
    } finally {
      if (beside.exitCode === null) { beside.kill('SIGTERM'); await exited(beside); }
      cleanup(other);
    }
  } finally {
    await app.stop();
    await x.stop();
    cleanup(home);
  }
});

test('a self-update whose new build does not start: the window stays, the card says why, the executable is the old build again', async () => {
  const work = tempDir('qx-selfupdate-');
  const x = await startXvfb(1920, 1080);
  const home = tempDir('qx-desktop-');
  try {
    // A copy of the program, so that the update replaces the copy.
    mkdirSync(join(work, 'bin'));
    const exe = join(work, 'bin', 'quillarc');
    copyFileSync(QUILLARC, exe);
    chmodSync(exe, 0o755);
    // A correctly signed build that exits 1 at once.
    mkdirSync(join(work, 'pub'));
    writeFileSync(join(work, 'pub', 'broken'), '#!/bin/sh\nexit 1\n');
    writeFileSync(join(work, 'pub', 'recipe.json'),
      JSON.stringify({ launchers: [{ channel: 'launcher', exe: 'broken', path: 'quillarc', version: '1.0.13' }] }));
    const mirror = join(work, 'mirror');
    publish(['recipe', join(work, 'pub', 'recipe.json'), '--out', mirror]);
    const nginx = await startNginx(mirror, join(work, 'nginx'));
    let app = null;
    try {
      // Announced again every 10 s, whenever the page starts listening.
      app = await startAttached(appEnv(x.display, home, { QUILLARC_MIRRORS: nginx.base, QUILLARC_HEARTBEAT_SECS: '10' }),
        ['--main-key', testMainKey()], exe);
      const s = await openSession(app.driver);
      try {
        await until(() => s.run(() => document.body.classList.contains('show-banner')), 60000, 'the update banner')
          .catch((e) => { throw new Error(`${e.message}; mirror log: ${readFileSync(join(work, 'nginx', 'access.log'), 'utf8')}`); });
        await s.run(() => { document.getElementById('banner-restart').click(); return true; });
        const status = await until(() => s.run(() => {
          const card = document.querySelector('.su-pop');
          return card.classList.contains('show') && card.classList.contains('err') ? card.querySelector('.su-status').textContent : null;
        }), 60000, 'the card to show the failure');
        assert.equal(status, 'update failed: self-update could not start the new build (the new build exited with status 1 ' +
          'before it said it was ready); the old one is back in place · click to close');
        assert.equal(app.child.exitCode, null, 'the program still runs');
        assert.ok(readFileSync(exe).equals(readFileSync(QUILLARC)), 'the executable is the old build again');
        assert.ok(!existsSync(exe + '.old') && !existsSync(exe + '.new'), 'nothing left beside it');
        assert.equal(await s.run(() => window.__QX_SHELL__.invoke('app_version')), '1.0.12', 'the page still reaches the program');
      } finally {
        await s.close();
      }
    } finally {
      if (app) await app.stop();
      await nginx.stop();
    }
  } finally {
    await x.stop();
    cleanup(home);
    cleanup(work);
  }
});
