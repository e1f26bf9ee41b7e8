#!/usr/bin/env bash
# Hashing throughput against OpenSSL's single-core SHA-256 speed, measured in
# the same run on the same machine. Prints both and the ratios (goals: whole
# file >= 0.9, with 1 MiB segments >= 0.8). Never fails on a time.
# Usage: scripts/bench_hash.sh [build folder]   (QX_HASH_BENCH_MIB sets the file size)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/hash_bench"
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target hash_bench >/dev/null
fi

openssl_kbps=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null |
  awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 }')
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null

python3 - "$json" "$openssl_kbps" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
openssl = float(sys.argv[2]) * 1000.0
rates = {b["name"].split("/")[0]: b["bytes_per_second"] for b in data["benchmarks"]}
print(f"openssl speed -evp sha256 (1 MiB blocks, one core): {openssl / 1e6:8.1f} MB/s")
for name, goal in (("BM_HashWhole", 0.9), ("BM_HashSegments1MiB", 0.8)):
    rate = rates[name]
    ratio = rate / openssl
    verdict = "meets" if ratio >= goal else "below"
    print(f"{name:22s} {rate / 1e6:8.1f} MB/s  ratio {ratio:5.3f}  ({verdict} goal {goal})")
PY
