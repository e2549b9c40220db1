#!/bin/sh
# Block-reuse benchmark: builds the release preset, then compares what an update
# fetches with our content-defined blocks and with zsync, casync and zchunk, for the
# kinds of change a studio ships, to a game of at least 1 GiB. Never part of the test run.
#   bench/delta.sh [MIB] [REPEATS] [SCENARIO]  (default 1024 MiB, 3 timed runs of each
#                                              tool, the scenarios whose name holds SCENARIO or
#                                              one of its '|'-separated parts)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/bench/build.sh"
bench_build kv-delta-bench kvl-publish
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-delta-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) cores, SHA extensions: $(grep -q sha_ni /proc/cpuinfo && echo yes || echo no)"
"$build/bench/kv-delta-bench" "$work" "${1:-1024}" "${2:-3}" "${3:-}"
