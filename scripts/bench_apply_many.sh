#!/usr/bin/env bash
# Applying a pack of many small stored entries into an empty gate, beside
# `cp -r` writing the same files from a warm page cache, in the same run.
# Ours is bench/apply_bench (reading the manifest, planning and the apply
# stage, every entry checked against its digest, the pack held all or
# nothing and brought to disk before its record), with the pack recorded as
# not applied, so the archive is checked as it is extracted and read once.
# Both sides are whole processes under /usr/bin/time, dirty pages flushed
# (`sync`) before each run, best of QX_MANY_BENCH_RUNS (default 3).
# Prints our time beside `cp -r` (ratio goal 3) and `cp -r && sync` (the
# same files on disk), with peak resident memory. Never fails on a time.
# Usage: scripts/bench_apply_many.sh [build folder]
#   QX_MANY_BENCH_ENTRIES (default 60000) entries, QX_MANY_BENCH_MAX_BYTES
#   (default 8192) the largest entry (sizes spread evenly from 0), 100 files
#   a folder; TMPDIR its scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
entries=${QX_MANY_BENCH_ENTRIES:-60000}
max_bytes=${QX_MANY_BENCH_MAX_BYTES:-8192}
runs=${QX_MANY_BENCH_RUNS:-3}
bench="$build/bench/apply_bench"
publish="$build/tests/tools/qx-publish"
[ -x "$bench" ] || cmake --build "$build" --target apply_bench >/dev/null
[ -x "$publish" ] || cmake --build "$build" --target qx-publish >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-bench-many.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/src" "$entries" "$max_bytes" <<'PY'
import os, random, sys
root, entries, max_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(11)
for i in range(entries):
    d = os.path.join(root, "data", f"d{i // 100:04d}")
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:06d}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randint(0, max_bytes)))
PY

cat > "$work/recipe.json" <<JSON
{"products": [{"product": "bench", "schema": 2, "version": "1", "segment_size": 8388608,
  "artifacts": [{"name": "data.zip", "role": "pack", "version": "1", "src": "src", "method": 0}]}]}
JSON
"$publish" recipe "$work/recipe.json" --out "$work/mirror" >/dev/null
bytes=$(du -sb "$work/src" | cut -f1)
# Both inputs in the page cache.
find "$work/src" -type f -print0 | xargs -0 cat >/dev/null
cat "$work/mirror/bench/payload/data.zip" >/dev/null
(cd "$work/src" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/sums"

source scripts/lib/bench.bash

cp_setup() { rm -rf "$work/copy"; }
apply_setup() { "$bench" prepare --mirror "$work/mirror" --gate "$work/gate" --record; }
check_gate() {
  (cd "$work/gate" && sha256sum -c --quiet "$work/sums") || { echo "the applied gate differs" >&2; exit 1; }
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
read -r cp_s cp_k < <(best_of cp_setup cp -r "$work/src" "$work/copy")
read -r cps_s cps_k < <(best_of cp_setup sh -c 'cp -r "$1" "$2" && sync' sh "$work/src" "$work/copy")
rm -rf "$work/copy"
read -r ap_s ap_k < <(best_of apply_setup "$bench" apply --mirror "$work/mirror" --gate "$work/gate")
check_gate

echo "load average before ${load_before}, after $(cut -d' ' -f1-3 /proc/loadavg); ${entries} stored entries," \
  "$((bytes / 1048576)) MiB; best of ${runs}, whole processes"
awk -v n="$entries" -v cs="$cp_s" -v ck="$cp_k" -v ss="$cps_s" -v as="$ap_s" -v ak="$ap_k" 'BEGIN {
  printf "cp -r                 %8.3f s  %9.0f files/s  peak RSS %6.1f MiB\n", cs, n / cs, ck / 1024
  printf "cp -r && sync         %8.3f s  %9.0f files/s\n", ss, n / ss
  printf "apply (checked, held) %8.3f s  %9.0f files/s  peak RSS %6.1f MiB\n", as, n / as, ak / 1024
  printf "apply / cp -r %.2f (goal 3); apply / (cp -r && sync) %.2f\n", as / cs, as / ss }'
