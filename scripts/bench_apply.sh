#!/usr/bin/env bash
# Applying a large pack (zip, Zstandard entries) into an empty gate, beside
# `zstd -d` decoding the same files (as one tar) to one file, in the same run.
# Both sides are timed as whole processes with /usr/bin/time, page cache warm,
# best of QX_APPLY_BENCH_RUNS (default 5), every output checked. Ours is
# bench/apply_bench: reading the manifest, planning and the apply stage,
# with the archive's check included:
#  - "record": the pack recorded at its version and not applied (an apply
#    that did not finish), so the archive is checked as it is extracted;
#  - "no record": the plan hashes the archive first, then it is extracted.
# Prints each beside zstd -d with the ratio of times (limit 1.2) and the peak
# resident memory of each (limit 64 MiB), and beside `zstd -d && sync`: the
# apply ends with its files on the device (one flush before the pack is
# recorded applied), which zstd -d alone does not wait for. Never fails on a
# time.
# Usage: scripts/bench_apply.sh [build folder]
#   QX_APPLY_BENCH_MIB (default 1024) and QX_APPLY_BENCH_ENTRIES (default 1000)
#   set the pack's size and entry count; TMPDIR its scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${QX_APPLY_BENCH_MIB:-1024}
entries=${QX_APPLY_BENCH_ENTRIES:-1000}
runs=${QX_APPLY_BENCH_RUNS:-5}
for target in apply_bench qx-publish; do
  cmake --build "$build" --target "$target" >/dev/null
done
bench="$build/bench/apply_bench"
publish="$build/tests/tools/qx-publish"

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-bench-apply.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Part random, part text: compresses to about three quarters, like game data
# that is already packed in places.
python3 - "$work/src" "$mib" "$entries" <<'PY'
import base64, os, random, sys
root, mib, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1048576 // entries
rng = random.Random(7)
for i in range(entries):
    d = os.path.join(root, "data", f"d{i % 31:02d}")
    os.makedirs(d, exist_ok=True)
    raw = rng.randbytes(size // 4 * 3 + 3)
    with open(os.path.join(d, f"f{i:04d}.bin"), "wb") as f:
        f.write(base64.b64encode(raw)[:size])
PY

cat > "$work/recipe.json" <<JSON
{"products": [{"product": "bench", "schema": 2, "version": "1", "segment_size": 8388608,
  "artifacts": [{"name": "data.zip", "role": "pack", "version": "1", "src": "src", "method": 93}]}]}
JSON
"$publish" recipe "$work/recipe.json" --out "$work/mirror" >/dev/null
tar -cf "$work/src.tar" -C "$work/src" .
zstd -q -3 "$work/src.tar" -o "$work/src.tar.zst"
rm -f "$work/src.tar"
cat "$work/src.tar.zst" "$work/mirror/bench/payload/data.zip" >/dev/null  # both inputs in the page cache
(cd "$work/src" && find . -type f | sort | xargs sha256sum) >"$work/sums"

source scripts/lib/bench.bash

zstd_setup() { rm -f "$work/out.tar"; }
record_setup() { "$bench" prepare --mirror "$work/mirror" --gate "$work/gate" --record; }
plain_setup() { "$bench" prepare --mirror "$work/mirror" --gate "$work/gate"; }
check_gate() {
  (cd "$work/gate" && sha256sum -c --quiet "$work/sums") || { echo "the applied gate differs" >&2; exit 1; }
}

read -r zstd_s zstd_k < <(best_of zstd_setup zstd -d -q -f "$work/src.tar.zst" -o "$work/out.tar")
read -r zsync_s zsync_k < <(best_of zstd_setup sh -c 'zstd -d -q -f "$1" -o "$2" && sync' sh "$work/src.tar.zst" \
  "$work/out.tar")
size=$(stat -c %s "$work/out.tar")
rm -f "$work/out.tar"
read -r rec_s rec_k < <(best_of record_setup "$bench" apply --mirror "$work/mirror" --gate "$work/gate")
check_gate
read -r plain_s plain_k < <(best_of plain_setup "$bench" apply --mirror "$work/mirror" --gate "$work/gate")
check_gate

echo "load average $(cut -d' ' -f1-3 /proc/loadavg); ${mib} MiB in ${entries} files; best of ${runs}, whole processes"
awk -v b="$size" -v zs="$zstd_s" -v zk="$zstd_k" -v ys="$zsync_s" -v rs="$rec_s" -v rk="$rec_k" -v ps="$plain_s" -v pk="$plain_k" 'BEGIN {
  printf "zstd -d (one tar to disk)            %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB\n", zs, b / 1e6 / zs, zk / 1024
  printf "apply, record (checked as extracted) %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB  ratio %.2f (limit 1.2)\n",
    rs, b / 1e6 / rs, rk / 1024, rs / zs
  printf "apply, no record (plan hashes first) %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB  ratio %.2f\n",
    ps, b / 1e6 / ps, pk / 1024, ps / zs
  printf "zstd -d && sync                      %7.3f s  %8.1f MB/s  apply, record / (zstd -d && sync) %.2f\n",
    ys, b / 1e6 / ys, rs / ys
  printf "memory limit 64 MiB: %s\n", (rk / 1024 < 64 && pk / 1024 < 64) ? "met" : "MISSED" }'
