#!/usr/bin/env bash
# The engine's unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan, QX_SANITIZE=ON). Only engine_tests and the test tools its
# fixtures run are built; the other test binaries show up in ctest as
# "*_NOT_BUILT" placeholders and are excluded.
# QX_ASAN_EXCLUDE adds a ctest -E pattern for slow end-to-end cases.
set -uo pipefail
cd "$(dirname "$0")/../.."

build=build-asan
jobs=$(nproc)
exclude='_NOT_BUILT$'
[ -n "${QX_ASAN_EXCLUDE:-}" ] && exclude="$exclude|$QX_ASAN_EXCLUDE"

# g++ 12 reports false "may be used uninitialized" warnings inside <regex> and
# <functional> when ASan instruments them; -Werror would turn those into errors.
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=ON \
       -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized >/dev/null ||
   ! cmake --build "$build" -j "$jobs" --target engine_tests qx-publish qx-unzip; then
  echo "sanitize: build failed; 0 passed, 1 failed"
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$build/ctest.log"
ctest --test-dir "$build" -j "$jobs" --timeout 600 --output-on-failure -E "$exclude" >"$log" 2>&1
status=$?
grep -E "tests passed|Failed|\*\*\*" "$log" | tail -n 40
passed=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
if [ -n "$passed" ]; then
  total=$(echo "$passed" | grep -oE '[0-9]+$')
  bad=$(echo "$passed" | grep -oE '[0-9]+ tests failed' | grep -oE '^[0-9]+')
  echo "sanitize: $((total - bad)) passed, $bad failed"
else
  echo "sanitize: no tests ran (see $log); 0 passed, 1 failed"
  status=1
fi
exit "$status"
