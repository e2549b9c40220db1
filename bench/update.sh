#!/usr/bin/env bash
# Benchmark: the whole update after a 1 MiB change in one file, as kvl runs it, from a
# local release folder and from nginx: seconds, the download step, bytes written
# (/proc/PID/io), peak extra space sampled during the run, archive bytes fetched. Games
# of about one file per 1.5 MB, a third compressible, each release published with
# kvl-publish over the previous one in the same folder (so the archive appends). On a
# loop-mounted XFS with reflink (root and xfsprogs; skipped otherwise) and on the work
# folder's own file system, where KV_UPDATE_BEFORE can add an older build's tools folder
# for comparison. Then a fresh install of the last appended release and a chain of
# one-file releases. The driver is bench/update.py; never part of the tests.
#   bench/update.sh [ROUNDS] [XFS_SIZES_GB]       (default 5 rounds, "1,16")
# Space: a game on the XFS larger than the plain disk's is made of clones of two pools
# there (bench/update.py's Pools), so it takes its installed copy, "cache.zip" and the
# release folder's archive: some 2.4x its size on the root disk (about 20 GB for 8 GB,
# 40 GB for 16 GB), besides about 7 GB for the plain disk's 1 GB cases. The bench stops
# when less than 3 GiB is left.
# KV_UPDATE_PLAIN_GB (default 1) sizes the game on the work folder's file system (0:
# none); KV_UPDATE_XFS=0 leaves the XFS out.
# KV_BENCH_CORES (default 11,12) pins kvl and nginx; KV_UPDATE_WORK (default /var/tmp)
# holds the work folder and the loop image; KV_UPDATE_IMAGE_GB sizes the loop image
# (sparse; default 3 x the games on it + 8); KV_UPDATE_CHAIN the chain's length (20).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
sizes=${2:-1,16}

. bench/build.sh
bench_build kvl kvl-publish kv-open kv-codesign
tools=$build/tools
export PATH="$tools:$PATH"  # kv-open and kv-codesign, which installs run

work="$(mktemp -d "${KV_UPDATE_WORK:-/var/tmp}/kv-update-bench-XXXXXX")"
mnt="$work/xfs"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt"; fi
  rm -rf "$work"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kv-update \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

xfs=()
if [ "${KV_UPDATE_XFS:-1}" = 0 ]; then
  :
elif [ "$(id -u)" = 0 ] && command -v mkfs.xfs >/dev/null; then
  total=$(echo "$sizes" | tr ',' '\n' | awk '{ s += $1 } END { print int(s + 0.999) }')
  truncate -s "${KV_UPDATE_IMAGE_GB:-$((3 * total + 8))}G" "$work/xfs.img"
  mkfs.xfs -q -m reflink=1 "$work/xfs.img"
  mkdir -p "$mnt"
  mount -o loop "$work/xfs.img" "$mnt"
  xfs=(--xfs "$mnt" --sizes "$sizes")
else
  echo "update on XFS skipped (needs root and xfsprogs)"
fi
before=()
[ -n "${KV_UPDATE_BEFORE:-}" ] && before=(--before "$(cd "$KV_UPDATE_BEFORE" && pwd)")
python3 bench/update.py --tools "$tools" --work "$work" "${xfs[@]}" "${before[@]}" \
  --plain-size "${KV_UPDATE_PLAIN_GB:-1}" --rounds "$rounds" --chain "${KV_UPDATE_CHAIN:-20}" \
  --cores "${KV_BENCH_CORES:-11,12}" \
  --certificate "$work/cert.pem" --certificate-key "$work/key.pem"
