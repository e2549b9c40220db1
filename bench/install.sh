#!/usr/bin/env bash
# Benchmark: our unpack against `bsdtar -x -f`, and an update after a one-file patch.
# A game of 1.2 GB in 1,200 files, a third of its bytes compressible text, the rest
# random; zipped with Info-ZIP zip at level 1.
# - fresh: 5 interleaved rounds each of bsdtar, ours and ours with zlib, on the same file
#   system (the work folder's), nobody flushing; pinned to 8 cores and then to 2 with
#   taskset (KV_BENCH_CORES_WIDE / KV_BENCH_CORES_NARROW to choose them).
# - stop: how soon a stop request ends an unpack (on 2 cores, where it runs longest).
# - update: one 600 kB file changed; the install phase of the update against a fresh
#   install, and the space it took, on a loop-mounted XFS with reflink (a stand-in for
#   APFS clones; needs root, skipped otherwise) and on the work folder's file system.
# Peak memory is each run's own (a child process each). Never part of the tests.
# The whole update as kvl runs it (the download with the archive, the bytes written, the
# peak extra space) is bench/update.sh's.
#   bench/install.sh [ROUNDS] [fresh|update]   (both parts unless one is named)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
part=${2:-all}
wide=${KV_BENCH_CORES_WIDE:-0-7}
narrow=${KV_BENCH_CORES_NARROW:-0-1}

. bench/build.sh
bench_build kv-install-bench kv-open
bench=$build/bench/kv-install-bench
export PATH="$build/tools:$PATH"  # kv-open, which the game test runs

work="$(mktemp -d "${TMPDIR:-/var/tmp}/kv-install-bench-XXXXXX")"
mnt="$work/xfs"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt"; fi
  rm -rf "$work"
}
trap cleanup EXIT
tree="$work/tree"
app="$tree/Kestrine Vell.app/Contents"
mkdir -p "$app/MacOS"
cat > "$app/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>KestrineVell</string></dict></plist>
PLIST
printf '#!/bin/sh\nexit 0\n' > "$app/MacOS/KestrineVell"
cp "$app/MacOS/KestrineVell" "$app/MacOS/uebridge"
chmod 755 "$app/MacOS/KestrineVell" "$app/MacOS/uebridge"

python3 - "$tree/Content" <<'PY'
import os, sys, random
root = sys.argv[1]
rng = random.Random(7)
text = b"".join(b"line %d of game content, fairly compressible\n" % i for i in range(4096))
total = squeezable = 0
for i in range(1200):
    size = rng.choice([4_000, 60_000, 600_000, 1_500_000]) if i % 30 else 20_000_000
    folder = os.path.join(root, "pak%02d" % (i % 24))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "asset%04d.bin" % i), "wb") as f:
        if squeezable * 3 < total:
            f.write((text * (size // len(text) + 1))[:size]); squeezable += size
        else:
            f.write(os.urandom(size))
    total += size
print("content bytes: %d, compressible %d" % (total, squeezable), file=sys.stderr)
PY

(cd "$tree" && zip -q -r -1 -y "$work/old.zip" .)
# The patch: one 600 kB file gets other bytes.
patched=$(cd "$tree" && find Content -name 'asset*.bin' -size 586k | sort | head -1)
changed=$(stat -c %s "$tree/$patched")
head -c "$changed" /dev/urandom > "$tree/$patched"
cp "$work/old.zip" "$work/new.zip"
(cd "$tree" && zip -q -1 "$work/new.zip" "$patched")
unpacked_of() { zipinfo -t "$1" | awk '{print $(NF-6)}'; }
old_unpacked=$(unpacked_of "$work/old.zip")
new_unpacked=$(unpacked_of "$work/new.zip")
files=$(find "$tree" -type f | wc -l)
rm -rf "$tree"
echo "machine: $(nproc) cores, sha_ni $(grep -c sha_ni /proc/cpuinfo || true); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "archive: $(stat -c %s "$work/new.zip") bytes, $files files, $new_unpacked bytes unpacked; patch: $patched ($changed bytes)"
cat "$work/old.zip" "$work/new.zip" > /dev/null  # warm the page cache for every run

if [ "$part" != update ]; then
  echo "== fresh unpack, cores $wide"
  taskset -c "$wide" "$bench" fresh "$work/new.zip" "$new_unpacked" "$work/run" "$rounds"
  echo "== fresh unpack, cores $narrow"
  taskset -c "$narrow" "$bench" fresh "$work/new.zip" "$new_unpacked" "$work/run" "$rounds"
  echo "== a stop during the unpack, cores $narrow"
  taskset -c "$narrow" "$bench" stop "$work/new.zip" "$new_unpacked" "$work/run" "$rounds"
fi
[ "$part" != fresh ] || exit 0

if [ "$(id -u)" = 0 ] && command -v mkfs.xfs >/dev/null; then
  truncate -s 8G "$work/xfs.img"
  mkfs.xfs -q -m reflink=1 "$work/xfs.img"
  mkdir -p "$mnt"
  mount -o loop "$work/xfs.img" "$mnt"
  echo "== update on XFS with reflink, cores $wide"
  taskset -c "$wide" "$bench" update "$work/old.zip" "$work/new.zip" "$old_unpacked" \
    "$new_unpacked" "$changed" "$mnt/run" "$rounds"
  umount "$mnt"
  rm -f "$work/xfs.img"
else
  echo "== update on XFS skipped (needs root and xfsprogs)"
fi
echo "== update on $(stat -f -c %T "$work"), cores $wide"
taskset -c "$wide" "$bench" update "$work/old.zip" "$work/new.zip" "$old_unpacked" \
  "$new_unpacked" "$changed" "$work/run" "$rounds"
