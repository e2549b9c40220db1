// Measures the verified block download against peer tools doing the same job on the
// same archives, served over HTTPS on loopback by two nginx set-ups: the tests' one and
// one configured like a real download host. Every contestant runs as its own process,
// so each run's wall time and peak resident memory are its own; runs of ours and of
// the peers are interleaved round by round (at least 5), every one pinned to the same
// cores (KV_BENCH_CORES, a taskset list) and started only once the disk has settled
// (the dirty pages of the run before written back), and the table shows medians with
// the minimum and maximum. Peers run as their own programs, with no shell around them.
//
//   kv-transfer-bench WORKDIR [MIB] [ROUNDS]   the comparisons (default 1024 MiB, 5 rounds)
//   kv-transfer-bench --run BASE CA MANIFEST PARTIAL [PREVIOUS_MANIFEST PREVIOUS_ARCHIVE]
//                                              one download, as the launcher does it
//                                              (KV_BENCH_CONNECTIONS=K, KV_BENCH_PIECE=BYTES,
//                                              KV_BENCH_MAX_SPEED=B/s,
//                                              KV_BENCH_SPREAD_BELOW=B/s,
//                                              KV_BENCH_STOP_AFTER=SECONDS: stopped then,
//                                              as a pause stops it); prints the
//                                              connections each run used, in the order
//                                              chosen: "connections 1 8", and "stopped"
//                                              when it was
//   kv-transfer-bench --describe ARCHIVE BLOCK MANIFEST
//                                              the manifest of an archive, cut in fixed blocks
//
// KV_BENCH_ONLY=word,word… runs only the contestants whose names hold one of the words
// (and prints only the rows whose both sides ran): for quick looks while tuning.
//
// OPENSSL_ia32cap=':~0x20000000' in the environment switches OpenSSL's SHA
// instructions off for ours and for openssl dgst alike (bench/transfer.sh runs both).

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/blocks.hpp"
#include "download/source.hpp"
#include "platform/files.hpp"
#include "publish/publish.hpp"
#include "release/canonical.hpp"
#include "release/limits.hpp"
#include "release/manifest.hpp"
#include "release/reader.hpp"
#include "servers/nginx.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace kv;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// A manifest near the 4 MiB document limit: 43,691 blocks for 1 GiB.
constexpr std::uint64_t kSmallBlock = 24 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kv-transfer-bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().describe());
  return std::move(*result);
}
void must(Result<void> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().describe());
}

// ---- one download in a process of its own ------------------------------------------

release::Release read_manifest(const fs::path& path) {
  auto bytes = must(platform::read_file(path, release::kMaxDocument, platform::FinalLink::followed),
                    "read " + path.string());
  return must(release::read_signed(bytes), "parse " + path.string()).release;
}

