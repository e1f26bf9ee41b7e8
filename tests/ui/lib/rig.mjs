// The browser rig: Debian's Chromium driven by playwright-core, the page files
// of ui/ served from one fixed origin by request interception (no port, no
// server), every other request refused unless a test routes it, and, in the
// application mode, the fake native side injected before the page's scripts.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const UI_DIR = path.join(ROOT, 'ui');
export const OUT_DIR = path.resolve(here, '../out');
export const ORIGIN = 'http://quillarc.localhost';
export const PAGE_URL = `${ORIGIN}/index.html`;
export const INTRO_VERSION = '1.0.12-five-steps';

const CHROMIUM = process.env.QX_CHROMIUM || '/usr/bin/chromium';
// Without the background-networking flags Chromium keeps dialling out, which
// this machine's closed network refuses.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const FAKE_SHELL = fs.readFileSync(path.join(here, 'fake-shell.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.webm': 'video/webm',
};

export function pageAvailable() {
  return fs.existsSync(path.join(UI_DIR, 'index.html'));
}

// One browser per test file; playwright gives it a fresh, empty profile
// folder of its own (--user-data-dir) and removes it on close.
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

function serveUi(route, url) {
  let rel = decodeURIComponent(url.pathname);
  if (rel === '/' || rel === '') rel = '/index.html';
  const file = path.resolve(UI_DIR, '.' + rel);
  if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
  }
  const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
  return route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) });
}

/**
 * Opens the page in a new browser context.
 *   mode           'app' (the fake native side is present) or 'standalone'
 *   world          the fake native side's scenario (see lib/fake-shell.js)
 *   storage        local storage to seed: an object, or 'unreadable'
 *   seenIntro      seed "qx.seenIntro" so the first-run intro stays shut
 *                  (default true; an explicit storage object wins)
 *   reducedMotion  'reduce' or 'no-preference' (default)
 *   viewport       default 1360 x 760, the window's design size
 *   clock          {time, paused}: fake the page's timers from that time
 *   fixedTime      Date.now fixed at that time, timers left running
 *   routes         [{match(url), handle(route)}] for requests off the origin
 */
export async function openPage(browser, opts = {}) {
  const mode = opts.mode || 'app';
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1360, height: 760 },
    reducedMotion: opts.reducedMotion || 'no-preference',
    timezoneId: opts.timezoneId || 'UTC',
    locale: 'en-US',
    serviceWorkers: 'block',
  });
  const blocked = [];
  const routes = opts.routes || [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    // `holdBridge`: a promise; the bridge script is served once it settles,
    // so a test reads the page as the main script alone painted it.
    if (url.origin === ORIGIN && opts.holdBridge && url.pathname === '/bridge.js') await opts.holdBridge;
    if (url.origin === ORIGIN) return serveUi(route, url);
    for (const r of routes) if (r.match(url)) return r.handle(route, url);
    blocked.push(url.href);
    return route.abort('blockedbyclient');
  });

  const page = await context.newPage();
  const pageErrors = [];
  const dialogs = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String((e && e.stack) || e)));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  page.on('dialog', async (d) => {
    dialogs.push(`${d.type()}: ${d.message()}`);
    await d.dismiss().catch(() => {});
  });

  // Storage first, so the pre-paint script reads it.
  let storage = opts.storage;
  if (storage === undefined) storage = opts.seenIntro === false ? {} : { 'qx.seenIntro': INTRO_VERSION };
  if (storage === 'unreadable') {
    await page.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {
        configurable: true,
        get() {
          throw new DOMException('The operation is insecure.', 'SecurityError');
        },
      });
    });
  } else {
    await page.addInitScript((items) => {
      if (window !== window.top) return;
      try {
        window.localStorage.clear();
        for (const [k, v] of Object.entries(items)) window.localStorage.setItem(k, v);
      } catch (e) {
        /* the page copes with unreadable storage itself */
      }
    }, storage);
  }

  if (mode === 'app') {
    await page.addInitScript({
      content: `${FAKE_SHELL}\n;window.__qxInstallFakeShell(${JSON.stringify(opts.world || {})});`,
    });
  }

  if (opts.clock) {
    const t = new Date(opts.clock.time || '2026-12-16T09:30:00Z');
    if (opts.clock.paused === false) {
      await page.clock.install({ time: t });
    } else {
      // The installed clock runs until paused, and pausing never goes back:
      // start it a minute early and pause at the time asked for.
      await page.clock.install({ time: new Date(t.getTime() - 60000) });
      await page.clock.pauseAt(t);
    }
  } else if (opts.fixedTime) {
    await page.clock.setFixedTime(new Date(opts.fixedTime));
  }

  await page.goto(opts.url || PAGE_URL, { waitUntil: opts.holdBridge ? 'commit' : 'load' });
  const rig = new Rig({ browser, context, page, blocked, pageErrors, dialogs, consoleErrors, mode });
  if (mode === 'app' && !opts.holdBridge) await rig.idle();
  return rig;
}

