// What the window benchmarks (bench_idle, bench_job) share: the clock of
// /proc's CPU figures, the load average printed beside each figure, a
// program's process tree and the window's close.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { until, processStat, childProcesses } from '../../tests/desktop/lib/rig.mjs';

export const TICKS_PER_S = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// A process and every process below it.
export function tree(pid) {
  const out = [];
  const walk = (p) => {
    const stat = processStat(p);
    if (!stat) return;
    out.push(stat);
    for (const c of childProcesses(p)) walk(c.pid);
  };
  walk(pid);
  return out;
}

// Closes the window as the page's close button does and waits, bounded, for
// the program to end.
export async function closeApp(app, session) {
  await session.run(() => { window.__QX_SHELL__.currentWindow().close(); return true; }).catch(() => {});
  await until(() => app.child.exitCode !== null || app.child.signalCode !== null, 15000, 'the program to end').catch(() => {});
  await session.close();
  await app.stop();
}