int run_one(int argc, char** argv) {
  if (argc != 6 && argc != 8) die("--run BASE CA MANIFEST PARTIAL [PREVIOUS_MANIFEST ARCHIVE]");
  Config config;
  config.platform = "macos-arm64";
  config.download_base = argv[2];
  config.extra_ca_file = argv[3];
  // Knobs for bench/wan.sh: the connections a long run may use, and a speed cap.
  download::HttpSettings settings = download::HttpSettings::shipped();
  if (const char* connections = std::getenv("KV_BENCH_CONNECTIONS"))
    settings.connections = std::stoul(connections);
  if (const char* piece = std::getenv("KV_BENCH_PIECE")) settings.piece = std::stoull(piece);
  if (const char* below = std::getenv("KV_BENCH_SPREAD_BELOW"))
    settings.spread_below = std::stoull(below);
  std::mutex told_mutex;
  std::string told;  // " 1 8": the connections chosen, in order
  settings.on_spread = [&](std::size_t connections, std::uint64_t) {
    std::lock_guard lock(told_mutex);
    told += " " + std::to_string(connections);
  };
  auto source = must(download::Source::configured(config, settings), "source");
  if (const char* cap = std::getenv("KV_BENCH_MAX_SPEED")) source.cap_speed(std::stoull(cap));
  const release::Release release = read_manifest(argv[4]);
  std::optional<release::Release> old;
  platform::Descriptor old_archive;
  std::optional<download::Previous> previous;
  if (argc == 8) {
    old = read_manifest(argv[6]);
    old_archive = must(platform::Descriptor::open(argv[7], O_RDONLY), "open previous archive");
    previous.emplace(download::Previous{*old, old_archive});
  }
  std::stop_source stop;
  std::jthread stopper;
  if (const char* after = std::getenv("KV_BENCH_STOP_AFTER")) {
    stopper = std::jthread([&stop, seconds = std::stod(after)](std::stop_token done) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      if (!wake.wait_for(lock, done, std::chrono::duration<double>(seconds),
                         [] { return false; }) &&
          !done.stop_requested())
        stop.request_stop();
    });
  }
  auto downloaded = download::download_archive(
      source, release, argv[5], previous ? &*previous : nullptr, {}, stop.get_token());
  stopper = {};
  const bool stopped = !downloaded && downloaded.error().is_stopped();
  if (!stopped) must(std::move(downloaded), "download");
  std::printf("connections%s\n%s", told.empty() ? " 1" : told.c_str(), stopped ? "stopped\n" : "");
  return 0;
}

// ---- measuring processes ------------------------------------------------------------

struct Run {
  double seconds = 0;
  double peak_mib = 0;
};

// Where a contestant runs: its working folder, and whether its output is thrown away.
struct Place {
  std::string folder;
  bool quiet = true;
};

Run spawn(const std::vector<std::string>& args, const Place& place = {}) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (place.quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!place.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, place.folder.c_str());
  auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) die("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run{std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    die("failed: " + line);
  }
  return run;
}

// Two steps timed as one job (a download and the flush that makes it durable).
Run both(const Run& first, const Run& second) {
  return {first.seconds + second.seconds, std::max(first.peak_mib, second.peak_mib)};
}

// Dirty and under-writeback bytes of the whole machine.
std::uint64_t unwritten_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0, total = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "Dirty:" || key == "Writeback:") total += kib * 1024;
  }
  return total;
}

// Waits until what the run before wrote has reached the disk, so no contestant pays for
// another's write-back: sync, then until the machine's dirty pages are few (other work
// on a shared machine may keep some), for at most 30 s.
void settle() {
  ::sync();
  constexpr std::uint64_t kFew = 32 * kMiB;
  for (int wait = 0; wait < 300 && unwritten_bytes() > kFew; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The cores every contestant runs on: the taskset list in KV_BENCH_CORES, else all.
std::vector<std::string> pinned(std::vector<std::string> args) {
  const char* cores = std::getenv("KV_BENCH_CORES");
  if (!cores || !*cores) return args;
  args.insert(args.begin(), {"taskset", "-c", cores});
  return args;
}

// The manifest of `archive` in blocks of `block` bytes, written to `manifest`. Made in a
// process of its own: reading the archives would raise this process's peak memory, and a
// spawned child starts out with its parent's peak on its books.
fs::path describe(const std::string& self, const fs::path& archive, std::uint64_t block,
                  const fs::path& manifest) {
  spawn({self, "--describe", archive.string(), std::to_string(block), manifest.string()});
  return manifest;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs of one contestant in one case, collected over the rounds.
struct Series {
  std::vector<double> seconds;
  double peak_mib = 0;
  void add(const Run& run) {
    seconds.push_back(run.seconds);
    peak_mib = std::max(peak_mib, run.peak_mib);
  }
  double time() const { return median(seconds); }
  double least() const { return seconds.empty() ? 0 : std::ranges::min(seconds); }
  double most() const { return seconds.empty() ? 0 : std::ranges::max(seconds); }
};

// ---- data ---------------------------------------------------------------------------

// Incompressible bytes, written in 4 MiB pieces so the generator's memory stays small.
void make_archive(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> piece(4 << 17);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : piece) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    auto count = std::min<std::uint64_t>(size - written, piece.size() * 8);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(count));
    written += count;
  }
  if (!out) die("cannot write " + path.string());
}

