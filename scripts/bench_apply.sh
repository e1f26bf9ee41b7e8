#!/usr/bin/env bash
# Applying a large pack (zip, Zstandard entries) into an empty gate, beside
# `zstd -d` decoding the same files (as one tar) to disk in the same run.
# Prints both rates, their ratio and the peak resident memory of each
# (goals: ratio >= 0.8, apply under 64 MiB). Never fails on a time.
# Usage: scripts/bench_apply.sh [build folder]
#   QX_APPLY_BENCH_MIB (default 1024) and QX_APPLY_BENCH_ENTRIES (default 1000)
#   set the pack's size and entry count; TMPDIR its scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${QX_APPLY_BENCH_MIB:-1024}
entries=${QX_APPLY_BENCH_ENTRIES:-1000}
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
# Nothing the set-up wrote is left for the measured runs to flush: the
# apply's state-file syncs would wait for it, zstd's plain writes not.
sync

python3 - "$work" "$bench" <<'PY'
import json, os, resource, subprocess, sys, time
work, bench = sys.argv[1], sys.argv[2]

# zstd -d: best of three, writing the tar to disk. zstd overlaps its file
# I/O with decoding on a second thread; --no-asyncio is the one-thread figure.
def zstd_rate(extra):
    best = None
    for _ in range(3):
        out = os.path.join(work, "out.tar")
        t0 = time.perf_counter()
        subprocess.run(["zstd", "-d", "-q", "-f", *extra, os.path.join(work, "src.tar.zst"), "-o", out], check=True)
        elapsed = time.perf_counter() - t0
        size = os.path.getsize(out)
        os.remove(out)
        best = elapsed if best is None else min(best, elapsed)
    return size, size / best

size, zstd_rate_plain = zstd_rate([])
zstd_rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
_, zstd_rate_one = zstd_rate(["--no-asyncio"])

env = dict(os.environ, QX_APPLY_BENCH_MIRROR=os.path.join(work, "mirror"), QX_APPLY_BENCH_GATE=os.path.join(work, "gate"))
out_json = os.path.join(work, "bench.json")
# A separate child so its peak memory is its own.
code = ("import resource, subprocess, sys\n"
        "subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
rss = subprocess.run([sys.executable, "-c", code, bench, "--benchmark_format=json",
                      f"--benchmark_out={out_json}", "--benchmark_out_format=json"],
                     env=env, check=True, capture_output=True, text=True).stdout.strip()
data = json.load(open(out_json))
runs = [x for x in data["benchmarks"] if x["name"].startswith("BM_ApplyPack")]
for b in runs:
    if b.get("error_occurred"):
        sys.exit("apply_bench: " + b.get("error_message", "failed"))
# Best of its three runs, like zstd's figure.
rate = max(x["bytes_per_second"] for x in runs if x.get("run_type", "iteration") == "iteration")
ratio = rate / zstd_rate_plain
apply_rss = int(rss) / 1024
print(f"data: {size / 1e6:.0f} MB in the pack's files")
print(f"zstd -d (tar to disk, best of 3): {zstd_rate_plain / 1e6:8.1f} MB/s   peak RSS {zstd_rss / 1024:6.1f} MiB")
print(f"zstd -d --no-asyncio:             {zstd_rate_one / 1e6:8.1f} MB/s   (ratio {rate / zstd_rate_one:.3f})")
print(f"apply_v2 (pack into a gate, best of 3): {rate / 1e6:8.1f} MB/s   peak RSS {apply_rss:6.1f} MiB")
print(f"ratio {ratio:.3f} ({'meets' if ratio >= 0.8 else 'below'} goal 0.8); "
      f"memory {'meets' if apply_rss < 64 else 'above'} goal 64 MiB")
PY
