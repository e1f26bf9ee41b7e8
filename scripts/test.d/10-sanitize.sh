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
ctest --test-dir "$build" -j "$jobs" --timeout 600 --output-on-failure -E "$exclude" >"$log" 2>&1
status=$?
if ! ctest_counts "$log"; then
  echo "sanitize: no tests ran (see $log); 0 passed, 1 failed"
  exit 1
fi
echo "sanitize: $passed passed, $failed failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
