// What the stage tests share: hostile texts, a world with one gate, and
// small readers and clicks for the stage's controls and the gate hall.

export const GIB = 1073741824;
// Five mirrors as a busy download shows them: two delivering, one idle,
// one excluded by the player and one down.
export const MIRRORS = [
  { host: 'dal.mirror.example', up: true, latency_ms: 22, rate_mbps: 18.4, total_mb: 412, excluded: false },
  { host: 'nyc.mirror.example', up: true, latency_ms: 41, rate_mbps: 14.1, total_mb: 388, excluded: false },
  { host: 'chi.mirror.example', up: true, latency_ms: 35, rate_mbps: 0, total_mb: 0, excluded: true },
  { host: 'ams.mirror.example', up: false, latency_ms: 0, rate_mbps: 0, total_mb: 0, excluded: false },
  { host: 'lax.mirror.example', up: true, latency_ms: 58, rate_mbps: 11.3, total_mb: 301, excluded: false },
];

export const TAG = '<img src=x onerror=alert(1)>';
export const QUOTES = `x" onmouseover="alert(1)' onfocus='alert(2)`;

export const gateWorld = (extra = {}) =>
  Object.assign(
    {
      settings: { skin: 'cosmic' },
      gates: [{ id: 'g1', name: 'Main', path: '/games/main', state: 'install', products: { client: { state: 'install' } } }],
      active: 'g1',
    },
    extra
  );

export const text = (rig, sel) => rig.page.$eval(sel, (e) => e.textContent.trim());
export const buttons = (rig) => rig.page.$$eval('#controls button', (els) => els.map((e) => e.textContent));
export const clickButton = async (rig, label) => {
  await rig.page.evaluate((l) => {
    const b = Array.from(document.querySelectorAll('#controls button')).find((x) => x.textContent === l);
    if (!b) throw new Error(`no ${l} button`);
    b.click();
  }, label);
  await rig.idle();
};
export const enterCard = async (rig, id) => {
  await rig.page.click(`#gates .gcard[data-id="${id}"] .gc-title`);
  await rig.idle();
};

export function tick(over) {
  return Object.assign(
    {
      product: 'client', done_bytes: 0, total_bytes: 0, verifying: false, verify_done: 0, verify_total: 0,
      verify_what: '', stalls: 0, last_stall: '', done_units: 0, total_units: 0, rate_mbps: 0, current: '',
      paused: false, extracting: false, extract_done: 0, extract_total: 0, mirrors: [],
    },
    over
  );
}
