// The native side as the page sees it, for the browser tests.
//
// Injected before the page's scripts (an init script), it defines
// window.__QX_SHELL__ = { invoke, listen, currentWindow } exactly as the
// window shell does, and answers every command the way the application core
// answers it: the same answers, refusal texts and side effects (busy guards,
// settings stored, gates registered, flags set). Network-backed answers come
// from a scenario ("world") that the test passes in.
//
// Test hooks live on window.__QX_FAKE__:
//   calls            every invoke, in order: {cmd, args, answered, value|error}
//   logFile          every append_log line as the log file would hold it
//   windowCalls      minimize/close/startDragging calls
//   emit(ev, p)      deliver a native event to every listener
//   phase(product, state, message, extra, report)
//                    as the native set_phase: stores the last phase, emits
//                    "qx://phase" and releases the product when the job ends;
//                    `report` holds a job's last verdict fields (null otherwise)
//
// world.wire: answers carry the one report of the wire (`verdict`, `held`,
// `offered`, `failure` on status answers and listing rows): a refused
// signature or an older release is an ok answer then, not a refusal. A
// manifest's `refuse` takes `kind` ("signature" or "older") and `reason`.
//   hold(cmd)        answers of later calls of cmd are held until released
//   unhold(cmd)      stop holding (already held calls stay held)
//   release(cmd, o)  deliver the oldest held answer of cmd; o may replace it
//                    with {value} or {error}
//   held(cmd)        number of held answers of cmd
//   pick(path)       the next folder dialog of any command answers path
//                    (null: cancelled), ahead of the scenario's dialogs
//   override(cmd, o) every later call of cmd answers {value} or refuses {error}
//   setManifest(p, m) the mirrors serve m as p's manifest from now on (null:
//                    none); world.offline may be flipped the same way
//   state            the native state (settings, registry, busy set, flags)
//
// Answers and events are delivered as separate tasks through a MessageChannel,
// as a real shell would, and never through timers, so a test that fakes the
// page's clock does not stop them.
(function () {
  'use strict';

  function install(world) {
    world = world || {};
    const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

    // ------------------------------------------------------------ delivery
    const queue = [];
    const mc = new MessageChannel();
    mc.port1.onmessage = () => {
      const fn = queue.shift();
      if (fn) fn();
    };
    const later = (fn) => {
      queue.push(fn);
      mc.port2.postMessage(0);
    };

    // ------------------------------------------------------------- texts
    // The refusal for an argument of the wrong type or a missing required
    // one, with its reason, as the core words it.
    const argError = (cmd, key, reason) => `invalid args \`${key}\` for command \`${cmd}\`: ${reason}`;
    const jsonTypeName = (v) =>
      typeof v === 'boolean' ? 'boolean'
      : typeof v === 'string' ? 'string'
      : typeof v === 'number' ? (Number.isInteger(v) ? (v >= 0 ? 'unsigned integer' : 'integer') : 'floating point number')
      : Array.isArray(v) ? 'sequence'
      : typeof v === 'object' ? 'map'
      : 'value';
    const WANT = { string: 'a string', bool: 'a boolean', uint: 'an unsigned integer' };

    // Product keys become parts of addresses and folder names.
    const productKeyError = (key) =>
      key === '' || key === '.' || key === '..' || !/^[A-Za-z0-9._-]+$/.test(key) ? `invalid product key: ${key}` : null;

    // The page's own outbound addresses, which the native allow-list holds.
    const ALLOWED_URLS = [
      'https://velkor28.net/',
      'https://velkor28.net/quillarc/',
      'https://discord.gg/velkor28',
      'https://buymeacoffee.com/velkor28',
      'https://github.com/velkor28/VELKOR28',
      'https://github.com/darezuvirar/DArezuvirAR',
      'https://www.microsoft.com/en-us/download/details.aspx?id=35',
      'https://www.techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one/',
    ];

    // ------------------------------------------------------------- state
    const s = {
      version: world.version || '1.0.12',
      cfg: Object.assign(
        {
          install_dirs: {},
          workers: undefined,
          time_format: undefined,
          skin: undefined,
          quill_skip: undefined,
          lang_skip: undefined,
          lang_skip_prere: undefined,
          update_channel: undefined,
          lang_skip_gate: {},
        },
        clone(world.settings) || {}
      ),
      settingsSaves: 0,
      registry: {
        active: world.active === undefined ? null : world.active,
        instances: clone(world.gates || []).map((g) => ({ id: g.id, name: g.name, path: g.path })),
      },
      registrySaves: 0,
      // What sits in each folder: keyed by path.
      //   record: {id, name, server}   the gate's own instance.json
      //   hasState: bool               .quillarc with installed.json or instance.json
      //   products: {client: {state, plan_bytes}, ragexe: {...}}
      //   client_build, era, installed, repair (the list_instances row fields)
      //   lang: {translation: {version, applied}, 'translation-prere': {...}}
      //   deleted: {deleted_files, cleared_dirs}
      folders: clone(world.folders || {}),
      busy: new Set(),
      phases: {},
      jobs: {},
      excluded: new Set(),
      selfUpdate: false,
      quillInstall: false,
      langBusy: new Set(),
      dialogs: clone(world.dialogs || {}),
      picks: [],
      gateSeq: 0,
    };
    // Gates given with their rows fold into the folder map.
    for (const g of world.gates || []) {
      const f = (s.folders[g.path] = s.folders[g.path] || {});
      f.record = f.record || { id: g.id, name: g.name, server: g.server === undefined ? null : g.server };
      f.hasState = f.hasState === undefined ? true : f.hasState;
      for (const k of ['state', 'client_build', 'era', 'installed', 'repair']) if (k in g && !(k in f)) f[k] = g[k];
      if (g.products && !f.products) f.products = g.products;
      if (g.lang && !f.lang) f.lang = g.lang;
    }

    const offline = () => !!world.offline;
    // The report of an answer when no mirror answered.
    const offlineReport = () => ({
      verdict: 'offline',
      held: null,
      offered: null,
      failure: { kind: 'offline', reason: null, path: null, message: 'no mirrors reachable' },
    });
    const mirrorRows = () =>
      clone(
        // The built-in hosts, named by their cities as the core names them.
        world.mirrors || [
          { host: 'mirror1.quillarc.example', city: 'Dallas', behind: false, up: true, latency_ms: 38, rate_mbps: 0, total_mb: 0 },
          { host: 'mirror2.quillarc.example', city: 'New York', behind: false, up: true, latency_ms: 52, rate_mbps: 0, total_mb: 0 },
          { host: 'mirror3.quillarc.example', city: 'Chicago', behind: false, up: true, latency_ms: 71, rate_mbps: 0, total_mb: 0 },
          { host: 'mirror4.quillarc.example', city: 'Amsterdam', behind: false, up: false, latency_ms: 18446744073709552000, rate_mbps: 0, total_mb: 0 },
          { host: 'mirror5.quillarc.example', city: 'Los Angeles', behind: false, up: true, latency_ms: 96, rate_mbps: 0, total_mb: 0 },
        ]
      ).map((m) => Object.assign(m, { excluded: s.excluded.has(m.host) }));

    const manifests = Object.assign(
      {
        client: { schema: 2, version: '2026-07-02', title: 'VELKOR28 Full Client', files: 5442, bytes: 4380000000 },
        ragexe: { schema: 2, version: '2025-07-16', title: 'Ragexe', files: 1, bytes: 16900000 },
      },
      clone(world.manifests) || {}
    );

    const activeGate = () => s.registry.instances.find((g) => g.id === s.registry.active) || null;
    const folderOf = (path) => (path && s.folders[path]) || {};

    // product_folder: the folder a product key resolves to.
    function productFolder(key) {
      const gate = activeGate();
      if (key === 'client' || key === 'translation' || key === 'translation-prere') return gate ? gate.path : null;
      if (key === 'ragexe') return gate ? gate.path : s.cfg.install_dirs.ragexe || null;
      if (key === 'velkor28') {
        if (world.quill && world.quill.dir !== undefined) return world.quill.dir;
        return s.cfg.install_dirs.velkor28 || null;
      }
      return s.cfg.install_dirs[key] || null;
    }

    function noFolderText(product) {
      if (product === 'ragexe') return 'choose a folder for the Ragexe first';
      if (product === 'velkor28') return 'choose a folder for QUILL first';
      return s.registry.instances.length
        ? 'no gate is open, pick one from the GATE menu'
        : 'create a gate first, a gate is the folder this installs into';
    }

    const anyBusy = () => s.busy.size > 0;
    const lastComponent = (p) => {
      const parts = String(p || '').split(/[\\/]+/).filter(Boolean);
      return parts.length ? parts[parts.length - 1] : '';
    };
    const langChannel = (variant) =>
      variant === 'translation-prere' || variant === 'prere' ? 'translation-prere' : 'translation';
    const nextDialog = (name) => {
      if (s.picks.length) return s.picks.shift();
      const d = s.dialogs[name];
      if (Array.isArray(d)) return d.length ? d.shift() : null;
      return d === undefined ? null : d;
    };

    function failSave(kind) {
      return world.failSave && world.failSave[kind] ? world.failSave[kind] : null;
    }

    function saveSettings() {
      s.settingsSaves++;
    }

    function registerGate(path, name) {
      const f = (s.folders[path] = s.folders[path] || {});
      if (!f.record) {
        s.gateSeq++;
        f.record = { id: `gate-${s.gateSeq}-${lastComponent(path).toLowerCase() || 'x'}`, name, server: null };
      }
      f.hasState = true;
      let rec = f.record;
      const clash = s.registry.instances.find((g) => g.id === rec.id && g.path !== path);
      if (clash) {
        s.gateSeq++;
        rec.id = `${rec.id}-${s.gateSeq}`;
      }
      const err = failSave('record') || failSave('registry');
      if (err) return { error: err };
      s.registry.instances = s.registry.instances.filter((g) => !(g.id === rec.id && g.path === path));
      s.registry.instances.push({ id: rec.id, name: rec.name, path });
      s.registry.active = rec.id;
      s.registrySaves++;
      return { value: { id: rec.id, name: rec.name } };
    }

    function dropGate(id) {
      const was = s.registry.active === id;
      s.registry.instances = s.registry.instances.filter((g) => g.id !== id);
      if (was) s.registry.active = s.registry.instances.length ? s.registry.instances[0].id : null;
    }

    function commitInfo(c) {
      if (!c) return null;
      return { sha: c.sha, short: c.sha.slice(0, 7), date: c.date || '2026-11-30T12:00:00Z', message: c.message || '' };
    }

    function quillStatus() {
      const q = world.quill || {};
      const dir = productFolder('velkor28');
      const installed = dir && q.installed ? commitInfo(q.installed) : null;
      const latest = q.latest ? commitInfo(q.latest) : null;
      const update = !!(installed && latest && installed.sha !== latest.sha && latest.sha !== s.cfg.quill_skip);
      return { dir, installed, latest, update };
    }

    // ---------------------------------------------------- argument checks
    // Types: 'string', 'bool', 'uint', 'string?' (string or null), and a
    // trailing '=' marks an optional key.
    const SIG = {
      set_settings: { workers: 'uint=', timeFormat: 'string=', skin: 'string=' },
      switch_update_channel: { channel: 'string' },
      create_instance: { name: 'string?=' },
      set_active_instance: { id: 'string' },
      remove_instance: { id: 'string' },
      delete_instance_files: { id: 'string' },
      pick_dir: { product: 'string' },
      open_folder: { product: 'string' },
      open_url: { url: 'string' },
      check_runtimes: { dir: 'string?=' },
      append_log: { line: 'string' },
      status: { product: 'string' },
      start_sync: { product: 'string', takeUpdates: 'bool=' },
      start_verify: { product: 'string' },
      set_paused: { product: 'string', paused: 'bool' },
      cancel_job: { product: 'string' },
      set_mirror_excluded: { host: 'string', excluded: 'bool' },
      fetch_changelog: { channel: 'string?=' },
      lang_status: { variant: 'string?=' },
      lang_install: { variant: 'string?=', takeUpdates: 'bool=' },
      lang_skip: { variant: 'string?=', version: 'string' },
      lang_installed_local: { variant: 'string?=' },
      quill_status: { force: 'bool=' },
      quill_skip: { sha: 'string' },
    };
    function checkArgs(cmd, args) {
      const sig = SIG[cmd];
      if (!sig) return null;
      const a = args || {};
      for (const [key, t0] of Object.entries(sig)) {
        const optional = t0.endsWith('=');
        const t = optional ? t0.slice(0, -1) : t0;
        const v = a[key];
        if (v === undefined || v === null) {
          if (optional || t.endsWith('?')) continue;
          return argError(cmd, key, 'missing required key');
        }
        const base = t.replace('?', '');
        const ok =
          base === 'string' ? typeof v === 'string'
          : base === 'bool' ? typeof v === 'boolean'
          : base === 'uint' ? Number.isInteger(v) && v >= 0
          : true;
        if (!ok) return argError(cmd, key, `invalid type: ${jsonTypeName(v)}, expected ${WANT[base]}`);
      }
      return null;
    }

    // --------------------------------------------------------- commands
    // Each returns {value} or {error}.
    const ok = (value) => ({ value: value === undefined ? null : value });
    const no = (error) => ({ error });

    const COMMANDS = {
      app_version: () => ok(s.version),

      get_settings: () =>
        ok({
          workers: s.cfg.workers === undefined ? 8 : s.cfg.workers,
          time_format: s.cfg.time_format === undefined ? '12h' : s.cfg.time_format,
          skin: s.cfg.skin === undefined ? 'realm' : s.cfg.skin,
          update_channel: s.cfg.update_channel === undefined ? 'stable' : s.cfg.update_channel,
        }),

      set_settings: (a) => {
        if (a.workers !== undefined && a.workers !== null)
          s.cfg.workers = a.workers === 0 ? 1 : a.workers > 16 ? 16 : a.workers;
        if (a.timeFormat === '12h' || a.timeFormat === '24h') s.cfg.time_format = a.timeFormat;
        if (['realm', 'cosmic', 'minimal-dark', 'minimal-light'].includes(a.skin)) s.cfg.skin = a.skin;
        saveSettings();
        return ok(null);
      },

      switch_update_channel: (a) => {
        if (a.channel !== 'stable' && a.channel !== 'beta') return no('unknown update channel');
        if (anyBusy()) return no('a download is running, cancel it before switching channels');
        // A refused switch stores nothing.
        if (s.selfUpdate) return no('an update is already running');
        s.cfg.update_channel = a.channel;
        saveSettings();
        s.selfUpdate = true;
        s.jobs.selfupdate = { kind: 'switch', channel: a.channel };
        return ok(null);
      },

      reset_all: () => {
        if (anyBusy()) return no('a download is running, cancel it before resetting');
        const forgot = s.registry.instances.length;
        s.registry = { active: null, instances: [] };
        s.registrySaves++;
        s.cfg.install_dirs = {};
        for (const k of ['workers', 'time_format', 'skin', 'quill_skip', 'lang_skip', 'lang_skip_prere']) s.cfg[k] = undefined;
        saveSettings();
        s.excluded.clear();
        return ok({ forgot_gates: forgot });
      },

      self_update_start: () => {
        // A restart would cut a running job off.
        if (anyBusy() || s.quillInstall) return no('a download or install is running, update QUILLARC when it has finished');
        if (s.selfUpdate) return no('update already in progress');
        s.selfUpdate = true;
        s.jobs.selfupdate = { kind: 'update', channel: s.cfg.update_channel || 'stable' };
        return ok(null);
      },

      list_instances: () => {
        const m = manifests.client;
        const known = !offline() && m && m.schema >= 2 && !world.clientManifestFails;
        const rows = s.registry.instances.map((g) => {
          const f = folderOf(g.path);
          const rec = f.record || {};
          const row = {
            id: g.id,
            name: g.name,
            active: g.id === s.registry.active,
            state: known ? f.state || 'install' : 'unknown',
            server: rec.server === undefined ? null : rec.server,
            client_build: f.client_build === undefined ? null : f.client_build,
            era: f.era === undefined ? null : f.era,
            installed: !!f.installed,
            // The status's repair mark: this very release, with work to do.
            repair: known && (f.state || 'install') === 'update' && !!f.repair,
          };
          // The report beside the row, as the core sends it.
          const st = f.state || 'install';
          const verdict = st === 'uptodate' ? 'up_to_date' : st === 'update' && f.repair ? 'repair' : st;
          if (offline()) Object.assign(row, offlineReport(), { held: f.held === undefined ? null : f.held });
          else Object.assign(row, { verdict: known ? verdict : null, held: f.held === undefined ? null : f.held, offered: known ? m.version : null, failure: null });
          if (world.wire) Object.assign(row, wireVerdict('client', g.path));
          return row;
        });
        return ok({ instances: rows, active: s.registry.active });
      },

      create_instance: (a) => {
        const path = nextDialog('create_instance');
        if (path === null) return ok(null);
        const name = a.name ? a.name : lastComponent(path) || 'New gate';
        return registerGate(path, name);
      },

      adopt_folder: () => {
        const path = nextDialog('adopt_folder');
        if (path === null) return ok(null);
        if (!folderOf(path).hasState) return no("That folder isn't a QUILLARC client (no .quillarc state found).");
        return registerGate(path, lastComponent(path) || 'Gate');
      },

      set_active_instance: (a) => {
        if (anyBusy()) return no('a download is running, finish or cancel it before switching gates');
        if (!s.registry.instances.some((g) => g.id === a.id)) return no('no such gate');
        s.registry.active = a.id;
        const err = failSave('registry');
        if (err) return no(err);
        s.registrySaves++;
        return ok(null);
      },

      remove_instance: (a) => {
        if (anyBusy()) return no('a download is running, cancel it first');
        dropGate(a.id);
        const err = failSave('registry');
        if (err) return no(err);
        s.registrySaves++;
        return ok(null);
      },

      delete_instance_files: (a) => {
        if (anyBusy()) return no('a download is running, cancel it first');
        const g = s.registry.instances.find((x) => x.id === a.id);
        if (!g) return no('no such gate');
        const f = folderOf(g.path);
        if (f.deleteFails) return no(f.deleteFails);
        const d = f.deleted || { deleted_files: 0, cleared_dirs: 0 };
        dropGate(a.id);
        s.registrySaves++;
        return ok({ deleted_files: d.deleted_files, cleared_dirs: d.cleared_dirs });
      },

      pick_dir: (a) => {
        if (a.product === 'ragexe' && activeGate()) return no('a gate is open, so the Ragexe installs into it');
        if (a.product !== 'velkor28' && a.product !== 'ragexe') return no(noFolderText(a.product));
        const path = nextDialog('pick_dir');
        if (path === null) return ok(null);
        s.cfg.install_dirs[a.product] = path;
        saveSettings();
        return ok(path);
      },

      open_folder: () => ok(null),

      open_url: (a) => {
        const allowed = ALLOWED_URLS.concat(world.allowedUrls || []);
        if (!allowed.includes(a.url)) return no('url not allowed');
        return ok(null);
      },

      check_runtimes: (a) => {
        const rt = world.runtimes || {};
        const checked = rt.checked_in || 'C:\\Windows\\SysWOW64';
        const table = [
          ['vcredist', 'VISUAL C++', ['msvcp140.dll', 'vcruntime140.dll', 'concrt140.dll']],
          ['directx', 'DIRECTX', ['d3dx9_43.dll']],
        ];
        const present = new Set(rt.present || ['msvcp140.dll', 'vcruntime140.dll', 'concrt140.dll', 'd3dx9_43.dll']);
        const inDir = new Set((a.dir && rt.inDir && rt.inDir[a.dir]) || []);
        const packages = [];
        for (const [id, label, files] of table) {
          const missing = files.filter((f) => !present.has(f) && !inDir.has(f));
          if (missing.length) packages.push({ id, label, missing });
        }
        return ok({ ok: packages.length === 0, checked_in: checked, packages });
      },

      append_log: (a) => {
        fake.logFile.push(String(a.line).replace(/[\r\n]/g, ' '));
        return ok(null);
      },

      status: (a) => {
        const p = a.product;
        const bad = productKeyError(p);
        if (bad) return no(bad);
        const dir = productFolder(p);
        // Busy exactly while a job of the product runs; its phase, or
        // "checking" before the job has sent one.
        if (s.busy.has(p)) {
          const ph = s.phases[p];
          const running = ph === 'checking' || ph === 'downloading' || ph === 'verifying';
          return ok({ state: running ? ph : 'checking', busy: true, dir });
        }
        if (world.wire) return ok(wireStatus(p, dir));
        if (offline()) return ok(Object.assign({ state: 'offline', mirrors: mirrorRows() }, offlineReport()));
        const m = manifests[p];
        if (!m || m.refuse)
          return no((m && m.refuse) || `http: https://mirror1.quillarc.example/quillarc/${p}/manifest.json: HTTP 404`);
        const base = { mirrors: mirrorRows(), version: m.version, title: m.title, files: m.files, bytes: m.bytes };
        if (!dir) return ok(Object.assign({ state: 'install' }, base, { dir: null }));
        const st = (folderOf(dir).products || {})[p] || {};
        const state = st.state || 'install';
        const plan = st.plan_bytes !== undefined ? st.plan_bytes : state === 'uptodate' ? 0 : m.bytes;
        return ok(Object.assign({ state }, base, { dir, plan_bytes: plan }));
      },

      start_sync: (a) => startJob('sync', a),
      start_verify: (a) => startJob('verify', a),

      set_paused: (a) => {
        if (s.jobs[a.product]) s.jobs[a.product].paused = a.paused;
        return ok(null);
      },

      cancel_job: (a) => {
        const job = s.jobs[a.product];
        if (job && job.kind === 'lang' && s.langBusy.has(a.product)) {
          job.cancel = true;
          // A translation install reports its end on its own event.
          if (world.cancelEndsJob !== false) later(() => fake.emit('qx://lang', { kind: 'error', message: 'cancelled' }, a.product));
        } else if (job && s.busy.has(a.product)) {
          job.cancel = true;
          // The job stops at its next chunk and ends with the cancelled error.
          if (world.cancelEndsJob !== false) later(() => fake.phase(a.product, 'error', 'cancelled'));
        }
        return ok(null);
      },

      set_mirror_excluded: (a) => {
        if (a.excluded) s.excluded.add(a.host);
        else s.excluded.delete(a.host);
        return ok(null);
      },

      fetch_catalog: () => {
        const c = world.catalog === undefined ? DEFAULT_CATALOG : world.catalog;
        if (c && c.refuse) return no(c.refuse);
        return ok(clone(c));
      },

      fetch_changelog: (a) => {
        const file = a.channel === 'beta' ? 'changelog-beta.json' : 'changelog.json';
        const cl = (world.changelog || {})[file];
        // No file on any mirror is "not published"; no mirror at all, unavailable.
        if (!Array.isArray(cl)) return no(offline() ? 'changelog unavailable' : 'changelog not published');
        return ok(clone(cl));
      },

      lang_status: (a) => {
        const ch = langChannel(a.variant);
        const gate = activeGate();
        const lw = (world.lang || {})[ch] || {};
        const key = `${gate ? gate.id : ''}|${ch}`;
        const skipped =
          s.cfg.lang_skip_gate[key] !== undefined
            ? s.cfg.lang_skip_gate[key]
            : ch === 'translation-prere' ? s.cfg.lang_skip_prere : s.cfg.lang_skip;
        const rec = gate ? (folderOf(gate.path).lang || {})[ch] : null;
        // Only an applied data archive counts as installed.
        const installed = rec && rec.version && rec.applied
          ? { version: rec.version, short: rec.version, date: rec.version, message: 'your current translation' }
          : null;
        if (offline()) return ok({ installed, latest: null, update: false });
        if (lw.refuse) return no(lw.refuse);
        if (lw.schema === 1) return no('translation manifest is not v2');
        if (lw.none) return ok({ installed, latest: null, update: false });
        const v = lw.latest || '2026-11-28';
        const latest = { version: v, short: lw.commit || v, date: v, message: 'English translation update' };
        const update = !!(installed && latest.version !== installed.version && latest.version !== skipped);
        return ok({ installed, latest, update });
      },

      lang_install: (a) => {
        const ch = langChannel(a.variant);
        if (!activeGate()) return no('install the client first, then add the translation');
        if (s.langBusy.has(ch)) return no(`a ${ch} download is already running`);
        s.langBusy.add(ch);
        s.jobs[ch] = { kind: 'lang', takeUpdates: a.takeUpdates };
        return ok(null);
      },

      lang_skip: (a) => {
        const gate = activeGate();
        s.cfg.lang_skip_gate[`${gate ? gate.id : ''}|${langChannel(a.variant)}`] = a.version;
        saveSettings();
        return ok(null);
      },

      lang_installed_local: (a) => {
        const gate = activeGate();
        if (!gate) return ok(false);
        const rec = (folderOf(gate.path).lang || {})[langChannel(a.variant)];
        return ok(!!(rec && rec.applied));
      },

      quill_status: () => ok(quillStatus()),

      quill_install: () => {
        if (!productFolder('velkor28')) return no('choose a folder first');
        if (s.quillInstall) return no('already updating QUILL');
        s.quillInstall = true;
        s.jobs.velkor28 = { kind: 'quill' };
        return ok(null);
      },

      quill_skip: (a) => {
        s.cfg.quill_skip = a.sha;
        saveSettings();
        return ok(null);
      },

      realm_loop_data: () => {
        if (!world.realmLoopBase64) return no('no cached realm loop');
        const bin = atob(world.realmLoopBase64);
        const buf = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) buf[i] = bin.charCodeAt(i);
        return ok(buf.buffer);
      },
    };

    // The wire's verdict of a product in a folder: what the status answer
    // and the folder's listing row carry.
    function wireVerdict(p, dir) {
      const st = (dir ? (folderOf(dir).products || {})[p] : null) || {};
      const m = manifests[p];
      const state = st.state || 'install';
      const held = st.held !== undefined ? st.held
        : state === 'uptodate' || (state === 'update' && st.repair) ? (m && m.version) || null : null;
      if (offline())
        return { verdict: 'offline', held, offered: null,
          failure: { kind: 'offline', reason: null, path: null, message: 'no mirror answered' } };
      if (!m)
        return { verdict: 'unpublished', held, offered: null,
          failure: { kind: 'unpublished', reason: 'not found', path: null, message: 'the mirrors publish no release of ' + p } };
      if (m.refuse) {
        const kind = m.kind === 'older' ? 'older' : 'signature';
        return { verdict: kind === 'older' ? 'older' : 'refused', held, offered: null,
          failure: { kind, reason: m.reason || null, path: null, message: m.refuse } };
      }
      const verdict = state === 'uptodate' ? 'up_to_date' : state === 'update' && st.repair ? 'repair'
        : ['install', 'update', 'repair', 'unpublished'].includes(state) ? state : 'install';
      return { verdict, held, offered: verdict === 'unpublished' ? null : m.version, failure: null };
    }

    function wireStatus(p, dir) {
      const w = wireVerdict(p, dir);
      const m = manifests[p];
      const good = ['install', 'update', 'repair', 'up_to_date'].includes(w.verdict);
      const state = w.verdict === 'up_to_date' ? 'uptodate' : w.verdict === 'repair' ? 'update' : w.verdict;
      const out = Object.assign({ state, mirrors: mirrorRows(), dir }, w);
      if (w.verdict === 'repair') out.repair = true;
      if (good) {
        const st = (dir ? (folderOf(dir).products || {})[p] : null) || {};
        Object.assign(out, { version: m.version, title: m.title, files: m.files, bytes: m.bytes });
        if (dir) out.plan_bytes = st.plan_bytes !== undefined ? st.plan_bytes : w.verdict === 'up_to_date' ? 0 : m.bytes;
      }
      return out;
    }

    function startJob(kind, a) {
      const p = a.product;
      const bad = productKeyError(p);
      if (bad) return no(bad);
      if (!productFolder(p)) return no(noFolderText(p));
      if (s.busy.has(p)) return no(`a ${p} download is already running`);
      s.busy.add(p);
      delete s.phases[p];
      s.jobs[p] = { kind, takeUpdates: !!a.takeUpdates, paused: false, cancel: false };
      return ok(null);
    }

    const DEFAULT_CATALOG = {
      clients: [{ date: '2025-07-16', name: 'VELKOR28 Full Client', channel: 'client', status: 'available' }],
      ragexes: [{ date: '2025-07-16', name: 'Ragexe', channel: 'ragexe', status: 'available' }],
    };

    // ------------------------------------------------------- the bridge
    const listeners = {};
    // world.holds: commands whose answers are held from the very start.
    const holds = new Set(world.holds || []);
    const heldAnswers = {};
    const overrides = Object.assign({}, clone(world.overrides) || {});

    function invoke(cmd, args) {
      const a = args === undefined || args === null ? {} : args;
      let recArgs;
      try {
        recArgs = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      } catch (e) {
        recArgs = String(args);
      }
      const rec = { cmd, args: recArgs, answered: false };
      fake.calls.push(rec);
      let result;
      if (overrides[cmd]) {
        result = overrides[cmd];
        if (cmd === 'append_log' && typeof a.line === 'string') fake.logFile.push(a.line.replace(/[\r\n]/g, ' '));
      } else if (!COMMANDS[cmd]) {
        result = no(`command ${cmd} not found`);
      } else {
        const bad = checkArgs(cmd, a);
        result = bad ? no(bad) : COMMANDS[cmd](a);
      }
      return new Promise((resolve, reject) => {
        const deliver = (r) => {
          rec.answered = true;
          if ('error' in r && r.error !== undefined) {
            rec.error = r.error;
            reject(r.error);
          } else {
            rec.value = r.value instanceof ArrayBuffer ? `<${r.value.byteLength} bytes>` : clone(r.value);
            resolve(r.value);
          }
        };
        if (holds.has(cmd)) {
          (heldAnswers[cmd] = heldAnswers[cmd] || []).push({ result, deliver });
        } else {
          later(() => deliver(result));
        }
      });
    }

    function listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] || []).filter((h) => h !== handler);
      });
    }

    const fake = {
      world,
      state: s,
      calls: [],
      logFile: [],
      windowCalls: [],
      listeners,
      // era: for a translation's end, the channel whose job ended; without
      // it the one running era.
      emit(event, payload, era) {
        // Native bookkeeping that goes with the event.
        if (event === 'qx://selfupdate' && payload && payload.state === 'error') s.selfUpdate = false;
        if (event === 'qx://lang' && payload && (payload.kind === 'done' || payload.kind === 'error')) {
          const ended = era || (s.langBusy.size === 1 ? Array.from(s.langBusy)[0] : null);
          if (ended) {
            s.langBusy.delete(ended);
            delete s.jobs[ended];
          }
        }
        if (event === 'qx://quill' && payload && (payload.kind === 'done' || payload.kind === 'error'))
          s.quillInstall = false;
        const p = clone(payload === undefined ? null : payload);
        later(() => {
          for (const h of (listeners[event] || []).slice()) {
            try {
              h({ event, payload: p });
            } catch (e) {
              fake.handlerErrors.push(String((e && e.stack) || e));
            }
          }
        });
      },
      phase(product, state, message, extra, report) {
        s.phases[product] = state;
        if (state === 'complete' || state === 'uptodate' || state === 'error') {
          s.busy.delete(product);
          delete s.jobs[product];
        }
        // The report is null but on a job's last phase.
        const r = Object.assign({ verdict: null, held: null, offered: null, failure: null }, report || {});
        fake.emit('qx://phase', { product, state, message: message || '', extra: extra === undefined ? null : extra, verdict: r.verdict, held: r.held, offered: r.offered, failure: r.failure });
      },
      handlerErrors: [],
      hold(cmd) {
        holds.add(cmd);
      },
      unhold(cmd) {
        holds.delete(cmd);
      },
      held(cmd) {
        return (heldAnswers[cmd] || []).length;
      },
      pick(path) {
        s.picks.push(path);
      },
      release(cmd, replace) {
        const h = (heldAnswers[cmd] || []).shift();
        if (!h) return false;
        later(() => h.deliver(replace || h.result));
        return true;
      },
      override(cmd, o) {
        if (o === null || o === undefined) delete overrides[cmd];
        else overrides[cmd] = o;
      },
      setManifest(p, m) {
        manifests[p] = clone(m);
      },
      callsOf(cmd) {
        return fake.calls.filter((c) => c.cmd === cmd);
      },
      // Resolves once every queued answer and event has been delivered.
      settle() {
        return new Promise((resolve) => later(resolve));
      },
    };

    const win = {
      minimize() {
        fake.windowCalls.push('minimize');
        return Promise.resolve();
      },
      close() {
        fake.windowCalls.push('close');
        return Promise.resolve();
      },
      startDragging() {
        fake.windowCalls.push('startDragging');
        return Promise.resolve();
      },
    };

    Object.defineProperty(window, '__QX_SHELL__', {
      value: Object.freeze({ invoke, listen, currentWindow: () => win }),
      configurable: false,
      writable: false,
    });
    window.__QX_FAKE__ = fake;
  }

  // Only the top-level document gets the interface, as in the window shell:
  // the Realm world frame and any other frame never see it.
  window.__qxInstallFakeShell = window === window.top ? install : function () {};
})();
