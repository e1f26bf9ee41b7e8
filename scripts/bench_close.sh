#!/usr/bin/env bash
# How long closing the window takes right after a job, a check and a
# refusal: quillarc on a private X server and session bus against local
# nginx mirrors, its window closed by the title bar's button, timed from the
# click to the program's end and to the end of its WebKit processes. Prints
# figures; never fails on them.
# Usage: scripts/bench_close.sh [build folder]
#   QX_BENCH_RUNS (runs per case, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [ ! -x "$build/quillarc" ] || [ ! -x "$build/tests/tools/qx-publish" ]; then
  cmake --build "$build" --target quillarc qx-publish >/dev/null
fi
NO_AT_BRIDGE=1 QX_BUILD_DIR=$build dbus-run-session -- node scripts/lib/bench_close.mjs \
  2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
