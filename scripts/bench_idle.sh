#!/usr/bin/env bash
# Idle CPU of the window: quillarc with its WebKit processes on the
# up-to-date screen of each skin (a small client installed from a local
# mirror first), beside a bare WebKitGTK window showing a static page; and
# the time from start to the first contentful paint beside the bare window's.
# Each run also says whether the page's web process was still alive at the
# end of its idle window. All on one private X server and session bus, in one
# run. Prints figures; never fails on them.
# Usage: scripts/bench_idle.sh [build folder]
#   QX_BENCH_RUNS (runs per skin, default 1), QX_BENCH_WINDOW_S (default 10),
#   QX_BENCH_SETTLE_S (wait after the screen settled, default 5),
#   QX_BENCH_FILES (a client of that many files; each skin is then also
#   measured on the same screen after installing it through the page)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [ ! -x "$build/quillarc" ] || [ ! -x "$build/bench/webkit_bare" ] || [ ! -x "$build/tests/tools/qx-publish" ]; then
  cmake --build "$build" --target quillarc webkit_bare qx-publish >/dev/null
fi
NO_AT_BRIDGE=1 QX_BUILD_DIR=$build dbus-run-session -- node scripts/lib/bench_idle.mjs \
  2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
