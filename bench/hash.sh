#!/usr/bin/env bash
# release::hash against `openssl speed -evp sha256` (the same EVP code path, no I/O),
# and the cost of verifying the largest manifest. Prints the ratio from one run.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/build.sh
bench_build hash_bench
ours=$("$build/bench/hash_bench")
echo "$ours"
ours_mbs=$(echo "$ours" | awk '/release::hash/ {print $(NF-1)}')
# openssl reports kB/s (1000 bytes) per block size; take the 16384-byte column.
theirs_kbs=$(openssl speed -evp sha256 -bytes 16384 -seconds 3 2>/dev/null | awk '/^sha256/ {print $NF}' | tr -d k)
theirs_mbs=$(awk -v k="$theirs_kbs" 'BEGIN {printf "%.0f", k / 1000}')
awk -v a="$ours_mbs" -v b="$theirs_mbs" 'BEGIN {printf "openssl speed -evp sha256: %s MB/s\nratio release::hash / openssl: %.3f\n", b, a / b}'
