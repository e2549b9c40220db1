#!/bin/sh
# Check benchmark: what a check with nothing to do pays for the manifest (fetched whole
# over HTTPS from nginx on loopback and verified, every check), for the delta bench's
# game published with content-defined blocks and, beside it, cut in fixed 1 MiB blocks.
# Server and client run on the same cores, KV_BENCH_CORES (default: the last two).
# Never part of the test run.
#   bench/check.sh [MIB] [ROUNDS]      (default 1024 MiB, 60 interleaved rounds)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/bench/build.sh"
bench_build kv-check-bench kv-delta-bench kvl-publish
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-check-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
publish="$build/tools/kvl-publish"
cores=${KV_BENCH_CORES:-$(( $(nproc) - 2 ))-$(( $(nproc) - 1 ))}
"$build/bench/kv-delta-bench" --game "$work/game" "${1:-1024}"
"$publish" keygen "$work/secret.key" >"$work/keygen.txt"
key=$(sed -n 's/^public key: \([0-9a-f]*\).*/\1/p' "$work/keygen.txt")
"$publish" release --secret "$work/secret.key" --version 1 "$work/game/Kestrine Vell.app" \
  "$work/content-defined" >/dev/null
mkdir "$work/fixed-1MiB"
"$publish" manifest --secret "$work/secret.key" --version 1 --block-size 1048576 \
  "$work/content-defined/"*.zip >"$work/fixed-1MiB/macos-arm64.json"
echo "machine: $(nproc) cores ($(uptime | sed 's/.*load average: //') load), pinned to cores $cores"
taskset -c "$cores" "$build/bench/kv-check-bench" "${2:-60}" "$key" "$work/content-defined" \
  "$work/fixed-1MiB"
