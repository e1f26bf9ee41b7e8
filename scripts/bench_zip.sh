#!/usr/bin/env bash
# Extraction benchmark: the launcher's zip extractor (qx-unzip) beside
# `zstd -d` on the same data in the same run, with peak memory from
# /usr/bin/time -v. Two cases: one 1 GiB entry (method 93) and 1,000 entries.
# Goals: at least 0.8 x the speed of zstd -d, peak RSS under 64 MiB.
#
# Usage: scripts/bench_zip.sh [build folder, default build]
# Env: QX_BENCH_MIB (size of the big entry, default 1024), QX_BENCH_DIR (work
# folder parent, default the system temp folder). Needs ~4x that size on disk.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
size_mib=${QX_BENCH_MIB:-1024}
[ -n "${QX_BENCH_NO_BUILD:-}" ] || cmake --build "$build" --target qx-publish qx-unzip >/dev/null
publish="$build/tests/tools/qx-publish"
unzip_tool="$build/tests/tools/qx-unzip"

work=$(mktemp -d "${QX_BENCH_DIR:-${TMPDIR:-/tmp}}/bench_zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command under time -v; prints "<seconds> <peak KiB>".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" >/dev/null
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  # wall is [h:]m:ss.ss
  awk -v w="$wall" -v r="$rss" 'BEGIN {
    n = split(w, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i];
    printf "%.3f %d\n", s, r }'
}

# Best of three runs (the machine may be busy); the output folder is removed
# before each run. Prints "<seconds> <peak KiB>" of the fastest run.
best_of_three() {
  local out=$1
  shift
  local best="" line
  for _ in 1 2 3; do
    rm -rf "$out"
    [[ "$*" == *--output-dir-flat* ]] && mkdir -p "$out"
    line=$(measure "$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

report() {  # name bytes ours_s ours_kib ref_s ref_kib
  awk -v name="$1" -v b="$2" -v os="$3" -v ok="$4" -v rs="$5" -v rk="$6" 'BEGIN {
    om = b / 1e6 / (os > 0 ? os : 0.001); rm = b / 1e6 / (rs > 0 ? rs : 0.001)
    printf "%-14s qx-unzip %8.1f MB/s  peak %6.1f MiB | zstd -d %8.1f MB/s  peak %6.1f MiB | ratio %.2f (goal >= 0.80), RSS goal < 64 MiB: %s\n",
      name, om, ok / 1024, rm, rk / 1024, om / rm, (ok / 1024 < 64 ? "met" : "MISSED") }'
}

echo "preparing ${size_mib} MiB of data in $work"
mkdir -p "$work/one" "$work/many"
# base64 of random bytes: compresses about as well as typical game data.
{ base64 -w 1024 /dev/urandom || true; } | head -c "$((size_mib * 1024 * 1024))" > "$work/one/big.bin"
"$publish" zip --src "$work/one" --out "$work/one.zip" --method 93
zstd -q -3 "$work/one/big.bin" -o "$work/big.zst"
{ base64 -w 76 /dev/urandom || true; } | head -c $((1000 * 65536)) | split -a 4 -d -b 65536 - "$work/many/g"
"$publish" zip --src "$work/many" --out "$work/many.zip" --method 93
mkdir -p "$work/many.zst"
zstd -q -3 "$work"/many/g* --output-dir-flat "$work/many.zst"
rm -rf "$work/one/big.bin" "$work/many"

# Warm the page cache for both inputs so that neither side pays the first read.
cat "$work/one.zip" "$work/big.zst" > /dev/null

read -r ours_s ours_k < <(best_of_three "$work/out-ours" "$unzip_tool" "$work/one.zip" "$work/out-ours")
read -r ref_s ref_k < <(best_of_three "$work/out-ref.bin" zstd -q -d -f "$work/big.zst" -o "$work/out-ref.bin")
cmp "$work/out-ours/big.bin" "$work/out-ref.bin"
report "1 x ${size_mib} MiB" $((size_mib * 1024 * 1024)) "$ours_s" "$ours_k" "$ref_s" "$ref_k"
rm -rf "$work/out-ours" "$work/out-ref.bin"

cat "$work/many.zip" "$work"/many.zst/* > /dev/null
read -r ours_s ours_k < <(best_of_three "$work/out-ours" "$unzip_tool" "$work/many.zip" "$work/out-ours")
read -r ref_s ref_k < <(best_of_three "$work/out-ref" zstd -q -d -f "$work"/many.zst/* --output-dir-flat "$work/out-ref")
diff -r "$work/out-ours" "$work/out-ref"
report "1000 entries" $((1000 * 65536)) "$ours_s" "$ours_k" "$ref_s" "$ref_k"
