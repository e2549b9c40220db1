#!/bin/sh
# Publishing speed: kvl-publish release of the block-reuse benchmark's game (a bundle
# of MIB MiB), pinned to 1, 2, 4 and 8 cores, REPEATS interleaved runs each; prints the
# median, min and max seconds per GB of game. Never part of the test run.
#   bench/publish.sh [MIB] [REPEATS]      (default 1024 MiB, 3 runs)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target kv-delta-bench kvl-publish >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-publish-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
publish="$root/build/release/tools/kvl-publish"
mib=${1:-1024}
repeats=${2:-3}
"$root/build/release/bench/kv-delta-bench" --game "$work/game" "$mib"
"$publish" keygen "$work/secret.key" >/dev/null
gb=$(du -sb "$work/game" | awk '{ print $1 / 1e9 }')
echo "machine: $(nproc) cores ($(uptime | sed 's/.*load average: //') load), game: $gb GB"
for run in $(seq "$repeats"); do
  for cores in 1 2 4 8; do
    rm -rf "$work/site"
    started=$(date +%s.%N)
    taskset -c "0-$((cores - 1))" "$publish" release --secret "$work/secret.key" --version "$run" \
      "$work/game/Kestrine Vell.app" "$work/site" >/dev/null
    echo "$cores $(echo "$(date +%s.%N) - $started" | bc)" >>"$work/times"
  done
done
for cores in 1 2 4 8; do
  awk -v c="$cores" -v gb="$gb" '$1 == c { print $2 / gb }' "$work/times" | sort -n |
    awk -v c="$cores" '{ v[NR] = $1 } END { printf "%d cores: %.1f s per GB (median of %d; min %.1f, max %.1f)\n", c, v[int((NR + 1) / 2)], NR, v[1], v[NR] }'
done
