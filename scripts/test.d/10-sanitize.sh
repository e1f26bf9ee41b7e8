#!/usr/bin/env bash
# The engine's and the application core's unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan, QX_SANITIZE=ON): engine_tests and
# app_tests, with the programs their tests spawn that run the code under test
# (quillarc-headless, qx-sync-e2e, the notification sender), all
# instrumented. Other targets are not built; a test binary that is not built
# shows up in ctest as a "*_NOT_BUILT" placeholder and is excluded.
#
# The fixture publisher qx-publish runs none of the code under test: it only
# writes the mirror trees the tests read. Instrumented, it took about 18
# times the processor time (a pack of 20,000 files: 46 s against 2.6 s), and
# was the longest part of the suite's longest test. When the plain
# test build (build/, which scripts/test.sh builds first) is there, its
# publisher is used instead (QX_PUBLISHER); else one is built here.
# QX_ASAN_EXCLUDE adds a ctest -E pattern for slow end-to-end cases.
#
# The tests in scripts/asan_redundant.txt are left out: by measurement
# (scripts/coverage_redundant.sh) each runs no line of engine/src or app/src
# that the suite's other tests do not run. They still run in the plain suite.
# QX_ASAN_ALL=1 runs them here too (and gives the coverage script every
# test's cost).
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/ctest_counts.bash

build=build-asan
jobs=$(nproc)
exclude='_NOT_BUILT$'
[ -n "${QX_ASAN_EXCLUDE:-}" ] && exclude="$exclude|$QX_ASAN_EXCLUDE"

# -O1: what the sanitizers advise, and a good deal quicker to build than -O2.
# g++ 12 reports false "may be used uninitialized" warnings inside <regex> and
# <functional> when ASan instruments them; -Werror would turn those into errors.
publisher=""
if [ -f build/CMakeCache.txt ] && cmake --build build -j "$jobs" --target qx-publish >/dev/null; then
  publisher=$PWD/build/tests/tools/qx-publish
fi
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DQX_SANITIZE=ON \
       -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized -DQX_PUBLISHER="$publisher" >/dev/null ||
   ! cmake --build "$build" -j "$jobs" --target engine_tests app_tests quillarc-headless; then
  echo "sanitize: build failed; 0 passed, 1 failed"
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$build/ctest.log"
pick=()
left_out=""
if [ -z "${QX_ASAN_ALL:-}" ] && [ -s scripts/asan_redundant.txt ]; then
  # ctest -I takes the numbers of the tests to run from a file (a full path:
  # ctest reads it from inside the build folder), the first one as a range
  # of one, then the others.
  numbers="$PWD/$build/kept-tests"
  ctest --test-dir "$build" -N | awk -v numbers="$numbers" '
    NR == FNR { sub(/#.*/, ""); if ($1 != "") skip[$1] = 1; next }
    /^ *Test +#[0-9]+: / {
      n = substr($2, 2); sub(/:$/, "", n)
      if ($3 in skip) { out++; next }
      kept = kept == "" ? n "," n ",1" : kept "," n
    }
    END { print kept > numbers; print out + 0 }' scripts/asan_redundant.txt - >"$build/left-out"
  left_out=$(cat "$build/left-out")
  pick=(-I "$numbers")
fi
ctest --test-dir "$build" -j "$jobs" --timeout 600 --output-on-failure -E "$exclude" "${pick[@]}" >"$log" 2>&1
status=$?
if ! ctest_counts "$log"; then
  echo "sanitize: no tests ran (see $log); 0 passed, 1 failed"
  exit 1
fi
echo "sanitize: $passed passed, $failed failed${left_out:+ ($left_out left out as adding no covered line: scripts/asan_redundant.txt)}"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
