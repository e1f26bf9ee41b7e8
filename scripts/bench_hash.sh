#!/usr/bin/env bash
# Hashing many files: the schema 1 scan of a gate of large files with no hash
# cache (qx-sync-e2e scan: every file hashed, on the worker count of the
# settings' default) as one whole process, beside the same files hashed by
# `openssl dgst -sha256` processes, one per core at once (the peer, whole
# processes too), and OpenSSL's own SHA-256 speed on every core allowed
# (`openssl speed -evp sha256 -multi N`, the limit). The files are in the page
# cache. Prints MB/s of each and the ratios (goal: ours >= 0.8 x the limit).
# Then the schema 1 verify of the same gate (qx-sync-e2e verify: whole and
# 1 MiB segment digests of every file, the settings' default worker count)
# beside half the limit (every byte is hashed twice, whole and segment), and
# the verify of one large file alone beside `openssl dgst` of it (one
# sequential pass bounds the whole digest). Beside the limit stands what a
# reader hashing one file at a time pays on this machine: bench/read_hash_floor
# (read() in 1 MiB pieces, OpenSSL's SHA-256, nothing else) one per core, since
# `openssl speed` hashes a buffer that never leaves the core's cache.
# Never fails on a time; fails when a run's output is wrong.
#
# Pin it to the cores to compare on, e.g. `taskset -c 4-7 scripts/bench_hash.sh`
# (N is then 4).
# Usage: scripts/bench_hash.sh [build folder, default build]
#   QX_HASH_FILES (default 32), QX_HASH_FILE_MIB (default 64), QX_BENCH_RUNS (default 3),
#   QX_HASH_ONE_MIB (the one large file, default 512)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
count=${QX_HASH_FILES:-32}
mib=${QX_HASH_FILE_MIB:-64}
runs=${QX_BENCH_RUNS:-3}
one_mib=${QX_HASH_ONE_MIB:-512}
bin="$build/tests/e2e/qx-sync-e2e"
floor_bin="$build/bench/read_hash_floor"
[ -x "$bin" ] || cmake --build "$build" --target qx-sync-e2e >/dev/null
[ -x "$floor_bin" ] || cmake --build "$build" --target read_hash_floor >/dev/null
cores=$(nproc)

work=$(mktemp -d /tmp/qx-bench-hash.XXXXXX)
trap 'rm -rf "$work"' EXIT
gate="$work/gate"
mkdir -p "$gate"

echo "making $count files of $mib MiB..."
for ((i = 0; i < count; i++)); do
  { openssl enc -aes-128-ctr -nosalt -pass "pass:c$i" </dev/zero 2>/dev/null || true; } |
    head -c $((mib << 20)) >"$gate/c$i.bin"
done
one="$work/one"
mkdir -p "$one"
openssl enc -aes-128-ctr -nosalt -pass pass:one </dev/zero 2>/dev/null | head -c $((one_mib << 20)) >"$one/c0.bin" || true
python3 - "$gate" "$count" "$mib" "$one" "$one_mib" <<'PY'
import json, os, sys
gate, n, mib, one, one_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
import hashlib
# The digests are the files' own, so a verify finds nothing to repair.
seg = 1048576
def entry(folder, i, size):
    sha, segs = hashlib.sha256(), []
    with open(os.path.join(folder, f"c{i}.bin"), "rb") as f:
        while piece := f.read(seg):
            sha.update(piece)
            segs.append(hashlib.sha256(piece).hexdigest())
    return {"path": f"c{i}.bin", "size": size, "sha256": sha.hexdigest(), "class": "managed", "segments": segs}
def manifest(files, name):
    json.dump({"schema": 1, "product": "client", "title": "bench", "version": "1", "segment_size": seg,
               "totals": {"files": len(files), "bytes": sum(f["size"] for f in files)}, "files": files},
              open(os.path.join(os.path.dirname(gate), name), "w"))
