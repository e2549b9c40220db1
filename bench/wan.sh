#!/bin/sh
# Wide-area benchmark: our verified download against curl and aria2c over a distant
# path and against servers that cap each connection. It builds two network namespaces
# of its own joined through vde_switch and wirefilter (delay, loss, bandwidth; this
# kernel has no netem), serves one archive from nginx in the server namespace and times
# every contestant from the client namespace; the loopback cases run inside the server
# namespace. No traffic leaves these namespaces. Everything it made is removed at the
# end. Runs of ours and of the peers are interleaved round by round; the tables show
# medians with min and max. Needs root (namespaces), nginx, aria2c, curl, vde2.
#
#   bench/wan.sh [MIB] [ROUNDS]        default 200 MiB, 3 rounds
#
# KV_WAN_PATHS="RTT_MS:LOSS_PERCENT[:BYTES_PER_S] …" (default "120:0.1") are the
# distant paths; wirefilter delays each direction by half the round trip.
# KV_WAN_OURS="NAME=VALUE …" passes settings to every run of ours (KV_BENCH_CONNECTIONS,
# KV_BENCH_PIECE, KV_BENCH_SPREAD_BELOW: see kv-transfer-bench); KV_WAN_LOOPBACK=0
# skips the loopback cases.
# KV_WAN_ALSO="NAME=VALUE …" adds a row of ours with those settings to the distant paths
# (to try other numbers of connections or pieces beside the shipped ones).
# KV_WAN_BEFORE=PATH adds the kv-transfer-bench of another build (one from before the
# download used several connections) to the loopback cases as "before".
# KV_WAN_ID (default kvwan and the shell's process id) names the namespaces, devices and
# the work folder, so runs beside each other's on one machine keep apart.
# KV_WAN_CLIENT_CPUS and KV_WAN_SERVER_CPUS (defaults 4-7 and 8-9) pin the contestants
# and nginx with taskset, so ours and the peers run on the same cores; KV_WAN_PATH_CPUS
# (default: the server's) pins vde_switch and wirefilter, which forward every packet.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-200}
rounds=${2:-3}
paths=${KV_WAN_PATHS:-120:0.1}
client_cpus=${KV_WAN_CLIENT_CPUS:-4-7}
server_cpus=${KV_WAN_SERVER_CPUS:-8-9}
path_cpus=${KV_WAN_PATH_CPUS:-$server_cpus}

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target kv-transfer-bench >/dev/null
bench="$root/build/release/bench/kv-transfer-bench"

