#!/usr/bin/env python3
"""The whole update, as a player's launcher runs it: `kvl sync` after a 1 MiB change in
one file of a game, published with `kvl-publish release` over the previous release in
the same folder, from that folder (--local) and from nginx over HTTPS.

Each run of kvl is a child process pinned to the bench cores. Measured per run:
- seconds from its start to its exit, and when each progress phase first appeared;
- the bytes it wrote (/proc/PID/io write_bytes, read after it exited and before it is
  reaped, so nothing it wrote is missed; cancelled_write_bytes beside it);
- the peak extra space: the free space of the game's file system sampled every 2 ms
  during the run, against the free space just before it; and the space still taken
  once it ended;
- from nginx: the archive bytes served during the run (nginx's access log).

Cases (games on a cloning XFS loop and on the work folder's own file system, our tools
and, optionally, an older build's) take their turns round by round, so a busy moment of
the machine falls on all of them alike. Medians, min and max are printed per case.

Also, on the first case: a fresh install of its last, appended release (archive bytes
fetched against the bytes its directory references), and a chain of releases changing
one file each (the archive's unreferenced share and each update's cost).

Driven by bench/update.sh, which builds the tools and mounts the XFS loop."""

import argparse
import fcntl
import json
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import zipfile

MIB = 1 << 20
# Asset sizes, taken in turn: they average about 1.5 MB, as a game's files do.
SIZES = [16_384, 262_144, MIB, 1_500_000, 2_000_000, 4_200_000]
TEXT = b"".join(b"vertex %d of a mesh, fairly compressible text\n" % i for i in range(4096))


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def free_bytes(path):
    s = os.statvfs(path)
    return s.f_bavail * s.f_frsize


