#!/usr/bin/env bash
# The threaded tests under ThreadSanitizer (build-tsan, QX_TSAN=ON): the
# engine's download, extraction, hashing, scan and apply workers, and the
# application core's jobs, progress ticker and task runner. Only engine_tests
# and app_tests (with the tools they spawn) are built, from the test files
# that hold the threaded suites (QX_TEST_SUITES); ctest -R picks those
# suites. Any report fails the suite, also one from a spawned process: reports
# go to files under build-tsan/tsan-reports, printed here.
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/ctest_counts.bash

build=build-tsan
jobs=$(nproc)
engine_suites='ChunkRingTest|SyncFlowTest|DownloadTest|RangedFetchTest|SpeedFloorTest|MirrorsTest|ManifestFetchTest|ProgressTest|ZipxTest|HashFileTest|ScanTest|VerifyTest|V2ApplyTest|V2GrfTest|V2E2ETest|SyncE2ETest'
app_suites='JobFrameTest|StatusJobTest|GateCommandsTest|RoadTest|TaskRunnerTest|ProgressTickerTest|ProgressEventTest|SetPhaseTest|TaskbarProgressTest|SendNotificationTest|ManagedStateTest|DispatcherTest|HeadlessTest'
suites="$engine_suites|$app_suites"
pick="^($suites)\\."

# The fixture publisher runs none of the code under test; as in the
# AddressSanitizer suite, the plain test build's one makes the fixtures when
# it is there.
publisher=""
if [ -f build/CMakeCache.txt ] && cmake --build build -j "$jobs" --target qx-publish >/dev/null; then
  publisher=$PWD/build/tests/tools/qx-publish
fi
# -O1: what the sanitizers advise, and a good deal quicker to build than -O2.
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DQX_TSAN=ON \
       -DQX_TEST_SUITES="$suites" -DQX_PUBLISHER="$publisher" >/dev/null ||
   ! cmake --build "$build" -j "$jobs" --target engine_tests app_tests; then
  echo "tsan: build failed; 0 passed, 1 failed"
  exit 1
fi

reports="$PWD/$build/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/report ${TSAN_OPTIONS:-}"
# ThreadSanitizer in g++ 12 cannot map its shadow memory under the wide
# address randomisation of newer kernels; run without it where allowed.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)

log="$build/ctest.log"
"${norandom[@]}" ctest --test-dir "$build" -j "$jobs" --timeout 900 --output-on-failure -R "$pick" >"$log" 2>&1
status=$?
if ! ctest_counts "$log"; then
  echo "tsan: no tests ran (see $log); 0 passed, 1 failed"
  exit 1
fi
# A report from a spawned process need not fail the test that spawned it.
stray=0
for f in "$reports"/report*; do
  [ -e "$f" ] || continue
  stray=$((stray + 1))
  echo "--- ThreadSanitizer report: $f"
  head -n 80 "$f"
done
if [ "$stray" -gt 0 ]; then
  echo "tsan: $passed passed, $failed failed, $stray ThreadSanitizer report(s) (each counts as a failure)"
  exit 1
fi
echo "tsan: $passed passed, $failed failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
