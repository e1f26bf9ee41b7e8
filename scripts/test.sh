#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test.
# Every suite runs even when an earlier one failed; the run fails at the end
# if any did. A failed set-up or build stops it at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Line tables only (-g1): stack traces keep file and line, and the test
# builds compile about a quarter faster than with full debug information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

summaries=()
failed_suites=()
# run_suite <name> <command...>: runs it, keeps its output's last summary line
# ("<suite>: N passed, M failed") and its time for the recap at the end.
run_suite() {
  local name=$1 out start status line
  shift
  out=$(mktemp)
  start=$SECONDS
  set +e
  "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  set -e
  line=$(grep -E '^[^ ]+: .*[0-9]+ passed, [0-9]+ failed' "$out" | tail -1 || true)
  rm -f "$out"
  [ -n "$line" ] || line="$name: no summary"
  if [ "$status" -ne 0 ]; then
    failed_suites+=("$name")
    line="$line  [FAILED, exit $status]"
  fi
  summaries+=("$(printf '%-10s %5ss  %s' "$name" $((SECONDS - start)) "$line")")
}

ctest_main() {
  local log=build/ctest.log status
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  source scripts/lib/ctest_counts.bash
  if ctest_counts "$log" >/dev/null; then
    echo "ctest: $passed passed, $failed failed"
  else
    echo "ctest: no tests ran; 0 passed, 1 failed"
    status=1
  fi
  return "$status"
}
run_suite ctest ctest_main

# Extra suites (sanitizer builds, fuzzers, the page in a browser) hook in here,
# in name order; each prints its own summary line and exits non-zero on a failure.
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  run_suite "$(basename "$extra" .sh)" bash "$extra"
done

echo
echo "== summary (suite, seconds, result)"
printf '%s\n' "${summaries[@]}"
if ((${#failed_suites[@]})); then
  echo "FAILED: ${failed_suites[*]}"
  exit 1
fi
echo "all suites passed"
