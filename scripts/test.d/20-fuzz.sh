#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each for a
# fixed, short budget from its seed corpus with a fixed seed. New inputs go to
# a scratch folder; the committed seeds stay as they are. A crash, leak or
# sanitizer report fails the suite and leaves the reproducer in build-fuzz/.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${QX_FUZZ_SECONDS:-20}
build=build-fuzz
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON >/dev/null ||
   ! cmake --build "$build" --target zip_fuzz memory_zip_fuzz json_fuzz path_fuzz command_line_fuzz; then
  echo "fuzz: build failed; 0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in zip memory_zip json path command_line; do
  mkdir -p "$scratch/$target"
  log="$build/${target}_fuzz.log"
  if "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -seed=1 -rss_limit_mb=1024 -max_len=65536 \
       -artifact_prefix="$build/${target}_fuzz-" "$scratch/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "fuzz ${target}: ok ($(grep -o 'Done [0-9]* runs' "$log" | tail -1))"
  else
    failed=$((failed + 1))
    echo "fuzz ${target}: FAILED (see $log)"
    tail -n 30 "$log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