// A copy of `from` whose MiBs 5, 15, 25, … differ: 10% of the bytes, spread out.
std::uint64_t make_update(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  std::fstream file(to, std::ios::binary | std::ios::in | std::ios::out);
  std::uint64_t size = fs::file_size(to), changed = 0;
  std::vector<char> block(kMiB);
  for (std::uint64_t index = 5; index * kMiB < size; index += 10) {
    auto length = std::min(kMiB, size - index * kMiB);
    file.seekg(static_cast<std::streamoff>(index * kMiB));
    file.read(block.data(), static_cast<std::streamsize>(length));
    for (std::uint64_t i = 0; i < length; i += 512) block[i] ^= 0x5a;
    file.seekp(static_cast<std::streamoff>(index * kMiB));
    file.write(block.data(), static_cast<std::streamsize>(length));
    changed += length;
  }
  return changed;
}

// The manifest as the launcher reads it (the signature plays no part here).
int describe_one(int argc, char** argv) {
  if (argc != 5) die("--describe ARCHIVE BLOCK MANIFEST");
  const fs::path archive = argv[2];
  auto release = must(publish::describe_archive(archive, {.platform = "macos-arm64",
                                                          .version = 1,
                                                          .unpacked = 1,
                                                          .block_size = std::stoull(argv[3]),
                                                          .name = archive.filename().string()}),
                      "describe " + archive.string());
  std::ofstream(argv[4], std::ios::binary) << release::canonical(release::Signed{release, ""});
  return 0;
}

void write_metalink(const fs::path& path, const release::Release& release, std::uint64_t block,
                    const std::string& url) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink "
         "xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
      << " <file name=\"" << release.archive << "\">\n  <size>" << release.size << "</size>\n"
      << "  <hash type=\"sha-256\">" << release.hash << "</hash>\n"
      << "  <pieces length=\"" << block << "\" type=\"sha-256\">\n";
  for (const auto& chunk : release.chunks) out << "   <hash>" << chunk.hash.text() << "</hash>\n";
  out << "  </pieces>\n  <url>" << url << "</url>\n </file>\n</metalink>\n";
}

// ---- the comparisons ----------------------------------------------------------------

// One row of the table: ours against one peer, both timed in the same rounds.
struct Row {
  std::string what;
  std::string ours;  // contestant names
  std::string peer;
};

class Bench {
 public:
  Bench(fs::path work, std::string self) : work_(std::move(work)), self_(std::move(self)) {}

  // Registers a contestant: `prepare` runs untimed before each of its runs.
  void add(
      const std::string& name, std::function<Run()> run, std::function<void()> prepare = [] {}) {
    if (!wanted(name)) return;
    order_.push_back(name);
    contestants_[name] = {std::move(run), std::move(prepare)};
  }

  void rounds(int count) {
    for (int round = 1; round <= count; ++round) {
      std::fprintf(stderr, "round %d of %d\n", round, count);
      for (const auto& name : order_) {
        auto& contestant = contestants_[name];
        contestant.prepare();
        settle();
        series_[name].add(contestant.run());
      }
    }
  }

  const Series& of(const std::string& name) { return series_.at(name); }
  bool ran(const std::string& name) const { return series_.contains(name); }

  Run ours(const std::string& base, const fs::path& manifest, const fs::path& partial,
           const std::vector<std::string>& previous = {}) const {
    std::vector<std::string> args = {self_, "--run",           base,
                                     ca_,   manifest.string(), partial.string()};
    args.insert(args.end(), previous.begin(), previous.end());
    return spawn(pinned(args));
  }

  void set_ca(std::string ca) { ca_ = std::move(ca); }

