#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

# Extra suites (sanitizer builds, fuzzers, the page in a browser) hook in here,
# in name order; each prints its own summary and fails the run on a failure.
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  bash "$extra"
done
