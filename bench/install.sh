#!/usr/bin/env bash
# Benchmark: install_release against `bsdtar -x` alone, on one archive of at least
# 1 GiB with at least 2,000 files of mixed sizes (some compressible, some not).
# Prints the ratio from one run of each. Never part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target kv-install-bench >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kv-install-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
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

# 2,400 files: many small ones, fewer large ones; two files in three incompressible.
python3 - "$tree/Content" <<'PY'
import os, sys, random
root = sys.argv[1]
rng = random.Random(7)
text = b"".join(b"line %d of game content, fairly compressible\n" % i for i in range(4096))
total = 0
for i in range(2400):
    size = rng.choice([2_000, 20_000, 120_000, 600_000]) if i % 40 else 24_000_000
    folder = os.path.join(root, "pak%02d" % (i % 24))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "asset%04d.bin" % i), "wb") as f:
        if i % 3 != 0:
            f.write(os.urandom(size))
        else:
            f.write((text * (size // len(text) + 1))[:size])
    total += size
print("content bytes:", total, file=sys.stderr)
PY

(cd "$tree" && zip -q -r -1 -y "$work/game.zip" .)
unpacked=$(zipinfo -t "$work/game.zip" | awk '{print $(NF-6)}')
files=$(find "$tree" -type f | wc -l)
echo "archive: $(stat -c %s "$work/game.zip") bytes, $files files, $unpacked bytes unpacked"
rm -rf "$tree"
cat "$work/game.zip" > /dev/null  # warm the page cache for both runs
build/release/bench/kv-install-bench "$work/game.zip" "$unpacked" "$work/run"