 private:
  struct Contestant {
    std::function<Run()> run;
    std::function<void()> prepare;
  };
  fs::path work_;
  static bool wanted(const std::string& name) {
    const char* only = std::getenv("KV_BENCH_ONLY");
    if (!only || !*only) return true;
    std::string words = only;
    for (std::size_t from = 0; from <= words.size();) {
      std::size_t comma = std::min(words.find(',', from), words.size());
      if (comma > from && name.find(words.substr(from, comma - from)) != std::string::npos)
        return true;
      from = comma + 1;
    }
    return false;
  }

  std::string self_;
  std::string ca_;
  std::vector<std::string> order_;
  std::map<std::string, Contestant> contestants_;
  std::map<std::string, Series> series_;
};

void print_row(Bench& bench, const Row& row) {
  if (!bench.ran(row.ours) || !bench.ran(row.peer)) return;
  const Series& ours = bench.of(row.ours);
  const Series& peer = bench.of(row.peer);
  std::printf(
      "%-44s %9.2f s   %-24s %9.2f s   ratio %5.2f   peak RSS %6.1f MiB   "
      "range ours %.2f-%.2f s, peer %.2f-%.2f s\n",
      row.what.c_str(), ours.time(), row.peer.c_str(), peer.time(), ours.time() / peer.time(),
      ours.peak_mib, ours.least(), ours.most(), peer.least(), peer.most());
}

void print_alone(Bench& bench, const std::string& what, const std::string& name,
                 std::uint64_t mib) {
  if (!bench.ran(name)) return;
  const Series& ours = bench.of(name);
  std::printf(
      "%-44s %9.2f s   %8.1f MiB/s                        peak RSS %6.1f MiB   "
      "range %.2f-%.2f s\n",
      what.c_str(), ours.time(), static_cast<double>(mib) / ours.time(), ours.peak_mib,
      ours.least(), ours.most());
}

