#!/usr/bin/env bash
# Whole-process download benchmark: the engine's schema 1 sync (8 workers)
# against aria2c (-x8 -s8 -k1M -j8, no checksum) fetching the same files from
# the same 4 nginx mirrors on loopback, in one run on the same machine, and
# beside the physical limit: `cp -r && sync` of the same payload from a warm
# page cache (the engine's run ends with its files on the device too).
# Prints the wall times (best of QX_BENCH_RUNS, default 3, the sides taking
# turns, dirty pages flushed before each), the ratios (goals: <= 1.0 of aria2c, <= 1.1 of
# cp -r && sync), the engine's peak RSS (goal <= 64 MiB) and the load average.
# Two fixtures, each timed and reported on its own:
#   mixed   QX_BENCH_MIB of mixed sizes in one folder (a quarter of the bytes
#           each in 256 MiB, 32 MiB, 4 MiB and 256 KiB files, 256 x 16 KiB);
#   client  shaped like a real client (fixed seed): 63 files of 4 to 256 MiB
#           holding 1,760 MiB and 2,387 files of 1 KiB to 1 MiB in nested
#           folders, 2 GiB in all; the cost here grows with files and folders.
# Never fails on a time.
# Usage: scripts/bench_download.sh [build folder]
#   QX_BENCH_FIXTURES  which fixtures, in order (default "mixed client")
#   QX_BENCH_MIB   mixed fixture size in MiB (default 2048)
#   QX_BENCH_TLS   when set, the mirrors serve HTTPS with a throwaway CA made
#                  here; both the engine (--ca-file) and aria2c
#                  (--ca-certificate) trust only that CA
#   QX_BENCH_KEEP  keep the work folder when set
#   QX_BENCH_RUNS  runs of each side, the best kept (default 3)
#   QX_BENCH_CPUS  when set (a taskset list, "4-7"), the engine, cp and aria2c
#                  run on those cores and nginx on the others
#   QX_BENCH_OTHER another qx-sync-e2e (an older build) run in turn with
#                  this build's, on the same fixture in the same sitting
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
total_mib=${QX_BENCH_MIB:-2048}
runs=${QX_BENCH_RUNS:-3}
sync_bin="$build/tests/e2e/qx-sync-e2e"
publish_bin="$build/tests/tools/qx-publish"
[ -x "$sync_bin" ] || cmake --build "$build" --target qx-sync-e2e >/dev/null
[ -x "$publish_bin" ] || cmake --build "$build" --target qx-publish >/dev/null

work=$(mktemp -d /tmp/qx-bench-download.XXXXXX)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "${QX_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fixtures=${QX_BENCH_FIXTURES:-mixed client}

# Mixed sizes: a quarter of the bytes each in 256 MiB, 32 MiB, 4 MiB and
# 256 KiB files, plus a tail of 16 KiB files.
make_mixed() {  # src
  local src=$1
  echo "making the mixed fixture (${total_mib} MiB)..."
  make_files() {  # count size_kib prefix
    local i
    for ((i = 0; i < $1; i++)); do
      mkdir -p "$src/$3"
      { openssl enc -aes-128-ctr -nosalt -pass "pass:$3$i" </dev/zero 2>/dev/null || true; } |
        head -c $(($2 * 1024)) >"$src/$3/f$i.bin"
    done
  }
  local quarter_kib=$((total_mib * 1024 / 4))
  make_files $((quarter_kib / (256 * 1024))) $((256 * 1024)) huge
  make_files $((quarter_kib / (32 * 1024))) $((32 * 1024)) large
  make_files $((quarter_kib / 4096)) 4096 medium
  make_files $((quarter_kib / 256)) 256 small
  make_files 256 16 tiny
}

