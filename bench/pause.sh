#!/bin/sh
# What a pause costs: a download from nginx on loopback, capped per connection so that
# it spreads over several, stopped after a few seconds as a pause stops it, then
# resumed to the end. Prints, for each round, the bytes nginx served for the whole
# download against the archive's size, and the connections each part chose; the
# partial must come out as the archive. Needs nginx and openssl; no root.
#
#   bench/pause.sh [MIB] [ROUNDS] [STOP_AFTER_S]     default 200 MiB, 3 rounds, 4 s
#
# The archive is cut in blocks of KV_PAUSE_BLOCK bytes (default 65536: what kvl-publish
# gives an archive of up to some 700 MiB, the smallest size whose manifest fits its
# 1 MiB budget at about 89 bytes a block); what a pause drops is counted in blocks.
# KV_PAUSE_BENCH=PATH times another build's kv-transfer-bench (one from before, say);
# KV_PAUSE_RATE (default 10m) is nginx's limit_rate, KV_PAUSE_PORT (default 47866) its
# port, KV_PAUSE_CPUS (default 11-14) the cores of the client and nginx.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-200}
rounds=${2:-3}
stop_after=${3:-4}
rate=${KV_PAUSE_RATE:-10m}
port=${KV_PAUSE_PORT:-47866}
cpus=${KV_PAUSE_CPUS:-11-14}
block=${KV_PAUSE_BLOCK:-65536}

if [ -z "${KV_PAUSE_BENCH:-}" ]; then
  cd "$root"
  cmake --preset release >/dev/null
  cmake --build --preset release --target kv-transfer-bench >/dev/null
fi
bench=${KV_PAUSE_BENCH:-$root/build/release/bench/kv-transfer-bench}

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-pause.XXXXXX")
chmod 755 "$work"  # nginx's workers read the site as another user
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/site" "$work/prefix/logs"
head -c "$((mib * 1048576))" /dev/urandom >"$work/site/Game.zip"
"$bench" --describe "$work/site/Game.zip" "$block" "$work/game.json"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kv-pause \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $work/nginx.pid.inner;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  log_format sent '\$body_bytes_sent';
  access_log $work/access.log sent;
  sendfile on;
  keepalive_timeout 120s;
  ssl_protocols TLSv1.3;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  server { listen 127.0.0.1:$port ssl; root $work/site; limit_rate $rate; }
}
EOF
taskset -c "$cpus" nginx -p "$work/prefix" -c "$work/nginx.conf" &
echo $! >"$work/nginx.pid"
for _ in $(seq 100); do
  curl -s --cacert "$work/cert.pem" -o /dev/null "https://127.0.0.1:$port/" && break
  sleep 0.1
done

size=$(stat -c %s "$work/site/Game.zip")
run() { # [ENV…]: one part of the download; prints the connections it chose
  env "$@" taskset -c "$cpus" "$bench" --run "https://127.0.0.1:$port" "$work/cert.pem" \
    "$work/game.json" "$work/game.partial" >"$work/told"
  tr '\n' ' ' <"$work/told"
}
served() { awk '{ total += $1 } END { print total + 0 }' "$work/access.log"; }
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "client and nginx on cores $cpus; limit_rate $rate; $mib MiB archive in blocks of $block bytes; stop after $stop_after s"
for round in $(seq "$rounds"); do
  rm -f "$work/game.partial"
  : >"$work/access.log"  # nginx appends: the log starts again
  first=$(run KV_BENCH_STOP_AFTER="$stop_after")
  length=$(stat -c %s "$work/game.partial")
  written=$(du -B1 "$work/game.partial" | cut -f1)  # blocks out of order leave holes
  sleep 1  # nginx logs a request once its connection has closed
  by_pause=$(served)
  second=$(run)
  cmp -s "$work/game.partial" "$work/site/Game.zip" || { echo "round $round: wrong archive" >&2; exit 1; }
  sleep 1
  total=$(served)
  echo "round $round: served $total bytes = $(echo "scale=4; $total / $size" | bc)x the archive;" \
    "by the pause $by_pause, the partial then $length bytes long with $written written;" \
    "paused part: $first; resumed part: $second"
done