int compare(const fs::path& work, std::uint64_t mib, int round_count, const std::string& self) {
  const auto serve = work / "serve";
  fs::create_directories(serve);
  fs::create_directories(work / "aria");
  const auto v1 = serve / "Game.zip", v2 = serve / "Game2.zip", big = serve / "Big.zip";
  std::fprintf(stderr, "making archives of %llu and %llu MiB…\n",
               static_cast<unsigned long long>(mib), static_cast<unsigned long long>(2 * mib));
  make_archive(v1, mib * kMiB, 1);
  make_archive(big, 2 * mib * kMiB, 3);
  const std::uint64_t changed = make_update(v1, v2);

  const auto m1 = describe(self, v1, kMiB, work / "v1.json");
  const auto m1_large = describe(self, v1, 4 * kMiB, work / "v1-4m.json");
  const auto m1_small = describe(self, v1, kSmallBlock, work / "v1-small.json");
  const auto m2 = describe(self, v2, kMiB, work / "v2.json");
  const auto m2_small = describe(self, v2, kSmallBlock, work / "v2-small.json");
  const auto mbig = describe(self, big, kMiB, work / "big.json");
  const auto r1 = read_manifest(m1);

  test::Nginx tests_nginx(serve, test::Nginx::Shape::test);
  test::Nginx host(serve, test::Nginx::Shape::host);
  const std::string ca = tests_nginx.ca_file().string();  // one CA signs both
  std::fprintf(stderr, "indexing for zsync…\n");
  spawn({"zsyncmake", "-b", std::to_string(kMiB), "-u", host.plain_base() + "/Game2.zip", "-o",
         (serve / "Game2.zip.zsync").string(), v2.string()},
        {.folder = work.string()});
  write_metalink(work / "game.meta4", r1, kMiB, host.base() + "/Game.zip");

  Bench bench(work, self);
  bench.set_ca(ca);
  const auto partial = work / "ours.partial";
  const auto curl_out = work / "curl.out";
  auto fresh = [&] { fs::remove(partial); };
  auto curl = [&](const std::string& url, bool flush) {
    Run fetched = spawn(pinned({"curl", "-s", "--cacert", ca, "-o", curl_out.string(), url}));
    return flush ? both(fetched, spawn(pinned({"sync", curl_out.string()}))) : fetched;
  };
  auto no_curl_file = [&] { fs::remove(curl_out); };

  // Fresh downloads.
  for (auto* server : {&tests_nginx, &host}) {
    const std::string tag = server == &host ? "host" : "tests";
    const std::string base = server->base();
    bench.add(
        "ours 1 MiB " + tag, [&, base] { return bench.ours(base, m1, partial); }, fresh);
    bench.add(
        "curl -o " + tag, [&, base] { return curl(base + "/Game.zip", false); }, no_curl_file);
    bench.add(
        "curl -o + fsync " + tag, [&, base] { return curl(base + "/Game.zip", true); },
        no_curl_file);
  }
  // The disk's own floor: the archive's bytes written past the page cache, as every
  // download here must end with them on the device.
  bench.add(
      "dd oflag=direct (disk)",
      [&] {
        return spawn(pinned({"dd", "if=" + v1.string(), "of=" + (work / "dd.out").string(), "bs=4M",
                             "oflag=direct", "status=none"}));
      },
      [&] { fs::remove(work / "dd.out"); });
  bench.add(
      "ours 4 MiB host", [&] { return bench.ours(host.base(), m1_large, partial); }, fresh);
  bench.add(
      "ours 24 KiB host", [&] { return bench.ours(host.base(), m1_small, partial); }, fresh);
  bench.add(
      "aria2c metalink sha-256",
      [&] {
        return spawn(pinned({"aria2c", "-q", "--ca-certificate=" + ca, "--allow-overwrite=true",
                             "--auto-file-renaming=false", "--file-allocation=none",
                             "--check-integrity=true", "-d", (work / "aria").string(), "-M",
                             (work / "game.meta4").string()}));
      },
      [&] { fs::remove_all(work / "aria"), fs::create_directories(work / "aria"); });
  bench.add(
      "ours 2x 1 MiB host", [&] { return bench.ours(host.base(), mbig, partial); }, fresh);
  bench.add(
      "curl -o 2x host", [&] { return curl(host.base() + "/Big.zip", false); }, no_curl_file);

  // Update: blocks shared with v1 copied from v1.
  bench.add(
      "ours update 1 MiB",
      [&] {
        return bench.ours(host.base(), m2, partial, {m1.string(), v1.string()});
      },
      fresh);
  bench.add(
      "ours update 24 KiB",
      [&] {
        return bench.ours(host.base(), m2_small, partial, {m1_small.string(), v1.string()});
      },
      fresh);
  bench.add(
      "zsync",
      [&] {
        return spawn(pinned({"zsync", "-q", "-i", v1.string(), "-o", "zsync.out",
                             host.plain_base() + "/Game2.zip.zsync"}),
                     {.folder = work.string()});
      },
      [&] { fs::remove(work / "zsync.out"); });

  // Resume: the partial file is complete; nothing is fetched, every block is read and
  // hashed, and the whole archive digested.
  auto complete_partial = [&] {
    if (!fs::exists(partial) || fs::file_size(partial) != fs::file_size(v2))
      fs::copy_file(v2, partial, fs::copy_options::overwrite_existing);
  };
  bench.add(
      "ours resume", [&] { return bench.ours(host.base(), m2, partial); }, complete_partial);
  bench.add("openssl dgst -sha256", [&] {
    return spawn(pinned({"openssl", "dgst", "-sha256", v2.string()}));
  });
  bench.add("sha256sum", [&] { return spawn(pinned({"sha256sum", v2.string()})); });

  bench.rounds(round_count);
  fs::remove(partial);
  fs::remove(curl_out);
  fs::remove(work / "dd.out");

  const char* mask = std::getenv("OPENSSL_ia32cap");
  std::printf(
      "\narchive %llu MiB (and one of %llu MiB), HTTPS on loopback, medians of %d interleaved "
      "rounds (range: the fastest and slowest), contestants on cores %s, the disk settled "
      "before each run, OpenSSL SHA instructions %s\n"
      "servers: tests = the tests' nginx (2 workers), host = nginx like a download host (a worker "
      "per core, TLS 1.3); zsync over plain HTTP (it has no TLS)\n"
      "ours verifies every block and the archive and ends with a full flush; curl -o does "
      "neither; aria2c verifies pieces and the file, does not flush; dd oflag=direct writes the "
      "archive past the page cache, the disk's own floor for every job that ends flushed\n\n",
      static_cast<unsigned long long>(mib), static_cast<unsigned long long>(2 * mib), round_count,
      std::getenv("KV_BENCH_CORES") ? std::getenv("KV_BENCH_CORES") : "all",
      mask ? (std::string("masked (OPENSSL_ia32cap=") + mask + ")").c_str()
           : "as the CPU has them");
  print_row(bench, {"fresh, 1 MiB blocks, tests nginx", "ours 1 MiB tests", "curl -o tests"});
  print_row(bench,
            {"fresh, 1 MiB blocks, tests nginx", "ours 1 MiB tests", "curl -o + fsync tests"});
  print_row(bench, {"fresh, 1 MiB blocks, host nginx", "ours 1 MiB host", "curl -o host"});
  print_row(bench, {"fresh, 1 MiB blocks, host nginx", "ours 1 MiB host", "curl -o + fsync host"});
  print_row(bench,
            {"fresh, 1 MiB blocks, host nginx", "ours 1 MiB host", "aria2c metalink sha-256"});
  print_row(bench,
            {"fresh, 1 MiB blocks, host nginx", "ours 1 MiB host", "dd oflag=direct (disk)"});
  print_row(bench, {"fresh, 4 MiB blocks, host nginx", "ours 4 MiB host", "curl -o host"});
  print_row(bench,
            {"fresh, 24 KiB blocks (manifest near 4 MiB)", "ours 24 KiB host", "curl -o host"});
  print_row(bench, {"fresh 2x archive, 1 MiB blocks, host nginx", "ours 2x 1 MiB host",
                    "curl -o 2x host"});
  print_row(bench, {"update, 10% of blocks changed, 1 MiB", "ours update 1 MiB", "zsync"});
  print_row(bench, {"update, 10% changed, 24 KiB blocks", "ours update 24 KiB", "zsync"});
  print_row(bench, {"update, 10% of blocks changed, 1 MiB", "ours update 1 MiB",
                    "dd oflag=direct (disk)"});
  print_row(bench, {"resume, every block present", "ours resume", "openssl dgst -sha256"});
  print_row(bench, {"resume, every block present", "ours resume", "sha256sum"});
  std::printf("\n");
  print_alone(bench, "fresh 1 MiB blocks, host nginx: throughput", "ours 1 MiB host", mib);
  if (bench.ran("openssl dgst -sha256") && bench.ran("ours 1 MiB host"))
    std::printf("one core's SHA-256 (openssl dgst): %.1f MiB/s; ours / that = %.2f\n",
                static_cast<double>(mib) / bench.of("openssl dgst -sha256").time(),
                bench.of("openssl dgst -sha256").time() / bench.of("ours 1 MiB host").time());
  std::printf("manifest sizes: 1 MiB blocks %llu bytes, 24 KiB blocks %llu bytes (%zu blocks)\n",
              static_cast<unsigned long long>(fs::file_size(m1)),
              static_cast<unsigned long long>(fs::file_size(m1_small)),
              read_manifest(m1_small).chunks.size());
  std::printf("changed bytes in the update: %llu\n", static_cast<unsigned long long>(changed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--run") return run_one(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--describe") return describe_one(argc, argv);
  if (argc < 2) die("usage: kv-transfer-bench WORKDIR [MIB] [ROUNDS] | --run …");
  std::string self = fs::canonical("/proc/self/exe").string();
  return compare(argv[1], argc >= 3 ? std::stoull(argv[2]) : 1024,
                 std::max(5, argc >= 4 ? std::atoi(argv[3]) : 5), self);
}
