#!/bin/sh
# Transfer benchmark: builds the release preset, then compares our verified block
# download with curl, aria2c, zsync, openssl dgst and sha256sum on the same archives,
# once with OpenSSL's SHA instructions as the CPU has them and once with them masked
# off, so machines with and without them can be compared. Never part of the test run.
#   bench/transfer.sh [MIB] [ROUNDS]       (default 1024 MiB, 5 rounds)
# Every contestant runs on the same cores, KV_BENCH_CORES (default: the first four).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/bench/build.sh"
bench_build kv-transfer-bench
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-transfer-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
bench="$build/bench/kv-transfer-bench"
sha=$(grep -q -m1 sha_ni /proc/cpuinfo && echo yes || echo no)
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), sha_ni: $sha"
cores=${KV_BENCH_CORES:-0-$(( $(nproc) < 4 ? $(nproc) - 1 : 3 ))}
export KV_BENCH_CORES=$cores
echo "contestants pinned to cores $cores"
"$bench" "$work/cpu" "${1:-1024}" "${2:-5}"
rm -rf "$work/cpu"
OPENSSL_ia32cap=':~0x20000000' "$bench" "$work/masked" "${1:-1024}" "${2:-5}"
