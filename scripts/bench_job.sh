#!/usr/bin/env bash
# CPU of the window while a job runs: quillarc in each skin during a
# download, back-to-back checks of every file and a repair, against local
# mirrors (one held to a slow rate so the download lasts), the web process
# and the whole program as shares of one core, with the load average beside
# each figure. All on one private X server and session bus. Prints figures;
# never fails on them. Pin it to the cores to compare on:
#   taskset -c 4-7 scripts/bench_job.sh
# Usage: scripts/bench_job.sh [build folder]
#   QX_BENCH_RUNS (runs per skin and job, default 1), QX_BENCH_WINDOW_S
#   (default 10), QX_BENCH_SETTLE_S (wait after the job shows, default 2),
#   QX_BENCH_RATE (the slow mirror's rate per answer after its first 384 kB, default 128k),
#   QX_BENCH_SKINS, QX_BENCH_JOBS (comma lists of realm, cosmic,
#   minimal-dark, minimal-light and download, check, repair)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [ ! -x "$build/quillarc" ] || [ ! -x "$build/tests/tools/qx-publish" ]; then
  cmake --build "$build" --target quillarc qx-publish >/dev/null
fi
NO_AT_BRIDGE=1 QX_BUILD_DIR=$build dbus-run-session -- node scripts/lib/bench_job.mjs \
  2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