manifest([entry(gate, i, mib << 20) for i in range(n)], "gate.json")
manifest([entry(one, 0, one_mib << 20)], "one.json")
PY
sync
cat "$gate"/*.bin "$one/c0.bin" >/dev/null  # into the page cache

# best <prepare> <check> <cmd...>: runs the command $runs times (after
# <prepare>, outside the timing), checks its output, prints the best wall time.
best() {
  local prepare=$1 check=$2 b="" t out
  shift 2
  for ((r = 0; r < runs; r++)); do
    "$prepare"
    out=$(/usr/bin/time -f "QXTIME %e" "$@" 2>"$work/time.log")
    "$check" "$out" || { echo "wrong output from: $*" >&2; exit 1; }
    t=$(awk '/^QXTIME/ { print $2 }' "$work/time.log")
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}
drop_cache_file() { rm -rf "$gate/.quillarc"; sync; }
nothing() { sync; }
check_scan() { [[ "$1" == "scanned $count "* ]]; }
check_dgst() { [ "$(grep -c '^SHA2-256(' <<<"$1")" -eq "$count" ]; }
check_verify() { [[ "$1" == "verified $count 0 "* ]]; }
check_verify_one() { [[ "$1" == "verified 1 0 "* ]]; }
check_floor() { [ "$(grep -c "  $gate/" <<<"$1")" -eq "$count" ]; }
check_dgst_one() { [ "$(grep -c '^SHA2-256(' <<<"$1")" -eq 1 ]; }

ours=$(best drop_cache_file check_scan "$bin" scan --gate "$gate" --manifest "$work/gate.json")
# The peer's best configuration of the ones tried: files split evenly over one
# process per core, or one process per file with one per core running.
per=$(( (count + cores - 1) / cores ))
peer_split=$(best nothing check_dgst sh -c "ls '$gate'/*.bin | xargs -P $cores -n $per openssl dgst -sha256")
peer_each=$(best nothing check_dgst sh -c "ls '$gate'/*.bin | xargs -P $cores -n 1 openssl dgst -sha256")
floor=$(best nothing check_floor sh -c "ls '$gate'/*.bin | xargs -P $cores -n $per '$floor_bin'")
verify=$(best nothing check_verify "$bin" verify --gate "$gate" --manifest "$work/gate.json")
verify_one=$(best nothing check_verify_one "$bin" verify --gate "$one" --manifest "$work/one.json")
dgst_one=$(best nothing check_dgst_one openssl dgst -sha256 "$one/c0.bin")
limit_kbps=$(openssl speed -evp sha256 -multi "$cores" -bytes 1048576 -seconds 3 2>/dev/null |
  awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 }')

echo "cores: $cores ($(taskset -pc $$ | sed 's/.*: //')), load: $(uptime | sed 's/.*load average: //')"
python3 - "$count" "$mib" "$ours" "$peer_split" "$peer_each" "$limit_kbps" "$cores" "$verify" "$verify_one" \
  "$dgst_one" "$one_mib" "$floor" <<'PY'
import sys
count, mib = int(sys.argv[1]), int(sys.argv[2])
ours, split, each, limit_kbps, cores, verify, verify_one, dgst_one, one_mib, floor = (
    float(x) for x in sys.argv[3:13])
total = count * mib * 1048576 / 1e6
rate = total / ours
peer = total / min(split, each)
limit = limit_kbps * 1000 / 1e6
print(f"hashing {count} x {mib} MiB in the page cache on {cores:.0f} cores (whole processes, best of the runs):")
print(f"  qx-sync-e2e scan (no cache)      {rate:8.0f} MB/s  ({ours:.2f} s)")
print(f"  openssl dgst, {cores:.0f} at once (peer)   {peer:8.0f} MB/s  ours/peer  {rate / peer:.2f}")
print(f"  openssl speed -multi {cores:.0f} (limit)   {limit:8.0f} MB/s  ours/limit {rate / limit:.2f} "
      f"({'meets' if rate >= 0.8 * limit else 'below'} goal 0.8)")
fl = total / floor
print(f"  read + hash, a file at a time   {fl:8.0f} MB/s  ours/it    {rate / fl:.2f}  "
      f"it/limit {fl / limit:.2f}")
vrate = total / verify
print(f"verifying them (whole and 1 MiB segment digests, every byte hashed twice):")
print(f"  qx-sync-e2e verify               {vrate:8.0f} MB/s  ({verify:.2f} s)  "
      f"ours/(limit/2) {vrate / (limit / 2):.2f}")
one = one_mib * 1048576 / 1e6
print(f"verifying one {one_mib:.0f} MiB file (the whole digest is one sequential pass):")
print(f"  qx-sync-e2e verify               {one / verify_one:8.0f} MB/s  ({verify_one:.3f} s)")
print(f"  openssl dgst -sha256 (one pass)  {one / dgst_one:8.0f} MB/s  ours/peer  {dgst_one / verify_one:.2f}")
PY
