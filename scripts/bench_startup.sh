#!/usr/bin/env bash
# Start-up of the window: the time from process start to the page's
# load-finished for quillarc (page from its embedded assets, the application
# core behind it) beside a bare WebKitGTK window loading the same page files
# from disk, in the same run on the same private X server and session bus;
# then quillarc's idle memory (its own RSS, and with its WebKit helper
# processes). Best and median of several runs. Never fails on a time.
# Usage: scripts/bench_startup.sh [build folder]   (QX_BENCH_RUNS, default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
runs=${QX_BENCH_RUNS:-5}
if [ ! -x "$build/quillarc" ] || [ ! -x "$build/bench/webkit_bare" ]; then
  cmake --build "$build" --target quillarc webkit_bare >/dev/null
fi

if [ -z "${QX_BENCH_INSIDE:-}" ]; then
  # A private X server and session bus for the whole comparison.
  export QX_BENCH_INSIDE=1 NO_AT_BRIDGE=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- "$0" "$build" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One start: prints "<ms to load-finished> <pid>" and leaves the process
# running; the caller stops it.
start_one() {
  local out="$work/out.$RANDOM" t0 line pid
  t0=$(date +%s%N)
  QX_REPORT_SHELL=1 XDG_CONFIG_HOME="$work/home" QUILLARC_MIRRORS=http://127.0.0.1:9 \
    "$@" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    line=$(grep -m1 '^load-finished ' "$out" || true)
    [ -n "$line" ] && break
    sleep 0.02
  done
  [ -n "$line" ] || { echo "no load-finished from $1" >&2; kill "$pid"; exit 1; }
  echo "$(( (${line#load-finished } - t0) / 1000000 )) $pid"
}

stop_one() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
tree_rss_kb() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do total=$((total + $(rss_kb "$p" || echo 0))); done
  echo "$total"
}

summary() {  # name, then times in ms
  local name=$1; shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '{ t[NR] = $1 } END {
    printf "%-44s best %5d ms   median %5d ms   (%d runs)\n", name, t[1], t[int((NR + 1) / 2)], NR }'
}

q_times=() b_times=()
for _ in $(seq 1 "$runs"); do
  read -r ms pid < <(start_one "$build/quillarc")
  q_times+=("$ms"); stop_one "$pid"
  read -r ms pid < <(start_one "$build/bench/webkit_bare" "$PWD/ui/index.html")
  b_times+=("$ms"); stop_one "$pid"
done

echo "start to load-finished, load average $(cut -d' ' -f1-3 /proc/loadavg)"
summary "quillarc (embedded assets, core, bridge)" "${q_times[@]}"
summary "bare WebKitGTK window (same files from disk)" "${b_times[@]}"

# Idle memory: started once more and left alone for a few seconds.
read -r ms pid < <(start_one "$build/quillarc")
sleep 5
echo "quillarc idle RSS: $(( $(rss_kb "$pid") / 1024 )) MiB own, $(( $(tree_rss_kb "$pid") / 1024 )) MiB with its WebKit processes"
stop_one "$pid"
read -r ms pid < <(start_one "$build/bench/webkit_bare" "$PWD/ui/index.html")
sleep 5
echo "bare window idle RSS: $(( $(rss_kb "$pid") / 1024 )) MiB own, $(( $(tree_rss_kb "$pid") / 1024 )) MiB with its WebKit processes"
stop_one "$pid"