class Game:
    """A generated game bundle: assets of SIZES in turn, a third of the bytes
    compressible text, the rest random; the patch gives one 1 MiB random asset other
    random bytes."""

    def __init__(self, folder, gigabytes, seed, pooled=False):
        self.app = os.path.join(folder, "Kestrine Vell.app")
        self.pools = Pools(folder) if pooled else None
        self.rng = random.Random(seed)
        self.patchable = []
        if os.path.exists(self.app):
            shutil.rmtree(self.app)
        contents = os.path.join(self.app, "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        with open(os.path.join(contents, "Info.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    "<key>CFBundleExecutable</key><string>KestrineVell</string></dict></plist>\n")
        for name in ("KestrineVell", "uebridge"):
            path = os.path.join(contents, "MacOS", name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        total = squeezable = 0
        target = int(gigabytes * 1e9)
        i = 0
        while total < target:
            size = SIZES[i % len(SIZES)]
            path = os.path.join(contents, "Resources", "pak%02d" % (i % 40), "asset%05d.bin" % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                text = squeezable * 3 < total
                if self.pools and size != MIB:
                    self.pools.clone_into(f, size, text, self.rng)
                elif text:
                    start = self.rng.randrange(len(TEXT))
                    f.write(((TEXT[start:] + TEXT) * (size // len(TEXT) + 2))[:size])
                else:
                    f.write(os.urandom(size))
                if text:
                    squeezable += size
                elif size == MIB:
                    self.patchable.append(path)
            total += size
            i += 1
        self.files, self.bytes, self.squeezable = i, total, squeezable

    def patch(self, version):
        """Changes one 1 MiB asset, a different one each version; its size."""
        path = self.patchable[version % len(self.patchable)]
        with open(path, "wb") as f:
            f.write(os.urandom(MIB))
        return MIB


class Pools:
    """Where a big game must fit a shared disk: its assets are clones of windows of two
    pools on a file system that clones (random bytes and text), so the bundle takes
    little space of its own. Windows start at random 4 KiB-aligned places and each
    asset ends in random bytes of its own; the archive, the installed game and
    "cache.zip" are written in full as always."""

    FICLONERANGE = 0x4020940D
    ALIGN = 4096

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.files = {}
        for text, size in ((False, 512 * MIB), (True, 128 * MIB)):
            path = os.path.join(folder, "pool-%s.bin" % ("text" if text else "random"))
            with open(path, "wb") as f:
                for _ in range(size // (16 * MIB)):
                    if text:
                        start = random.randrange(len(TEXT))
                        f.write(((TEXT[start:] + TEXT) * (16 * MIB // len(TEXT) + 2))[:16 * MIB])
                    else:
                        f.write(os.urandom(16 * MIB))
            self.files[text] = (open(path, "rb"), size)

    def clone_into(self, out, size, text, rng):
        pool, pool_size = self.files[text]
        whole = size - size % self.ALIGN
        if whole:
            start = rng.randrange((pool_size - whole) // self.ALIGN) * self.ALIGN
            fcntl.ioctl(out.fileno(), self.FICLONERANGE,
                        struct.pack("qQQQ", pool.fileno(), start, whole, 0))
            out.seek(whole)
        out.write(os.urandom(size - whole))


def zip_layout(path):
    """(archive size, bytes its central directory references: entries' local headers
    and data, the directory and the end records)."""
    size = os.path.getsize(path)
    with open(path, "rb") as raw, zipfile.ZipFile(raw) as z:
        referenced = size - z.start_dir
        for info in z.infolist():
            raw.seek(info.header_offset + 26)
            name_length, extra_length = struct.unpack("<HH", raw.read(4))
            referenced += 30 + name_length + extra_length + info.compress_size
            if info.flag_bits & 0x08:
                referenced += 24 if info.file_size >= 0xFFFFFFFF else 16
    return size, referenced


class Nginx:
    """nginx serving each site folder over HTTPS on a port of its own, logging the
    bytes of every response."""

    def __init__(self, work, certificate, key, folders, cores):
        self.prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        self.log = os.path.join(self.prefix, "access.log")
        self.ports = {}
        servers = []
        for folder in folders:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            self.ports[folder] = port
            servers.append("  server { listen 127.0.0.1:%d ssl; root \"%s\"; }" % (port, folder))
        config = os.path.join(self.prefix, "nginx.conf")
        with open(config, "w") as f:
            # The work folder is private to the user running the bench: so are the workers.
            if os.geteuid() == 0:
                f.write("user root;\n")
            f.write("daemon off;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 1024; }\nhttp {\n"
                    "  log_format bytes '$uri $status $body_bytes_sent';\n"
                    "  access_log %s bytes;\n  sendfile on;\n  keepalive_requests 10000;\n"
                    "  ssl_protocols TLSv1.3;\n  ssl_certificate %s;\n  ssl_certificate_key %s;\n"
                    "%s\n}\n" % (self.prefix, self.prefix, self.log, certificate, key,
                                 "\n".join(servers)))
        self.process = subprocess.Popen(["taskset", "-c", cores, "nginx", "-p", self.prefix, "-c",
                                         config])
        for port in self.ports.values():
            self.wait_for(port)

    def wait_for(self, port):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                sys.exit("update.py: nginx ended; see %s/error.log" % self.prefix)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        sys.exit("update.py: nginx does not answer on port %d" % port)

    def base(self, folder):
        return "https://127.0.0.1:%d" % self.ports[folder]

    def log_size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def served_since(self, offset, suffix=".zip"):
        """Bytes of responses for files ending in `suffix` logged after `offset`. nginx
        writes a request's line when it has sent the response, so a finished client's
        requests are all there."""
        served = 0
        with open(self.log) as f:
            f.seek(offset)
            for line in f:
                uri, _status, sent = line.split()
                if uri.endswith(suffix):
                    served += int(sent)
        return served

    def stop(self):
        self.process.terminate()
        self.process.wait()


# The disk the work folder and the loop image live on is shared: the bench stops before
# it takes the last of it.
GUARDED = ["/"]
LEAST_FREE = 3 << 30


def enough_room():
    return all(free_bytes(path) >= LEAST_FREE for path in GUARDED)


def read_io(pid):
    counts = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            name, value = line.split(":")
            counts[name] = int(value)
    return counts


def measured(argv, filesystem, cores):
    """Runs argv pinned to `cores`; what it cost (see the module's description)."""
    os.sync()
    before = free_bytes(filesystem)
    lowest = [before]
    phases = {}
    out = []
    started = time.monotonic()
    process = subprocess.Popen(["taskset", "-c", cores] + argv, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)

    def progress():
        for line in process.stderr:
            try:
                phase = json.loads(line).get("phase")
            except (ValueError, AttributeError):
                out.append(line)
                continue
            phases.setdefault(phase, time.monotonic() - started)

    def output():
        out.append(process.stdout.read())

    running = threading.Event()
    running.set()

    def sample():
        while running.is_set():
            lowest[0] = min(lowest[0], free_bytes(filesystem))
            if not enough_room():
                process.kill()
            time.sleep(0.002)

    threads = [threading.Thread(target=t) for t in (progress, output, sample)]
    for t in threads:
        t.start()
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    seconds = time.monotonic() - started
    io = read_io(process.pid)  # a zombie keeps its counts until it is reaped
    status = process.wait()
    running.clear()
    for t in threads:
        t.join()
    lowest[0] = min(lowest[0], free_bytes(filesystem))
    os.sync()
    after = free_bytes(filesystem)
    text = "".join(out)
    if status != 0:
        sys.exit("update.py: %s exited %d:\n%s" % (" ".join(argv), status, text))
    reply = json.loads(text[text.index("{"):text.rindex("}") + 1]) if "{" in text else {}
    return {"seconds": seconds, "written": io["write_bytes"],
            "cancelled": io["cancelled_write_bytes"], "peak": before - lowest[0],
            "taken": before - after, "phases": phases, "reply": reply}


class Case:
    """One game folder kept current from one site by one build's tools."""

    def __init__(self, name, tools, game, site, player, key, secret):
        self.name, self.tools, self.game, self.site = name, tools, game, site
        self.player, self.key, self.secret = player, key, secret
        self.version = 0
        self.runs = {}
        self.cores = "0-%d" % (os.cpu_count() - 1)

    def publish(self, version):
        if not enough_room():
            sys.exit("update.py: less than %d GiB free on %s" % (LEAST_FREE >> 30, GUARDED))
        started = time.monotonic()
        previous = os.path.join(self.site, "macos-arm64.json")
        kept = os.path.join(self.player, "published-%d.json" % (version - 1))
        if os.path.exists(previous):
            shutil.copyfile(previous, kept)
        done = subprocess.run(["taskset", "-c", self.cores,
                               os.path.join(self.tools, "kvl-publish"), "release", "--secret",
                               self.secret, "--version", str(version), self.game.app, self.site],
                              capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("update.py: kvl-publish for %s: %s" % (self.name, done.stderr))
        self.version = version
        manifest = json.load(open(previous))
        archive = manifest.get("archive") or manifest.get("release", {}).get("archive")
        # Only the release the folder now holds is needed: the next one grows from it.
        for name in os.listdir(self.site):
            if name.endswith(".zip") and name != archive:
                os.remove(os.path.join(self.site, name))
        plan = {}
        if os.path.exists(kept):
            planned = subprocess.run([os.path.join(self.tools, "kvl-publish"), "plan", "--key",
                                      self.key, "--json", kept, previous],
                                     capture_output=True, text=True)
            if planned.returncode == 0 and planned.stdout.strip().startswith("{"):
                plan = json.loads(planned.stdout)
            os.remove(kept)
        return {"seconds": time.monotonic() - started, "archive": archive, "plan": plan}

    def archive_path(self):
        manifest = json.load(open(os.path.join(self.site, "macos-arm64.json")))
        name = manifest.get("archive") or manifest.get("release", {}).get("archive")
        return os.path.join(self.site, name)

    def kvl(self, source, *command):
        argv = [os.path.join(self.tools, "kvl"), "--data", os.path.join(self.player, "config"),
                "--key", self.key] + source + list(command)
        return argv

    def game_folder(self):
        return os.path.join(self.player, "games", "Kestrine Vell")


def sources(case, nginx, certificate):
    base = nginx.base(case.site)
    return {"local": ["--local", case.site],
            "nginx": ["--base", base, "--ca", certificate, "--event-origin", base]}


def summary(values):
    ordered = sorted(values)
    return statistics.median(ordered), ordered[0], ordered[-1]


def fmt_mib(value):
    return "%.1f" % (value / MIB)


def print_table(cases, rounds_sources, changed):
    allowed = 2 * changed + 64 * MIB
    print("\nper case and source: median (min-max) of the rounds")
    print("| case | source | kvl sync s | download phase s | written MiB | peak extra MiB "
          "| taken after MiB | fetched MiB |")
    print("|---|---|---|---|---|---|---|---|")
    for case in cases:
        for source in rounds_sources:
            runs = case.runs.get(source, [])
            if not runs:
                continue
            cells = []
            for key, scale in (("seconds", None), ("download", None), ("written", MIB),
                               ("peak", MIB), ("taken", MIB), ("fetched", MIB)):
                values = [r[key] for r in runs if r.get(key) is not None]
                if not values:
                    cells.append("-")
                    continue
                m, lo, hi = summary(values)
                if scale:
                    cells.append("%.1f (%.1f-%.1f)" % (m / scale, lo / scale, hi / scale))
                else:
                    cells.append("%.3f (%.3f-%.3f)" % (m, lo, hi))
            print("| %s | %s | %s |" % (case.name, source, " | ".join(cells)))
    print("goals: kvl sync <= 2 s on a cloning file system; written and peak extra <= "
          "%s MiB (2 x %s MiB changed + 64 MiB)" % (fmt_mib(allowed), fmt_mib(changed)))


def download_seconds(phases, total):
    """From the start of the run to the first progress of the unpack."""
    return phases.get("extract", total)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, help="the build's tools folder")
    parser.add_argument("--before", help="an older build's tools folder, run on the plain disk")
    parser.add_argument("--work", required=True, help="a folder on the plain (non-cloning) disk")
    parser.add_argument("--xfs", help="a mounted XFS with reflink")
    parser.add_argument("--sizes", default="1,16", help="game sizes in GB on the XFS")
    parser.add_argument("--plain-size", type=float, default=1,
                        help="game size on the plain disk (0: none)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--chain", type=int, default=20)
    parser.add_argument("--cores", default="11,12")
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--certificate-key", required=True)
    args = parser.parse_args()

    work = args.work
    GUARDED[0] = work
    secret = os.path.join(work, "secret.key")
    made = subprocess.run([os.path.join(args.tools, "kvl-publish"), "keygen", secret],
                          capture_output=True, text=True, check=True)
    key = made.stdout.split("public key: ")[1][:64]

    games = {}

    def game(gigabytes, folder, pooled=False):
        if gigabytes not in games:
            started = time.monotonic()
            games[gigabytes] = Game(os.path.join(folder, "game-%g" % gigabytes), gigabytes,
                                    seed=int(gigabytes * 10), pooled=pooled)
            g = games[gigabytes]
            log("game of %g GB: %d files, %d bytes, %d compressible, made in %.0f s" %
                (gigabytes, g.files, g.bytes, g.squeezable, time.monotonic() - started))
        return games[gigabytes]

    cases = []

    def add(name, tools, gigabytes, disk):
        root = os.path.join(disk, "".join(c if c.isalnum() else "-" for c in name))
        os.makedirs(os.path.join(root, "player"))
        # Games above the plain disk's size are kept small on the cloning one.
        big = disk == args.xfs and gigabytes > args.plain_size
        made = game(gigabytes, args.xfs if big else work, pooled=big)
        cases.append(Case(name, tools, made, os.path.join(root, "site"),
                          os.path.join(root, "player"), key, secret))

    plain = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", work], capture_output=True,
                           text=True).stdout.strip()
    if args.xfs:
        for size in args.sizes.split(","):
            add("xfs-reflink %s GB" % size, args.tools, float(size), args.xfs)
    if args.plain_size > 0:
        add("%s %g GB" % (plain, args.plain_size), args.tools, args.plain_size, work)
    if args.before and args.plain_size > 0:
        add("%s %g GB, before" % (plain, args.plain_size), args.before, args.plain_size, work)

    nginx = Nginx(work, args.certificate, args.certificate_key, [c.site for c in cases], args.cores)
    try:
        run_all(args, cases, nginx, games)
    finally:
        nginx.stop()


def install_first(case, nginx, certificate, cores):
    os.makedirs(os.path.join(case.player, "games"), exist_ok=True)
    subprocess.run(case.kvl(["--local", case.site], "choose-folder",
                            os.path.join(case.player, "games")), check=True, capture_output=True)
    published = case.publish(1)
    run = measured(case.kvl(["--local", case.site], "sync", "--requested"), case.player, cores)
    log("%s: first install %.1f s, archive %s" % (case.name, run["seconds"], published["archive"]))


def update(case, source, nginx, certificate, cores, version, changed, tell=True):
    published = case.publish(version)
    mark = nginx.log_size()
    run = measured(case.kvl(sources(case, nginx, certificate)[source], "sync"), case.player,
                   cores)
    if run["reply"].get("installed") != version:
        sys.exit("update.py: %s did not install %d: %s" % (case.name, version, run["reply"]))
    run["download"] = download_seconds(run["phases"], run["seconds"])
    run["fetched"] = nginx.served_since(mark) if source == "nginx" else None
    run["published"] = published
    run["changed"] = changed
    if tell:
        plan = published["plan"]
        log("%s, %s, v%d: %.3f s (download %.3f), written %s MiB, peak %s MiB, taken %s MiB%s; "
            "publish %.0f s%s" %
            (case.name, source, version, run["seconds"], run["download"], fmt_mib(run["written"]),
             fmt_mib(run["peak"]), fmt_mib(run["taken"]),
             ", fetched %s MiB" % fmt_mib(run["fetched"]) if run["fetched"] is not None else "",
             published["seconds"],
             ", appended %s" % plan.get("appended") if "appended" in plan else ""))
    return run


def run_all(args, cases, nginx, games):
    cores = args.cores
    print("machine: %d cores, %s; kvl and nginx on cores %s; load average %s" %
          (os.cpu_count(), open("/proc/cpuinfo").read().split("model name")[1].split("\n")[0]
           .strip(" :\t"), cores, open("/proc/loadavg").read().split()[:3]))
    for gigabytes, g in sorted(games.items()):
        print("game of %g GB: %d files, %.2f GB, a third compressible (%.2f GB)" %
              (gigabytes, g.files, g.bytes / 1e9, g.squeezable / 1e9))
    for case in cases:
        case.cores = cores
        install_first(case, nginx, args.certificate, cores)
    version = 1
    source_names = ("local", "nginx")
    for round_number in range(args.rounds):
        for source in source_names:
            version += 1
            changed = 0
            for g in games.values():
                changed = g.patch(version)
            for case in cases:
                run = update(case, source, nginx, args.certificate, cores, version, changed)
                case.runs.setdefault(source, []).append(run)
        log("round %d done; load average %s" % (round_number + 1,
                                                open("/proc/loadavg").read().split()[:3]))
    print("load average after the rounds: %s" % open("/proc/loadavg").read().split()[:3])
    print_table(cases, source_names, MIB)
    # "report|measure|ours|peer|ratio" lines, which bench/report collects.
    def median_of(case, source, key="seconds"):
        return statistics.median(r[key] for r in case.runs[source])

    xfs = [c for c in cases if c.name.startswith("xfs")]
    allowed = 2 * MIB + 64 * MIB
    for source in source_names:
        if len(xfs) > 1:
            small, large = xfs[0], xfs[-1]
            a, b = median_of(small, source), median_of(large, source)
            print("report|1 MiB patch, kvl sync %s, %s|%.3f s|%s %.3f s|%.3f" %
                  (source, large.name, b, small.name, a, b / a))
        for case in xfs[-1:]:
            print("report|1 MiB patch, kvl sync %s, %s|%.3f s|goal 2 s|%.3f" %
                  (source, case.name, median_of(case, source), median_of(case, source) / 2))
            for key, what in (("written", "bytes written"), ("peak", "peak extra space")):
                value = median_of(case, source, key)
                print("report|1 MiB patch, %s, %s, %s|%.1f MiB|goal %.1f MiB|%.3f" %
                      (what, source, case.name, value / MIB, allowed / MIB, value / allowed))
        before = [c for c in cases if c.tools == args.before]
        if before:
            ours = cases[-2]
            a, b = median_of(before[0], source), median_of(ours, source)
            print("report|1 MiB patch, kvl sync %s, %s|%.3f s|before %.3f s|%.3f" %
                  (source, ours.name, b, a, b / a))
            a, b = median_of(before[0], source, "download"), median_of(ours, source, "download")
            print("report|1 MiB patch, download step %s, %s|%.3f s|before %.3f s|%.3f" %
                  (source, ours.name, b, a, b / a))

    # A game of pooled assets repeats blocks, which a first install copies instead of
    # fetching: its fetched bytes would flatter the archive.
    plain_games = [c for c in cases if not c.game.pools]
    fresh_install(plain_games[0] if plain_games else cases[0], nginx, args, cores)
    chain(cases[0], nginx, args, cores, version, games)


def fresh_install(case, nginx, args, cores):
    """A first installation of the case's last release, appended over many before it."""
    size, referenced = zip_layout(case.archive_path())
    player = os.path.join(os.path.dirname(case.player), "fresh")
    os.makedirs(os.path.join(player, "games"))
    other = Case(case.name + ", fresh", case.tools, case.game, case.site, player, case.key,
                 case.secret)
    base = nginx.base(case.site)
    source = ["--base", base, "--ca", args.certificate, "--event-origin", base]
    subprocess.run(other.kvl(source, "choose-folder", os.path.join(player, "games")), check=True,
                   capture_output=True)
    mark = nginx.log_size()
    run = measured(other.kvl(source, "sync", "--requested"), player, cores)
    fetched = nginx.served_since(mark)
    print("\nfresh install of %s's release %d from nginx: archive %.1f MiB, referenced %.1f MiB "
          "(unreferenced %.2f%%), fetched %.1f MiB = %.3fx the referenced bytes (goal <= 1.15); "
          "%.1f s, written %.1f MiB" %
          (case.name, case.version, size / MIB, referenced / MIB,
           100 * (size - referenced) / size, fetched / MIB, fetched / referenced, run["seconds"],
           run["written"] / MIB))
    if case.game.pools:
        print("(its assets are clones of pools, whose repeated blocks are copied, not fetched)")
    print("report|fresh install of an appended release, archive bytes fetched, %s|%.1f MiB|"
          "1.15 x referenced %.1f MiB|%.3f" %
          (case.name, fetched / MIB, 1.15 * referenced / MIB, fetched / (1.15 * referenced)))
    shutil.rmtree(player)


def chain(case, nginx, args, cores, version, games):
    """Releases changing one file each, published in turn and installed one by one."""
    if args.chain <= 0:
        return
    print("\nchain of %d one-file releases on %s, from the local folder:" % (args.chain, case.name))
    print("| release | appended | archive MiB | unreferenced | kvl sync s | written MiB "
          "| peak extra MiB |")
    print("|---|---|---|---|---|---|---|")
    times = []
    for _ in range(args.chain):
        version += 1
        changed = case.game.patch(version)
        run = update(case, "local", nginx, args.certificate, cores, version, changed, tell=False)
        size, referenced = zip_layout(case.archive_path())
        share = (size - referenced) / size
        times.append(run["seconds"])
        print("| %d | %s | %.1f | %.2f%% | %.3f | %.1f | %.1f |" %
              (version, run["published"]["plan"].get("appended", "-"), size / MIB, 100 * share,
               run["seconds"], run["written"] / MIB, run["peak"] / MIB))
        sys.stdout.flush()
    half = len(times) // 2
    if half:
        first, last = statistics.median(times[:half]), statistics.median(times[half:])
        print("median kvl sync of the first %d: %.3f s, of the last %d: %.3f s" %
              (half, first, len(times) - half, last))
        print("report|chain of one-file releases, kvl sync, last half|%.3f s|first half %.3f s|"
              "%.3f" % (last, first, last / first))


if __name__ == "__main__":
    main()
