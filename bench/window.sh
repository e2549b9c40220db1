#!/usr/bin/env bash
# Window benchmark: time from process start to the page's first paint, and resident
# memory of the process with its web processes at rest, for the launcher's shell
# (the fixture app: start-up, shell and embedded page, with a stand-in core) beside a
# plain WebKitGTK window showing an empty page (bench/window_floor.c, the floor).
#
#   bench/window.sh [runs]      (default 5; builds what it needs, see bench/build.sh)
#
# Then the real test launcher's memory while it downloads a release of
# KV_BENCH_DOWNLOAD_MIB MiB (default 512) from the fault server on the test port.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

. bench/build.sh
bench_build kv-shell-fixture-app kv-window-floor kv-window-download-bench

work=$(mktemp -d)
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=disabled:

now_ms() { date +%s%3N; }

# The process and all its descendants (the web processes run under it).
tree() {
  local pid=$1
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do tree "$child"; done
}

# Sum over the tree of one field of /proc/PID/status or smaps_rollup, in kB.
memory() {
  local field=$1 file=$2 total=0 value
  for pid in $(tree "$3"); do
    value=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/$file" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# run NAME: one start of the program; prints "milliseconds rss_kB pss_kB".
run_once() {
  local name=$1 home="$work/home-$1-$RANDOM" marker started pid painted=""
  mkdir -p "$home"
  started=$(now_ms)
  if [ "$name" = launcher ]; then
    HOME=$home XDG_CONFIG_HOME=$home/c XDG_DATA_HOME=$home/d XDG_CACHE_HOME=$home/k \
      KV_FAKE_RECORD=$home/record KV_FAKE_SCENARIO=idle \
      setsid "$build/tests/shell/kv-shell-fixture-app" >/dev/null 2>&1 &
  else
    HOME=$home setsid "$build/bench/kv-window-floor" >"$home/record" 2>/dev/null &
  fi
  pid=$!
  for _ in $(seq 600); do
    if [ "$name" = launcher ]; then
      painted=$( (head -n1 "$home/record" 2>/dev/null || true) | sed -n 's/.*"at":\([0-9]*\).*/\1/p')
    else
      painted=$( (sed -n 's/^painted //p' "$home/record" 2>/dev/null || true) | head -n1)
    fi
    [ -n "$painted" ] && break
    sleep 0.02
  done
  sleep 3  # at rest
  echo "$((painted - started)) $(memory VmRSS status "$pid") $(memory Pss smaps_rollup "$pid")"
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A time rss pss
for name in launcher floor; do
  : >"$work/$name"
  for _ in $(seq "$runs"); do run_once "$name" >>"$work/$name"; done
  time[$name]=$(cut -d' ' -f1 "$work/$name" | median)
  rss[$name]=$(cut -d' ' -f2 "$work/$name" | median)
  pss[$name]=$(cut -d' ' -f3 "$work/$name" | median)
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-34s %12s %12s %8s\n' "median of $runs runs" launcher "plain view" ratio
printf '%-34s %12s %12s %8s\n' "start to first paint (ms)" "${time[launcher]}" "${time[floor]}" \
  "$(ratio "${time[launcher]}" "${time[floor]}")"
printf '%-34s %12s %12s %8s\n' "resident memory at rest (MB, RSS)" \
  "$((rss[launcher] / 1024))" "$((rss[floor] / 1024))" "$(ratio "${rss[launcher]}" "${rss[floor]}")"
printf '%-34s %12s %12s %8s\n' "proportional memory (MB, PSS)" \
  "$((pss[launcher] / 1024))" "$((pss[floor] / 1024))" "$(ratio "${pss[launcher]}" "${pss[floor]}")"

# The real launcher while it downloads (the release resumes on its first check).
"$build/bench/kv-window-download-bench" "$build" "$work/download" "${KV_BENCH_DOWNLOAD_MIB:-512}"
