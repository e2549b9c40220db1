#!/bin/sh
# Transfer benchmark: builds the release preset, then compares our verified block
# download with curl, aria2c, zsync and sha256sum on a 1 GiB archive, and measures
# the peak memory of a 2 GiB download. Never part of the test run.
#   bench/transfer.sh [MIB]        (default 1024)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target kv-transfer-bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-transfer-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
bench="$root/build/release/bench/kv-transfer-bench"
"$bench" "$work/compare" "${1:-1024}"
rm -rf "$work/compare"
"$bench" --rss "$work/rss" 2048
