#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test.
# Every suite runs even when an earlier one failed; the run fails at the end
# if any did. A failed set-up or build stops it at once.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: scripts/test.sh [--help]

The one test command (CI runs it as .ci/run). In this order:
  setup        scripts/setup.sh installs the Debian packages that are missing
               (apt-get, through sudo unless run as root); nothing when all are there
  build        configures and builds everything into build/ (CMake and Ninja)
  ctest        every C++ test in build/, the real window under Xvfb
               (tests/desktop) and the page's contracts against the headless core
  05-layers    the include layers (scripts/check_layers.sh)
  06-house     the house's rules (scripts/check_house.sh): no function over
               100 lines in the product's C++ or in the page's sources, no
               system call outside engine/src/base and app/src/platform
  10-sanitize  the engine's and the core's unit tests under AddressSanitizer and
               UndefinedBehaviorSanitizer (build-asan/), less those that run
               no line the others do not (scripts/asan_redundant.txt)
  15-tsan      the threaded suites under ThreadSanitizer (build-tsan/)
  20-fuzz      the libFuzzer targets for a short fixed budget each (build-fuzz/, clang)
  50-ui        the page in headless Chromium (tests/ui; runs npm ci first when
               tests/ui/node_modules is missing or older than its lock file)
Every suite runs even after another failed; each prints "<suite>: N passed,
M failed", a recap with the times ends the run, and the status is 1 when any
suite failed (a failed set-up or build stops the run at once).

Needs: about 1.5 GB of disk for the four build folders (build, build-asan,
build-tsan, build-fuzz); the network only to install missing packages and
for npm ci (the tests themselves use loopback addresses only); sudo only when
packages are missing and you are not root.

Takes (the packages present): about 25 minutes on 8 cores, about 40 to 45
minutes on 2 (taskset -c 0,1). The sanitizer and page suites take the most.
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) echo "scripts/test.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac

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
