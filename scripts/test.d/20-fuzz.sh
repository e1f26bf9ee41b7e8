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

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# run_target <name>: one target for its budget; its verdict goes to a file.
run_target() {
  local target=$1 log="$build/${1}_fuzz.log"
  mkdir -p "$scratch/$target"
  if "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -seed=1 -rss_limit_mb=1024 -max_len=65536 \
       -artifact_prefix="$build/${target}_fuzz-" "$scratch/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "ok ($(grep -o 'Done [0-9]* runs' "$log" | tail -1))" >"$scratch/$target.verdict"
  else
    echo "FAILED (see $log)" >"$scratch/$target.verdict"
  fi
}

# Each target runs on one core: as many at a time as there are cores.
targets=(zip memory_zip json path command_line)
jobs=$(nproc)
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  for target in "${targets[@]:i:jobs}"; do run_target "$target" & done
  wait
done

passed=0
failed=0
for target in "${targets[@]}"; do
  verdict=$(cat "$scratch/$target.verdict")
  echo "fuzz ${target}: $verdict"
  case $verdict in
    ok*) passed=$((passed + 1)) ;;
    *) failed=$((failed + 1)); tail -n 30 "$build/${target}_fuzz.log" ;;
  esac
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
