#!/usr/bin/env bash
# Prints the transfer's fault matrix: for each fault, what the player is told, what
# "download.partial" keeps, and how the next run against a healthy server ends.
# Runs the fault matrix test of the dev build (build it first).
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=build/dev/tests/harness/fault_matrix_test
[ -x "$binary" ] || { echo "build the dev preset first: $binary is missing" >&2; exit 1; }
KV_BUILD_DIR=$PWD/build/dev "$binary" --gtest_brief=1 >build/dev/fault_matrix.log 2>&1 || {
  tail -40 build/dev/fault_matrix.log; exit 1; }
{
  echo "fault|where|player is told|partial keeps|next run"
  echo "-|-|-|-|-"
  grep '^MATRIX|' build/dev/fault_matrix.log | cut -d'|' -f2-
} | column -t -s'|'