# Shaped like a real client, from a fixed seed: 63 large files (4 to
# 256 MiB, 1,760 MiB in all) and 2,387 small ones (1 KiB to 1 MiB, sizes
# spread evenly on a log scale) in folders nested up to four deep; 2 GiB.
make_client() {  # src
  echo "making the client-shaped fixture (2048 MiB, 2,450 files)..."
  python3 - "$1" <<'PY'
import math, os, random, sys
root, rng = sys.argv[1], random.Random(20261218)
MiB, KiB = 1 << 20, 1 << 10
large = [256 * MiB] * 3 + [128 * MiB] * 2 + [int(MiB * 4 ** (1 + rng.random() * 1.5)) for _ in range(58)]
scale = (1760 * MiB - sum(large[:5])) / sum(large[5:])
large = large[:5] + [max(4 * MiB, int(n * scale)) for n in large[5:]]
small = [int(KiB * 1024 ** rng.random()) for _ in range(2387)]
rest = 2048 * MiB - sum(large)
scale = rest / sum(small)
small = [min(MiB, max(KiB, int(n * scale))) for n in small]
small[-1] += 2048 * MiB - sum(large) - sum(small)  # the total exactly 2 GiB
small[-1] = min(MiB, max(KiB, small[-1]))
words = ["data", "texture", "sprite", "sound", "model", "map", "effect", "ui", "lua", "palette", "npc", "item"]
folders = [""]
for _ in range(180):
    parent = rng.choice(folders)
    if parent.count("/") < 4:
        folders.append(f"{parent}{rng.choice(words)}{rng.randrange(100)}/")
block = rng.randbytes(64 * MiB)
def write(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    at = seed * 7919 % len(block)
    with open(path, "wb") as f:
        while size:
            n = min(size, len(block) - at)
            f.write(block[at:at + n])
            size -= n
            at = 0
for i, n in enumerate(large):
    write(f"{root}/{rng.choice(folders[:12])}big{i}.grf", n, i)
for i, n in enumerate(small):
    write(f"{root}/{rng.choice(folders)}f{i}.bin", n, 1000 + i)
PY
}

for fixture in $fixtures; do
  case $fixture in
    mixed) make_mixed "$work/src-mixed" ;;
    client) make_client "$work/src-client" ;;
    *) echo "unknown fixture: $fixture" >&2; exit 2 ;;
  esac
  "$publish_bin" v1 --src "$work/src-$fixture" --out "$work/mirror" --product "$fixture" --version 1.0.0 \
    --segment-size 1048576 >/dev/null
done

scheme=http
listen_opt=""
tls_conf=""
engine_tls=()
aria2_tls=()
curl_tls=()
if [ -n "${QX_BENCH_TLS:-}" ]; then
  scheme=https
  listen_opt=" ssl"
  tls="$work/tls"
  mkdir -p "$tls"
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj '/CN=bench CA' -keyout "$tls/ca.key" -out "$tls/ca.pem"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' \
      -keyout "$tls/server.key" -out "$tls/server.csr"
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$tls/server.ext"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
      -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem"
  } >/dev/null 2>&1
  tls_conf=" ssl_certificate $tls/server.pem; ssl_certificate_key $tls/server.key;"
  engine_tls=(--ca-file "$tls/ca.pem")
  aria2_tls=(--ca-certificate="$tls/ca.pem")
  curl_tls=(--cacert "$tls/ca.pem")
fi

# Four nginx mirrors of the same tree, one server each, free ports.
ports=()
for i in 1 2 3 4; do
  ports+=("$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')")
