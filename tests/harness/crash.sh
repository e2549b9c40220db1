#!/usr/bin/env bash
# The pipeline's crash harness with many kill points: crash.sh [TIMED_POINTS] (default 60).
# Prints, for each point, whether the kill landed, the record it left and the bytes
# of verified download it kept. Runs the dev build's test (build it first).
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=build/dev/tests/harness/pipeline_crash_test
[ -x "$binary" ] || { echo "build the dev preset first: $binary is missing" >&2; exit 1; }
KV_CRASH_POINTS=${1:-60} KV_BUILD_DIR=$PWD/build/dev "$binary" --gtest_brief=1 >build/dev/crash.log 2>&1 || {
  grep -A12 Failure build/dev/crash.log | head -80; exit 1; }
grep '^CRASH|' build/dev/crash.log | cut -d'|' -f2- | column -t -s'|'
echo "all kill points consistent"