id=${KV_WAN_ID:-kvwan$$}
work=/dev/shm/$id
srv=${id}s
cli=${id}c
mkdir -p "$work/site" "$work/out"
stop_path() {
  for pid_file in "$work/wirefilter.pid" "$work/holder.pid"; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
    rm -f "$pid_file"
  done
  sleep 0.3
}
cleanup() {
  stop_path
  for pid_file in "$work"/*.pid; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  done
  sleep 0.2
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the archive, its manifest and a certificate for both addresses ----------------
head -c "$((mib * 1048576))" /dev/urandom >"$work/site/Game.zip"
"$bench" --describe "$work/site/Game.zip" 1048576 "$work/game.json"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kv-wan \
  -addext "subjectAltName=IP:10.77.0.1,IP:127.0.0.1" -keyout "$work/key.pem" \
  -out "$work/cert.pem" 2>/dev/null

# ---- two namespaces, one path between them ----------------------------------------
ip netns add "$srv"
ip netns add "$cli"
ip netns exec "$srv" ip link set lo up
ip netns exec "$cli" ip link set lo up
ip netns exec "$srv" taskset -c "$path_cpus" vde_switch --daemon --hub --tap "${id}a" --sock "$work/switch" \
  --pidfile "$work/switch.pid"
wait_for_link() { # NAMESPACE DEVICE
  for _ in $(seq 50); do
    ip netns exec "$1" ip link show "$2" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "wan.sh: no device $2" >&2
  exit 1
}
wait_for_link "$srv" "${id}a"
ip netns exec "$srv" ip addr add 10.77.0.1/24 dev "${id}a"
ip netns exec "$srv" ip link set "${id}a" up

# wirefilter between the switch and the client's tap; its standard input must stay
# open, so it reads from a pipe that a sleeping process holds.
mkfifo "$work/filter.in"
start_path() { # RTT_MS LOSS [BYTES_PER_S]
  stop_path
  set -- -d "$(($1 / 2))" -l "$2" ${3:+-b "$3"}
  sleep infinity >"$work/filter.in" &
  echo $! >"$work/holder.pid"
  ip netns exec "$cli" taskset -c "$path_cpus" wirefilter -v "$work/switch:tap://${id}b" "$@" <"$work/filter.in" \
    >/dev/null 2>&1 &
  echo $! >"$work/wirefilter.pid"
  # The tap exists once wirefilter runs; then it gets its address.
  wait_for_link "$cli" "${id}b"
  ip netns exec "$cli" ip addr add 10.77.0.2/24 dev "${id}b"
  ip netns exec "$cli" ip link set "${id}b" up
  sleep 1
}

# ---- nginx in the server namespace: one port unlimited, one capped per connection --
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $work/nginx.pid.inner;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 10000;
  keepalive_timeout 120s;
  ssl_protocols TLSv1.3;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  ssl_session_cache shared:ssl:1m;
  server { listen 8443 ssl; root $work/site; }
  server { listen 8444 ssl; root $work/site; limit_rate 10m; }
}
EOF
mkdir -p "$work/nginx-prefix/logs"
(ip netns exec "$srv" taskset -c "$server_cpus" nginx -p "$work/nginx-prefix" -c "$work/nginx.conf" &
echo $! >"$work/nginx.pid")
sleep 1

# ---- contestants -------------------------------------------------------------------
# Each prints "SECONDS PEAK_MIB CPU_S CONNECTIONS" for one run (CONNECTIONS: the counts
# ours chose, in order, joined by ">"; "-" for the peers); the output goes away before
# each run.
cat >"$work/measure.py" <<'EOF'
import resource, subprocess, sys, time
started = time.monotonic()
done = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, text=True)
seconds = time.monotonic() - started
if done.returncode != 0:
    sys.exit("failed: " + " ".join(sys.argv[1:]))
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
told = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("connections")]
chosen = ">".join(told[-1]) if told else "-"
print(f"{seconds:.3f} {usage.ru_maxrss / 1024:.1f} {usage.ru_utime + usage.ru_stime:.2f} {chosen}")
EOF
run() { # NAMESPACE NAME COMMAND…
  ns=$1
  shift
  name=$1
  shift
  rm -f "$work/out/"*
  python3 "$work/measure.py" ip netns exec "$ns" taskset -c "$client_cpus" "$@" |
    sed "s/^/$label | $name | /" >>"$work/results"
}
ours() { # NAMESPACE NAME HOST PORT [ENV…]
  ns=$1 name=$2 host=$3 port=$4
  shift 4
  # shellcheck disable=SC2086 # the settings are words
  run "$ns" "$name" env ${KV_WAN_OURS:-} "$@" "${program:-$bench}" --run "https://$host:$port" \
    "$work/cert.pem" "$work/game.json" "$work/out/game.partial"
}
curl_peer() { # NAMESPACE HOST PORT
  run "$1" "curl -o + sync" sh -c "curl -sS --cacert '$work/cert.pem' -o '$work/out/Game.zip' \
    'https://$2:$3/Game.zip' && sync '$work/out/Game.zip'"
}
aria() { # NAMESPACE NAME HOST PORT CONNECTIONS
  run "$1" "$2" aria2c -q -x"$5" -s"$5" -k1M --ca-certificate="$work/cert.pem" \
    --allow-overwrite=true --file-allocation=none -d "$work/out" -o Game.zip \
    "https://$3:$4/Game.zip"
}

: >"$work/results"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "sha_ni: $(grep -q -m1 sha_ni /proc/cpuinfo && echo yes || echo no); clients on cores" \
  "$client_cpus, nginx on $server_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "archive: $mib MiB of random bytes in 1 MiB blocks, on tmpfs; $rounds interleaved rounds"

for round in $(seq "$rounds"); do
  [ "${KV_WAN_LOOPBACK:-1}" = 0 ] && break
  label="loopback, nginx limit_rate 10m"
  ours "$srv" ours 127.0.0.1 8444
  ours "$srv" "ours, all connections at once" 127.0.0.1 8444 \
    KV_BENCH_SPREAD_BELOW=18446744073709551615
  aria "$srv" "aria2c -x8 -s8 -k1M" 127.0.0.1 8444 8
  label="loopback, unlimited"
  ours "$srv" ours 127.0.0.1 8443
  ours "$srv" "ours, one connection" 127.0.0.1 8443 KV_BENCH_CONNECTIONS=1
  ours "$srv" "ours, all connections at once" 127.0.0.1 8443 KV_BENCH_SPREAD_BELOW=18446744073709551615
  if [ -n "${KV_WAN_BEFORE:-}" ]; then
    program=$KV_WAN_BEFORE
    ours "$srv" before 127.0.0.1 8443
    program=
  fi
  curl_peer "$srv" 127.0.0.1 8443
  label="loopback, --max-speed 20M"
  ours "$srv" "ours capped" 127.0.0.1 8443 KV_BENCH_MAX_SPEED=20971520
done
for path in $paths; do
  rtt=${path%%:*}
  rest=${path#*:}
  loss=${rest%%:*}
  band=
  [ "$rest" != "$loss" ] && band=${rest#*:}
  start_path "$rtt" "$loss" $band
  for round in $(seq "$rounds"); do
    label="${rtt} ms round trip, ${loss}% loss${band:+, $band B/s}"
    ours "$cli" ours 10.77.0.1 8443
    ours "$cli" "ours, all connections at once" 10.77.0.1 8443 \
      KV_BENCH_SPREAD_BELOW=18446744073709551615
    if [ -n "${KV_WAN_ALSO:-}" ]; then
      # shellcheck disable=SC2086 # the settings are words
      ours "$cli" "ours, $KV_WAN_ALSO" 10.77.0.1 8443 $KV_WAN_ALSO
    fi
    aria "$cli" "aria2c -x16 -s16 -k1M" 10.77.0.1 8443 16
    aria "$cli" "aria2c -x8 -s8 -k1M" 10.77.0.1 8443 8
    curl_peer "$cli" 10.77.0.1 8443
  done
  stop_path
done

# ---- tables ------------------------------------------------------------------------
python3 - "$work/results" "$mib" <<'EOF'
import statistics, sys
rows, order = {}, []
for line in open(sys.argv[1]):
    case, name, measured = (part.strip() for part in line.split("|"))
    seconds, peak, cpu, chosen = measured.split()
    if case not in order:
        order.append(case)
    rows.setdefault((case, name), []).append((float(seconds), float(peak), float(cpu), chosen))
mb = int(sys.argv[2]) * 1048576 / 1e6
for case in order:
    print(f"\n{case}\n")
    print("| contestant | median s (min–max) | MB/s | peak MiB | CPU s | connections "
          "| ours' time ÷ its | ours' MB/s ÷ its | its time ÷ curl's |")
    print("|---|---|---|---|---|---|---|---|---|")
    def median_of(name):
        runs = rows.get((case, name))
        return statistics.median(r[0] for r in runs) if runs else None
    ours, curl = median_of("ours"), median_of("curl -o + sync")
    for (c, name), runs in rows.items():
        if c != case:
            continue
        times = [r[0] for r in runs]
        median = statistics.median(times)
        ratios = f"{ours / median:.2f} | {median / ours:.2f}" if ours and name != "ours" else " | "
        to_curl = f"{median / curl:.2f}" if curl else ""
        chosen = ", ".join(sorted({r[3] for r in runs}))
        print(f"| {name} | {median:.2f} ({min(times):.2f}–{max(times):.2f}) | {mb / median:.1f} "
              f"| {max(r[1] for r in runs):.0f} | {statistics.median(r[2] for r in runs):.1f} "
              f"| {chosen} | {ratios} | {to_curl} |")
EOF
