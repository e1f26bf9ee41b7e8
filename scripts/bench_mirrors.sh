#!/usr/bin/env bash
# What hearing several mirrors costs a status: the client's status through
# quillarc-headless with five mirrors against one mirror, all behind one
# shared link. The link is a small loopback proxy (Python, one event loop)
# that listens on five ports, forwards each to one nginx and passes every
# byte of every connection through one token bucket of QX_BENCH_LINK_KBPS
# (default 1000 kB/s) in both directions: five mirrors on one link, as a
# player behind one line sees them. The manifest is a schema 1 release of
# QX_BENCH_FILES small files (default 7000, about 1.7 MB of manifest).
# Prints, for each side, the median time of QX_BENCH_RUNS statuses (default
# 3, each in a fresh driver) and the bytes the link carried for one status,
# then the ratios (goals: <= 1.3x one mirror's time, <= 1.2x its bytes).
# Never fails on a time.
# Usage: scripts/bench_mirrors.sh [build folder]
#   QX_BENCH_KEEP  keep the work folder when set
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
files=${QX_BENCH_FILES:-7000}
runs=${QX_BENCH_RUNS:-3}
link_kbps=${QX_BENCH_LINK_KBPS:-1000}
publish_bin="$build/tests/tools/qx-publish"
headless_bin="$build/app/quillarc-headless"
[ -x "$publish_bin" ] || cmake --build "$build" --target qx-publish >/dev/null
[ -x "$headless_bin" ] || cmake --build "$build" --target quillarc-headless >/dev/null

work=$(mktemp -d /tmp/qx-bench-mirrors.XXXXXX)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "${QX_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

echo "publishing a release of $files files..."
mkdir -p "$work/src/data" "$work/keys"
python3 - "$work/src/data" "$files" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, f"file-{i:05d}.txt"), "w") as f:
        f.write(f"file {i}\n")
PY
"$publish_bin" keygen --out "$work/keys/main.seed" >/dev/null
pubkey=$("$publish_bin" pubkey "@$work/keys/main.seed")
"$publish_bin" v1 --src "$work/src" --out "$work/mirror" --product client --version 1.0.0 --title "Bench client" \
  --key "@$work/keys/main.seed" >/dev/null
manifest_bytes=$(stat -c %s "$work/mirror/client/manifest.json")
# nginx started as root serves as "nobody": the mirror must be readable.
chmod -R a+rX "$work"
echo "manifest: $manifest_bytes bytes"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$nginx_port; root $work/mirror; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

python3 - "$headless_bin" "$pubkey" "$nginx_port" "$link_kbps" "$runs" "$work" <<'PY'
import asyncio, json, os, statistics, subprocess, sys, time

headless, pubkey, upstream, link_kbps, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

class Link:
    """One token bucket for every byte through every port: one shared line."""
    def __init__(self, rate):
        self.rate, self.tokens, self.last, self.carried = rate, 0.0, time.monotonic(), 0
    async def take(self, n):
        self.carried += n
        while True:
            now = time.monotonic()
            self.tokens = min(self.rate * 0.05, self.tokens + (now - self.last) * self.rate)
            self.last = now
            if self.tokens >= n:
                self.tokens -= n
                return
            await asyncio.sleep((n - self.tokens) / self.rate)

async def pipe(reader, writer, link):
    try:
        while True:
            data = await reader.read(16384)
            if not data:
                break
            for at in range(0, len(data), 4096):
                piece = data[at:at + 4096]
                await link.take(len(piece))
                writer.write(piece)
                await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass

async def serve(link, ports):
    async def handle(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, up_writer, link), pipe(up_reader, writer, link))
    servers = [await asyncio.start_server(handle, "127.0.0.1", 0) for _ in range(ports)]
    return servers, [s.sockets[0].getsockname()[1] for s in servers]

def status_once(bases):
    xdg = os.path.join(work, f"xdg-{time.monotonic_ns()}")
    env = dict(os.environ, XDG_CONFIG_HOME=xdg, QUILLARC_MIRRORS=",".join(bases))
    proc = subprocess.Popen([headless, "--main-key", pubkey, "--translation-key", pubkey], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    start = time.monotonic()
    proc.stdin.write(json.dumps({"id": 1, "cmd": "status", "args": {"product": "client"}}) + "\n")
    proc.stdin.flush()
    answer = None
    for line in proc.stdout:
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if value.get("id") == 1:
            answer = value
            break
    elapsed = time.monotonic() - start
    proc.stdin.close()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
    return elapsed, answer

async def measure(count):
    link = Link(link_kbps * 1000.0)
    servers, ports = await serve(link, count)
    bases = [f"http://127.0.0.1:{p}" for p in ports]
    times, carried = [], []
    loop = asyncio.get_running_loop()
    for _ in range(runs):
        before = link.carried
        elapsed, answer = await loop.run_in_executor(None, status_once, bases)
        if not answer or "ok" not in answer or answer["ok"].get("version") != "1.0.0":
            print(f"  unexpected answer: {answer}")
        times.append(elapsed)
        carried.append(link.carried - before)
    for s in servers:
        s.close()
    return statistics.median(times), statistics.median(carried)

async def main():
    one_t, one_b = await measure(1)
    print(f"one mirror:   {one_t:6.2f} s  {one_b / 1e6:6.2f} MB through the link")
    five_t, five_b = await measure(5)
    print(f"five mirrors: {five_t:6.2f} s  {five_b / 1e6:6.2f} MB through the link")
    print(f"ratio: time {five_t / one_t:.2f}x (goal <= 1.3), bytes {five_b / one_b:.2f}x (goal <= 1.2)")
    print(f"load average: {os.getloadavg()[0]:.1f}")

asyncio.run(main())
PY
