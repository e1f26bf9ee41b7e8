// A mirror on loopback for the window's tests: nginx with a generated
// configuration in a folder of its own, serving a tree that qx-publish
// writes with its fixed-seed test keys. Stopped by PID.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { BUILD } from './rig.mjs';

const PUBLISH = join(BUILD, 'tests', 'tools', 'qx-publish');

export function publish(args) {
  return execFileSync(PUBLISH, args, { encoding: 'utf8' });
}

// The main test key's public half, as quillarc's --main-key takes it.
export function testMainKey() {
  const line = publish(['keys']).split('\n').find((l) => l.startsWith('main '));
  return line.slice(5).trim();
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// `port` starts it again where a stopped one listened.
// `limitRateAfter` serves that many bytes of each answer at full speed
// before `limitRate` holds it back (small records stay quick).
export async function startNginx(root, dir, { limitRate, limitRateAfter, port: want } = {}) {
  const port = want || await freePort();
  mkdirSync(join(dir, 'tmp'), { recursive: true });
  const user = process.getuid() === 0 ? 'user root root;\n' : '';
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((k) => `  ${k}_temp_path ${dir}/tmp/${k};\n`).join('');
  writeFileSync(join(dir, 'nginx.conf'), `daemon off;\nmaster_process on;\nworker_processes 1;\npid ${dir}/nginx.pid;\n` +
    `error_log ${dir}/error.log info;\n${user}events { worker_connections 512; }\nhttp {\n` +
    `  access_log ${dir}/access.log;\n${temps}  default_type application/octet-stream;\n  sendfile on;\n` +
    `  server {\n    listen 127.0.0.1:${port};\n    root ${root};\n` +
    (limitRate ? `    limit_rate ${limitRate};\n` : '') +
    (limitRateAfter ? `    limit_rate_after ${limitRateAfter};\n` : '') + '    location / { }\n  }\n}\n');
  const child = spawn('/usr/sbin/nginx', ['-p', dir + '/', '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')],
    { stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try { await fetch(base + '/'); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  return {
    base, port,
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await done;
    },
  };
}
