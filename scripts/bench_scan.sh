#!/usr/bin/env bash
# Scan benchmarks of the schema 1 scan (load_cache + scan_files + save_cache),
# as one process each time, on data made in the same run:
# - warm: a 100,000-file manifest whose every cache entry is valid, against
#   `find <gate> -type f -printf '%s %T@\n'` over the same gate (goal <= 3x);
# - cold: a gate of large files with no cache, in MB/s, against OpenSSL's
#   single-core SHA-256 speed x min(cores, 8) (the scan hashes 8 files at once).
# Files are in the page cache in both. Never fails on a time.
# Usage: scripts/bench_scan.sh [build folder]
#   QX_SCAN_FILES (default 100000), QX_SCAN_COLD_MIB (default 2048)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
files=${QX_SCAN_FILES:-100000}
cold_mib=${QX_SCAN_COLD_MIB:-2048}
bin="$build/tests/e2e/qx-sync-e2e"
[ -x "$bin" ] || cmake --build "$build" --target qx-sync-e2e >/dev/null

work=$(mktemp -d /tmp/qx-bench-scan.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "making $files small files and their manifest..."
python3 - "$work/warm" "$files" <<'PY'
import hashlib, json, os, sys
gate, n = sys.argv[1], int(sys.argv[2])
entries = []
for i in range(n):
    rel = f"d{i // 100:04d}/f{i % 100:02d}.dat"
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
"$bin" scan --gate "$work/warm" --manifest "$work/warm.json" >/dev/null  # fills the cache

best() {  # runs "$@" three times, prints the fastest wall time in seconds
  local b="" t
  for _ in 1 2 3; do
    t=$( { /usr/bin/time -f "%e" "$@" >/dev/null; } 2>&1 | tail -1)
    if [ -z "$b" ] || python3 -c "import sys; sys.exit(0 if $t < $b else 1)"; then b=$t; fi
  done
  echo "$b"
}
scan_s=$(best "$bin" scan --gate "$work/warm" --manifest "$work/warm.json")
# The tool's own time of the scan step (cache load, scan, cache save) in its
# fastest run, without process start and manifest read.
step_s=$(for _ in 1 2 3; do "$bin" scan --gate "$work/warm" --manifest "$work/warm.json"; done |
  awk '{ print $3 }' | sort -g | head -1)
find_s=$(best find "$work/warm" -type f -printf '%s %T@\n')
cache_kib=$(( $(stat -c %s "$work/warm/.quillarc/cache.json") / 1024 ))

echo "making a ${cold_mib} MiB gate of 64 MiB files..."
count=$((cold_mib / 64))
entries=""
mkdir -p "$work/cold"
for ((i = 0; i < count; i++)); do
  { openssl enc -aes-128-ctr -nosalt -pass "pass:c$i" </dev/zero 2>/dev/null || true; } |
    head -c $((64 << 20)) >"$work/cold/c$i.bin"
done
python3 - "$work/cold" "$count" <<'PY'
import json, os, sys
gate, n = sys.argv[1], int(sys.argv[2])
# Digests are not compared by the scan; any text will do.
entries = [{"path": f"c{i}.bin", "size": 64 << 20, "sha256": "0" * 64, "class": "managed"} for i in range(n)]
json.dump({"schema": 1, "product": "client", "title": "bench", "version": "1", "segment_size": 1048576,
           "totals": {"files": n, "bytes": n * (64 << 20)}, "files": entries},
          open(os.path.join(os.path.dirname(gate), "cold.json"), "w"))
PY
cold_s=$( { /usr/bin/time -f "%e" "$bin" scan --gate "$work/cold" --manifest "$work/cold.json" >/dev/null; } 2>&1 | tail -1)
openssl_kbps=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null |
  awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 }')
cores=$(nproc)

python3 - "$files" "$scan_s" "$find_s" "$cache_kib" "$cold_mib" "$cold_s" "$openssl_kbps" "$cores" "$step_s" <<'PY'
import sys
files, scan_s, find_s, cache_kib = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
cold_mib, cold_s, openssl_kbps, cores = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
step_s = float(sys.argv[9])
ratio = scan_s / max(find_s, 0.001)
print(f"warm scan, {files} files, cache.json {cache_kib} KiB: {scan_s:.2f} s "
      f"(whole process: manifest read, cache load, scan, cache save)")
print(f"  of which the scan step (cache load, scan, cache save): {step_s:.2f} s")
print(f"find -type f -printf '%s %T@\\n':                 {find_s:.2f} s")
print(f"warm scan / find: {ratio:.2f}  ({'meets' if ratio <= 3.0 else 'above'} goal 3.0)")
rate = cold_mib * 1048576 / cold_s / 1e6
single = openssl_kbps * 1000 / 1e6
ref = single * min(cores, 8)
print(f"cold scan, {cold_mib} MiB in 64 MiB files: {rate:.0f} MB/s; "
      f"openssl sha256 one core {single:.0f} MB/s x min({cores}, 8) = {ref:.0f} MB/s; ratio {rate / ref:.2f}")
PY
