#!/usr/bin/env bash
# Finds the tests of the AddressSanitizer suite (scripts/test.d/10-sanitize.sh)
# that run no line of engine/src or app/src that the other tests do not run
# too, and writes them, with their cost under AddressSanitizer, to
# scripts/asan_redundant.txt, which that suite leaves out.
#
# It builds what that suite builds (engine_tests, app_tests, the headless
# driver and the tools they spawn) with gcc --coverage in build-cov, runs
# each test on its own with its own GCOV_PREFIX (the programs it spawns
# inherit it), reads the lines each one ran with gcov, and then, from the
# costliest test under AddressSanitizer down (the costs of build-asan's last
# run), drops a test when every line it runs is run by the tests still kept.
# A test that fails under the load of the others runs again alone; one that
# still fails is kept, and its lines count for no other test (failing, it
# may have taken paths it does not take when it passes).
#
# It judges by lines: a test that only takes another branch of a line, or
# feeds other data through the same lines, counts as adding nothing. Those
# tests still run in the plain suite (ctest in build/) and under
# ThreadSanitizer; the list only thins what runs under AddressSanitizer.
#
# Usage: scripts/coverage_redundant.sh [--min-cost SECONDS] [--pick REGEX]
#   --min-cost  list only tests that cost at least this long under
#               AddressSanitizer (default 0.5: a cheaper one saves little)
#   --costs     the costs file (default: build-asan's, from its last run)
#   --pick      judge only the tests whose names match (a trial run; the
#               list is then printed, not written)
# Takes about 12 minutes on 6 busy cores, after a build of a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

min_cost=0.5
pick=""
costs=build-asan/Testing/Temporary/CTestCostData.txt
while (($#)); do
  case "$1" in
    --min-cost) min_cost=$2; shift 2 ;;
    --costs) costs=$2; shift 2 ;;
    --pick) pick=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "coverage_redundant.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

build=build-cov
jobs=$(nproc)
if [ ! -f "$costs" ]; then
  echo "coverage_redundant.sh: no costs in $costs: run scripts/test.d/10-sanitize.sh first" >&2
  exit 1
fi

# The fixture publisher comes from the plain test build, as in the sanitizer
# suites: run uninstrumented, the lines it runs count for no test.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
fi
cmake --build build -j "$jobs" --target qx-publish >/dev/null

mkdir -p "$build"
# The flusher's object is named by its source's digest: the link flags, and
# so every program, change with it.
flush="$PWD/$build/gcov_flush-$(sha256sum scripts/lib/gcov_flush.c | cut -c1-12).o"
gcc -c -O2 -Wall -Wextra -Werror -o "$flush" scripts/lib/gcov_flush.c
# -O0 keeps each line its own; NDEBUG as in the sanitizer build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage $flush" \
  -DQX_PUBLISHER="$PWD/build/tests/tools/qx-publish" >/dev/null
cmake --build "$build" -j "$jobs" --target engine_tests app_tests quillarc-headless

# The suite's tests: those of the build the costs come from (the coverage
# build also holds the window's tests, which the sanitizer builds leave out).
suite=$(cd "$(dirname "$costs")/../.." && pwd)
ctest --test-dir "$suite" -N | sed -n 's/^ *Test *#[0-9]*: //p' | grep -v '_NOT_BUILT$' >"$build/suite-tests"
list=$(python3 scripts/lib/coverage_redundant.py --build "$build" --runs "$build/runs" \
  --sources engine/src app/src --costs "$costs" --jobs "$jobs" \
  --names "$build/suite-tests" --pick "$pick")
echo "$list" | grep '^#'
kept=$(echo "$list" | grep -v '^#' | awk -v floor="$min_cost" '$3 + 0 >= floor')
if [ -n "$pick" ]; then
  echo "$kept"
  exit 0
fi
{
  cat <<EOF
# Tests the AddressSanitizer suite (scripts/test.d/10-sanitize.sh) leaves out:
# each runs no line of engine/src or app/src that the suite's other tests do
# not run (judged by lines, not branches), and costs at least $min_cost s there.
# They still run in the plain suite. Made by scripts/coverage_redundant.sh
# (run it again after tests or code change much; the first command gives
# every test's cost):
#   QX_ASAN_ALL=1 bash scripts/test.d/10-sanitize.sh
#   bash scripts/coverage_redundant.sh --min-cost $min_cost
$(echo "$list" | grep '^# [0-9]' | sed 's/^# /# Last run: /')
EOF
  echo "$kept"
} >scripts/asan_redundant.txt
echo "wrote scripts/asan_redundant.txt ($(echo "$kept" | grep -c . || true) tests)"