export class Rig {
  constructor(o) {
    Object.assign(this, o);
  }

  async close() {
    await this.context.close().catch(() => {});
  }

  // Calls a hook of the fake native side inside the page.
  async fake(name, ...args) {
    return this.page.evaluate(([n, a]) => window.__QX_FAKE__[n](...a), [name, args]);
  }

  async calls(cmd) {
    return this.page.evaluate((c) => window.__QX_FAKE__.calls.filter((x) => !c || x.cmd === c), cmd || null);
  }

  async logFile() {
    return this.page.evaluate(() => window.__QX_FAKE__.logFile.slice());
  }

  async nativeState() {
    return this.page.evaluate(() => {
      const s = window.__QX_FAKE__.state;
      return {
        cfg: s.cfg,
        registry: s.registry,
        busy: Array.from(s.busy),
        phases: s.phases,
        excluded: Array.from(s.excluded),
        selfUpdate: s.selfUpdate,
        quillInstall: s.quillInstall,
        settingsSaves: s.settingsSaves,
      };
    });
  }

  async emit(event, payload) {
    await this.fake('emit', event, payload);
    await this.idle();
  }

  async phase(product, state, message = '', extra = null) {
    await this.fake('phase', product, state, message, extra);
    await this.idle();
  }

  // Lets every queued answer and event land, and the page's reactions to
  // them (which may invoke more commands), until nothing new happens. Timers
  // of the page are not waited for: tests that need them fake the clock.
  async idle(rounds = 60) {
    let last = -1;
    for (let i = 0; i < rounds; i++) {
      const n = await this.page.evaluate(async () => {
        const f = window.__QX_FAKE__;
        if (!f) return 0;
        await f.settle();
        await f.settle();
        return f.calls.length * 1000 + f.calls.filter((c) => c.answered).length;
      });
      if (n === last) return;
      last = n;
    }
  }

  // The console's lines as the player sees them.
  async consoleLines() {
    return this.page.evaluate(() => {
      const el = document.getElementById('console');
      return el ? Array.from(el.children).map((c) => c.textContent) : null;
    });
  }

  async global(name) {
    return this.page.evaluate((n) => {
      // Top-level let/const of a classic script are globals without being
      // properties of window; an indirect eval reads both kinds.
      try {
        return JSON.parse(JSON.stringify((0, eval)(n)));
      } catch (e) {
        return { __error: String(e) };
      }
    }, name);
  }

  async bodyClasses() {
    return this.page.evaluate(() => Array.from(document.body.classList).sort());
  }

  async screenshot(name) {
    fs.mkdirSync(OUT_DIR, { recursive: true });
    const file = path.join(OUT_DIR, name);
    await this.page.screenshot({ path: file, animations: 'disabled', caret: 'hide' });
    return file;
  }
}

// A route for openPage's `routes`: answers every request to `host` (the
// font service, the world site) with a fixed body instead of refusing it.
export function fulfillHost(host, { status = 200, contentType = 'text/html', body = '' } = {}) {
  const seen = [];
  return {
    seen,
    match: (url) => url.hostname === host,
    handle: (route, url) => {
      seen.push(url.href);
      return route.fulfill({ status, contentType, body });
    },
  };
}