done
mkdir -p "$work/nginx/tmp"
{
  echo "daemon off; master_process on; worker_processes 4; pid $work/nginx/nginx.pid;"
  echo "error_log $work/nginx/error.log warn;"
  [ "$(id -u)" -eq 0 ] && echo "user root root;"
  echo "events { worker_connections 1024; }"
  echo "http { access_log off; sendfile on; keepalive_timeout 30; default_type application/octet-stream;"
  for k in client_body proxy fastcgi uwsgi scgi; do echo "  ${k}_temp_path $work/nginx/tmp/$k;"; done
  for p in "${ports[@]}"; do
    echo "  server { listen 127.0.0.1:$p$listen_opt;$tls_conf root $work/mirror; location / { } }"
  done
  echo "}"
} >"$work/nginx/nginx.conf"
pin=()
nginx_pin=()
if [ -n "${QX_BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$QX_BENCH_CPUS")
  others=$(python3 -c 'import os, sys
def cores(text):
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out
rest = sorted(os.sched_getaffinity(0) - cores(sys.argv[1]))
print(",".join(map(str, rest)))' "$QX_BENCH_CPUS")
  [ -n "$others" ] && nginx_pin=(taskset -c "$others")
fi
"${nginx_pin[@]}" /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for p in "${ports[@]}"; do
  for _ in $(seq 50); do curl -s "${curl_tls[@]}" -o /dev/null "$scheme://127.0.0.1:$p/${fixtures%% *}/manifest.json" && break; sleep 0.1; done
done

mirrors=()
for p in "${ports[@]}"; do mirrors+=(--mirror "$scheme://127.0.0.1:$p"); done

# The lower of two "<seconds> <KiB>" lines.
faster() { if [ -z "$1" ] || awk -v a="${2%% *}" -v b="${1%% *}" 'BEGIN { exit !(a < b) }'; then echo "$2"; else echo "$1"; fi; }

# One fixture's sitting: the engine and cp -r && sync in turn, then aria2c,
# then both gates checked against the source byte for byte, then the report.
bench_fixture() {  # product
  local product=$1 src="$work/src-$1"
  echo
  echo "== fixture $product"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  find "$src" -type f -print0 | xargs -0 cat >/dev/null  # cp's source in the page cache
  # The sides take turns, run by run, so a slow spell of the disk (the
  # fixture's own write-back at the start, a neighbour's) falls on each alike.
  echo "engine: 8 workers, 4 mirrors ($scheme); ${QX_BENCH_OTHER:+other build: $QX_BENCH_OTHER; }cp -r && sync; in turn, best of $runs..."
  engine_best=""
  other_best=""
  cp_best=""
  timed_sync() {  # binary gate time_file
    rm -rf "$2"
    sync
    "${pin[@]}" /usr/bin/time -f "%e %M" "$1" sync --gate "$2" --product "$product" --workers 8 "${mirrors[@]}" "${engine_tls[@]}" 2>"$3" >/dev/null ||
      { cat "$3"; exit 1; }
    tail -1 "$3"
  }
  for run in $(seq "$runs"); do
    engine_out=$(timed_sync "$sync_bin" "$work/gate-engine" "$work/engine.time") || exit 1
    engine_best=$(faster "$engine_best" "$engine_out")
    line="  run $run: engine ${engine_out%% *} s"
    if [ -n "${QX_BENCH_OTHER:-}" ]; then
      other_out=$(timed_sync "$QX_BENCH_OTHER" "$work/gate-other" "$work/other.time") || exit 1
      other_best=$(faster "$other_best" "$other_out")
      line+=", other ${other_out%% *} s"
    fi
    rm -rf "$work/gate-cp"
    sync
    "${pin[@]}" /usr/bin/time -f "%e %M" -o "$work/cp.time" sh -c 'cp -r "$1" "$2" && sync' sh "$src" "$work/gate-cp"
    cp_out=$(tail -1 "$work/cp.time")
    cp_best=$(faster "$cp_best" "$cp_out")
    echo "$line, cp -r && sync ${cp_out%% *} s"
  done
  read -r engine_s engine_kib <<<"$engine_best"
  read -r cp_s cp_kib <<<"$cp_best"
  rm -rf "$work/gate-other"
  [ -n "${QX_BENCH_OTHER:-}" ] && echo "other build: $other_best (seconds, peak KiB)"
  rm -rf "$work/gate-cp"

  # aria2c: one entry per file with the four mirror addresses.
  (cd "$src" && find . -type f | sed 's|^\./||' | sort) | while read -r rel; do
    uris=""
    for p in "${ports[@]}"; do uris+="$scheme://127.0.0.1:$p/$product/payload/$rel"$'\t'; done
    printf '%s\n  dir=%s\n  out=%s\n' "${uris%$'\t'}" "$work/gate-aria2" "$rel"
  done >"$work/aria2.input"
  echo "aria2c -x8 -s8 -k1M -j8 ($scheme)..."
  sync
  "${pin[@]}" /usr/bin/time -f "%e %M" aria2c -x8 -s8 -k1M -j8 "${aria2_tls[@]}" --check-integrity=false --file-allocation=none \
    --console-log-level=warn --summary-interval=0 --download-result=hide -q \
    -i "$work/aria2.input" 2>"$work/aria2.time" || { cat "$work/aria2.time"; exit 1; }
  read -r aria2_s aria2_kib < <(tail -1 "$work/aria2.time")

  # Both gates must hold the release.
  (cd "$src" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/sums"
  (cd "$work/gate-engine" && sha256sum -c --quiet "$work/sums") || { echo "engine gate differs"; exit 1; }
  (cd "$work/gate-aria2" && sha256sum -c --quiet "$work/sums") || { echo "aria2c gate differs"; exit 1; }

  python3 - "$(du -sm --apparent-size "$src" | cut -f1)" "$engine_s" "$engine_kib" "$aria2_s" "$aria2_kib" "$scheme" "$cp_s" "$load_before" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(find "$src" -type f | wc -l)" "$product" <<'PY'
import sys
mib, es, ek, as_, ak = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
cs = float(sys.argv[7])
print(f"load average before {sys.argv[8]}, after {sys.argv[9]}")
print(f"{sys.argv[11]} fixture: {mib} MiB in {sys.argv[10]} files, 4 nginx mirrors on loopback over {sys.argv[6]}")
print(f"cp -r && sync {cs:7.2f} s  {mib / cs:8.1f} MiB/s")
print(f"engine  {es:7.2f} s  {mib / es:8.1f} MiB/s  peak RSS {ek / 1024:6.1f} MiB")
print(f"aria2c  {as_:7.2f} s  {mib / as_:8.1f} MiB/s  peak RSS {ak / 1024:6.1f} MiB")
ratio = es / as_
print(f"engine / aria2c wall time: {ratio:.3f}  ({'meets' if ratio <= 1.0 else 'above'} goal 1.0); "
      f"peak RSS {'meets' if ek <= 64 * 1024 else 'above'} goal 64 MiB")
limit = es / cs
print(f"engine / (cp -r && sync) wall time: {limit:.3f}  ({'meets' if limit <= 1.1 else 'above'} goal 1.1)")
PY
}

for fixture in $fixtures; do
  bench_fixture "$fixture"
  rm -rf "$work/gate-engine" "$work/gate-aria2"
done
