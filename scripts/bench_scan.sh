#!/usr/bin/env bash
# Warm check benchmark: the schema 1 scan of a gate whose hash cache is
# current (qx-sync-e2e scan: manifest read, cache load, scan, cache save) as
# one whole process, beside the same tree walked as whole processes by
# `find -printf` (the peer: one walk reading every file's size and mtime) and
# by an 8-way find (the limit: the file system's own cost on 8 workers).
# Prints wall time (best of the runs) and peak resident memory of each, the
# ratios and the goals (warm scan <= 1.5x the 8-way find, <= 40 MiB
# resident). Never fails on a time; fails when a run's output is wrong.
#
# Pin it to the cores to compare on, e.g. `taskset -c 4-7 scripts/bench_scan.sh`.
# Usage: scripts/bench_scan.sh [build folder, default build]
#   QX_SCAN_FILES (default 100000), QX_BENCH_RUNS (default 5), QX_SCAN_TREE (a
#   folder to keep the tree in between runs; the cache in it is rebuilt)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
files=${QX_SCAN_FILES:-100000}
runs=${QX_BENCH_RUNS:-5}
bin="$build/tests/e2e/qx-sync-e2e"
[ -x "$bin" ] || cmake --build "$build" --target qx-sync-e2e >/dev/null

if [ -n "${QX_SCAN_TREE:-}" ]; then  # a tree kept between runs (made when missing)
  work=$QX_SCAN_TREE
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/qx-bench-scan.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
gate="$work/warm"

[ -f "$work/warm.json" ] || echo "making $files small files and their manifest..."
[ -f "$work/warm.json" ] || python3 - "$gate" "$files" <<'PY'
import hashlib, json, os, sys
gate, n = sys.argv[1], int(sys.argv[2])
entries = []
for i in range(n):
    rel = f"data/d{i // 100:04d}/file_{i % 100:02d}_{i:06d}.dat"
    data = hashlib.sha256(str(i).encode()).digest() * (1 + i % 4)
    path = os.path.join(gate, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    entries.append({"path": rel, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "class": "managed"})
manifest = {"schema": 1, "product": "client", "title": "bench", "version": "1", "segment_size": 1048576,
            "totals": {"files": n, "bytes": sum(e["size"] for e in entries)}, "files": entries}
with open(os.path.join(os.path.dirname(gate), "warm.json"), "w") as f:
    json.dump(manifest, f)
PY
rm -rf "$gate/.quillarc"
"$bin" scan --gate "$gate" --manifest "$work/warm.json" >/dev/null  # fills the cache
cache_kib=$(( $(du -k -c "$gate/.quillarc" | tail -1 | cut -f1) ))

# The peer and the limit list every file with its size and mtime, as the scan
# reads them. The limit splits the tree's top folders over 8 finds at once.
cat >"$work/find8.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
find "$1/data" -mindepth 1 -maxdepth 1 -print0 |
  xargs -0 -P 8 -n "$2" sh -c 'exec find "$@" -type f -printf "%s %T@\n"' find
SH
chmod +x "$work/find8.sh"
dirs=$(find "$gate/data" -mindepth 1 -maxdepth 1 | wc -l)
per_find=$(( (dirs + 7) / 8 ))

# measure <check> <cmd...>: runs the command $runs times (dirty pages flushed
# before each), checks its output with <check> and prints
# "<best wall s> <peak KiB of that run>".
measure() {
  local check=$1 best="" line out
  shift
  for ((r = 0; r < runs; r++)); do
    sync
    out=$(/usr/bin/time -f "QXTIME %e %M" "$@" 2>"$work/time.log")
    "$check" "$out" || { echo "wrong output from: $*" >&2; exit 1; }
    line=$(awk '/^QXTIME/ { print $2, $3 }' "$work/time.log")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}
check_scan() { [[ "$1" == "scanned $files "* ]]; }
check_find() { [ "$(wc -l <<<"$1")" -ge "$files" ]; }

ours=$(measure check_scan "$bin" scan --gate "$gate" --manifest "$work/warm.json")
peer=$(measure check_find find "$gate/data" -type f -printf '%s %T@\n')
limit=$(measure check_find "$work/find8.sh" "$gate" "$per_find")

echo "cores: $(nproc) ($(taskset -pc $$ | sed 's/.*: //')), load: $(uptime | sed 's/.*load average: //')"
python3 - "$files" "$cache_kib" "$ours" "$peer" "$limit" <<'PY'
import sys
files, cache_kib = int(sys.argv[1]), int(sys.argv[2])
(os_, ok), (ps, pk), (ls, lk) = [tuple(float(x) for x in a.split()) for a in sys.argv[3:6]]
print(f"warm check, {files} files, state folder {cache_kib} KiB (whole processes, best of the runs):")
print(f"  qx-sync-e2e scan      {os_:6.3f} s  {ok / 1024:6.1f} MiB")
print(f"  find -printf (peer)   {ps:6.3f} s  {pk / 1024:6.1f} MiB   ours/peer  {os_ / max(ps, 1e-3):.2f}")
print(f"  8-way find (limit)    {ls:6.3f} s  {lk / 1024:6.1f} MiB   ours/limit {os_ / max(ls, 1e-3):.2f} "
      f"({'meets' if os_ <= 1.5 * ls else 'above'} goal 1.5)")
print(f"  resident {ok / 1024:.1f} MiB ({'meets' if ok <= 40 * 1024 else 'above'} goal 40 MiB), "
      f"{ok * 1024 / files:.0f} bytes per file")
PY
