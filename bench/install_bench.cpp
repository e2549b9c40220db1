// The unpack and the update against `bsdtar -x -f` on the same archives, our decoders
// against each other, and how soon a stop ends an unpack:
//   kv-install-bench fresh ARCHIVE UNPACKED WORKDIR ROUNDS
//     rounds of bsdtar, ours (default decoder) and ours with zlib, interleaved, into
//     fresh folders of WORKDIR; nobody flushes. Medians, min and max, peak memory.
//   kv-install-bench stop ARCHIVE UNPACKED WORKDIR ROUNDS
//     a stop requested at another moment of each round's unpack; the time it took.
//   kv-install-bench update OLD NEW OLD_UNPACKED NEW_UNPACKED CHANGED WORKDIR ROUNDS
//     the old release installed in WORKDIR, then, interleaved: the unpack of the new one
//     taking unchanged files from it against a fresh unpack; install_release of the new
//     one over it (after the download; the old build retired) against a fresh install,
//     in the same file system; the space the update took (free space before and after,
//     the old build retired) against the new archive + CHANGED bytes + 64 MiB.
// Lines starting "report|" are the figures bench/report collects.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "install/extract.hpp"
#include "install/file_stamps.hpp"
#include "install/staging.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "publish/publish.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  double mark = 0;  // seconds from the start to the moment the work marked, if it did
};

// The times a child takes of its own work, in memory it shares with the parent.
struct ChildTimes {
  double seconds = -1;
  double mark = 0;
};

// Lets the work say when a moment of interest (the switch to a new build) came.
class Marker {
 public:
  Marker(Clock::time_point start, ChildTimes& times) : start_(start), times_(times) {}
  void mark() const { times_.mark = std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  Clock::time_point start_;
  ChildTimes& times_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kv-install-bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs `work` in a child process of its own, so its peak memory is its own. Our work
// is timed inside the child, from its start to its end, so that neither the fork nor
// the exit of a process is counted (a tool, timed from fork to exit, pays the exec).
Run measured(const std::function<bool(const Marker&)>& work) {
  void* page = ::mmap(nullptr, sizeof(ChildTimes), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) die("mmap");
  auto* times = new (page) ChildTimes;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    auto child_start = Clock::now();
    bool done = work(Marker(child_start, *times));
    times->seconds = std::chrono::duration<double>(Clock::now() - child_start).count();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("a timed run failed");
  double outside = std::chrono::duration<double>(Clock::now() - start).count();
  Run run{times->seconds >= 0 ? times->seconds : outside,
          static_cast<double>(usage.ru_maxrss) / 1024.0, times->mark};
  ::munmap(page, sizeof(ChildTimes));
  return run;
}

bool bsdtar(const fs::path& archive, const fs::path& into) {
  fs::create_directories(into);
  ::execlp("bsdtar", "bsdtar", "-x", "-f", archive.c_str(), "-C", into.c_str(), nullptr);
  return false;
}

bool ours(const fs::path& archive, std::uint64_t unpacked, const fs::path& into,
          kv::install::Decoder decoder) {
  fs::create_directories(into);
  auto done = kv::install::extract_archive(archive, into, unpacked, {.decoder = decoder});
  if (!done) std::fprintf(stderr, "%s\n", done.error().describe().c_str());
  return done.has_value();
}

struct Summary {
  double median, min, max, peak;
};

Summary summary(std::vector<Run> runs) {
  std::ranges::sort(runs, {}, &Run::seconds);
  double peak = 0;
  for (const auto& run : runs) peak = std::max(peak, run.peak_mib);
  return {runs[runs.size() / 2].seconds, runs.front().seconds, runs.back().seconds, peak};
}

// The same for the moments the runs marked.
Summary marks(std::vector<Run> runs) {
  for (auto& run : runs) run.seconds = run.mark;
  return summary(std::move(runs));
}

void print(const char* what, const Summary& s) {
  std::printf("%-34s median %.3f s (min %.3f, max %.3f), peak %.1f MiB\n", what, s.median, s.min,
              s.max, s.peak);
}

int fresh(const fs::path& archive, std::uint64_t unpacked, const fs::path& work, int rounds) {
  std::vector<Run> tool, mine, zlib;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(work);
    tool.push_back(measured([&](const Marker&) { return bsdtar(archive, work / "tool"); }));
    mine.push_back(measured([&](const Marker&) {
      return ours(archive, unpacked, work / "ours", kv::install::default_decoder());
    }));
    zlib.push_back(measured([&](const Marker&) {
      return ours(archive, unpacked, work / "zlib", kv::install::Decoder::zlib);
    }));
  }
  fs::remove_all(work);
  auto t = summary(tool), o = summary(mine), z = summary(zlib);
  std::printf("%u cores, %d rounds\n", kv::platform::usable_cores(), rounds);
  print("bsdtar -x -f", t);
  print(
      kv::install::default_decoder() == kv::install::Decoder::isal ? "ours (ISA-L)" : "ours (zlib)",
      o);
  print("ours (zlib)", z);
  std::printf("report|fresh unpack, %u cores|%.3f s, %.1f MiB|bsdtar %.3f s, %.1f MiB|%.3f\n",
              kv::platform::usable_cores(), o.median, o.peak, t.median, t.peak,
              o.median / t.median);
  std::printf("report|decoder, %u cores|%.3f s|zlib %.3f s|%.3f\n", kv::platform::usable_cores(),
              o.median, z.median, o.median / z.median);
  return 0;
}

// How long a stop request takes to end a fresh unpack: requested at a different moment
// in each round, timed from the request to the unpack's return.
int stop_latency(const fs::path& archive, std::uint64_t unpacked, const fs::path& work,
                 int rounds) {
  std::vector<double> latencies;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(work);
    fs::create_directories(work);
    std::stop_source stop;
    Clock::time_point requested;
    std::jthread requester([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + 37 * round));
      requested = Clock::now();
      stop.request_stop();
    });
    auto done = kv::install::extract_archive(archive, work, unpacked, {.stop = stop.get_token()});
    auto ended = Clock::now();
    requester.join();
    if (done || !done.error().is_stopped()) die("the unpack was not stopped; start it later");
    latencies.push_back(std::chrono::duration<double>(ended - requested).count());
  }
  fs::remove_all(work);
  std::ranges::sort(latencies);
  std::printf("stop during the unpack, %d rounds: median %.1f ms (min %.1f, max %.1f)\n", rounds,
              latencies[latencies.size() / 2] * 1e3, latencies.front() * 1e3,
              latencies.back() * 1e3);
  std::printf("report|stop latency of the unpack|%.1f ms (max %.1f)|goal 100 ms|%.3f\n",
              latencies[latencies.size() / 2] * 1e3, latencies.back() * 1e3,
              latencies.back() / 0.1);
  return 0;
}

kv::release::Signed signed_release(const kv::publish::SecretKey& secret, const fs::path& archive,
                                   std::uint64_t unpacked, std::uint64_t version) {
  auto release = kv::publish::describe_archive(archive, {.platform = "macos-arm64",
                                                         .version = version,
                                                         .unpacked = unpacked,
                                                         .name = "ZizarovoDevi-Bench.zip"});
  if (!release) die(release.error().describe());
  return {*release, secret.sign(*release)};
}

std::uint64_t free_bytes(const fs::path& path) {
  auto space = kv::platform::free_space(path);
  if (!space) die(space.error().describe());
  return *space;
}

// The unpack of an update from the build in `build`, beside it; tells what it took.
bool unpack_update(const fs::path& build, const fs::path& archive, std::uint64_t unpacked,
                   const fs::path& into, bool tell) {
  auto installed = kv::install::zip::Archive::open_file(build / kv::install::kCachedArchive);
  if (!installed) die(installed.error().describe());
  auto stamps =
      kv::install::FileStamps::read(build / kv::install::kFileStamps, installed->entries().size());
  fs::create_directories(into);
  auto done = kv::install::extract_archive(
      archive, into, unpacked,
      {.installed = kv::install::Installed{&*installed, build / "game", &stamps}});
  if (!done) die(done.error().describe());
  if (tell)
    std::printf(
        "taken from the installed build: %llu files (%llu cloned; %zu stamps known), %.1f MiB; "
        "written %.1f MiB\n",
        static_cast<unsigned long long>(done->taken_files),
        static_cast<unsigned long long>(done->cloned_files), stamps.known(),
        done->taken / 1048576.0, done->written / 1048576.0);
  std::fflush(stdout);  // the child ends with _exit
  return true;
}

// install_release, marking the moment its build is ready to switch to.
bool install_marked(const kv::install::Install& install, const kv::release::Signed& release,
                    const std::optional<kv::release::Signed>& previous, const Marker& marker) {
  auto ready = [&](const fs::path&) -> kv::Result<void> {
    marker.mark();
    return {};
  };
  auto done = kv::install::install_release(install, release, previous, {}, ready);
  if (!done) std::fprintf(stderr, "%s\n", done.error().describe().c_str());
  return done.has_value();
}

int update(const fs::path& old_zip, const fs::path& new_zip, std::uint64_t old_unpacked,
           std::uint64_t new_unpacked, std::uint64_t changed, const fs::path& work, int rounds) {
  kv::Config config;
  config.platform = "macos-arm64";
  config.open_tool = "kv-open";
  auto secret = kv::publish::SecretKey::generate();
  auto old_release = signed_release(secret, old_zip, old_unpacked, 1);
  auto new_release = signed_release(secret, new_zip, new_unpacked, 2);
  std::vector<Run> updates, fresh_installs, update_unpacks, fresh_unpacks;
  std::vector<double> taken;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(work);
    auto root = work / "game";
    fs::create_directories(root);
    kv::install::Install install{root, secret.public_key(), &config};
    fs::copy_file(old_zip, root / kv::install::kPartialDownload);
    if (auto old = kv::install::install_release(install, old_release, std::nullopt, {}); !old)
      die("old install failed: " + old.error().describe());
    // The unpack alone, of the update and of a fresh install, interleaved.
    auto scratch = work / "scratch";
    ::sync();
    update_unpacks.push_back(measured([&](const Marker&) {
      std::fflush(stdout);
      return unpack_update(install.build(old_release), new_zip, new_unpacked, scratch, round == 0);
    }));
    fs::remove_all(scratch);
    ::sync();
    fresh_unpacks.push_back(measured([&](const Marker&) {
      return ours(new_zip, new_unpacked, scratch, kv::install::default_decoder());
    }));
    fs::remove_all(scratch);
    ::sync();
    std::uint64_t before = free_bytes(root);
    // The download's part: the new archive arrives as "download.partial".
    fs::copy_file(new_zip, root / kv::install::kPartialDownload);
    ::sync();
    updates.push_back(measured([&](const Marker& marker) {
      return install_marked(install, new_release, old_release, marker);
    }));
    ::sync();
    std::uint64_t after = free_bytes(root);
    taken.push_back(static_cast<double>(before > after ? before - after : 0));

    auto other = work / "fresh";
    fs::create_directories(other);
    kv::install::Install first{other, secret.public_key(), &config};
    fs::copy_file(new_zip, other / kv::install::kPartialDownload);
    ::sync();
    fresh_installs.push_back(measured([&](const Marker& marker) {
      return install_marked(first, new_release, std::nullopt, marker);
    }));
    fs::remove_all(other);
  }
  fs::remove_all(work);
  std::ranges::sort(taken);
  auto u = summary(updates), f = summary(fresh_installs);
  auto uu = summary(update_unpacks), fu = summary(fresh_unpacks);
  auto update_switch = marks(updates), fresh_switch = marks(fresh_installs);
  // Free space from before the new archive arrived to after the old build was retired
  // (its archive and the blocks no clone shares are freed then).
  double allowed = static_cast<double>(fs::file_size(new_zip) + changed) + 64.0 * 1024 * 1024;
  print("update: unpack", uu);
  print("fresh: unpack", fu);
  print("update: install_release to the switch", update_switch);
  print("fresh: install_release to the switch", fresh_switch);
  print("update: install_release", u);
  print("fresh: install_release", f);
  std::printf("space taken by the update: median %.1f MiB (allowed %.1f MiB)\n",
              taken[taken.size() / 2] / 1048576.0, allowed / 1048576.0);
  std::printf("report|update unpack|%.3f s, %.1f MiB|fresh unpack %.3f s|%.3f\n", uu.median,
              uu.peak, fu.median, uu.median / fu.median);
  std::printf("report|update install phase (to the switch)|%.3f s|fresh unpack %.3f s|%.3f\n",
              update_switch.median, fu.median, update_switch.median / fu.median);
  std::printf("report|update install_release (with retiring)|%.3f s|fresh %.3f s|%.3f\n", u.median,
              f.median, u.median / f.median);
  std::printf("report|update space taken|%.1f MiB|allowed %.1f MiB|%.3f\n",
              taken[taken.size() / 2] / 1048576.0, allowed / 1048576.0,
              taken[taken.size() / 2] / allowed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "fresh")
    return fresh(args[1], std::stoull(args[2]), args[3], std::stoi(args[4]));
  if (args.size() == 5 && args[0] == "stop")
    return stop_latency(args[1], std::stoull(args[2]), args[3], std::stoi(args[4]));
  if (args.size() == 8 && args[0] == "update")
    return update(args[1], args[2], std::stoull(args[3]), std::stoull(args[4]),
                  std::stoull(args[5]), args[6], std::stoi(args[7]));
  std::fprintf(stderr,
               "usage: kv-install-bench fresh ARCHIVE UNPACKED WORKDIR ROUNDS\n"
               "       kv-install-bench stop ARCHIVE UNPACKED WORKDIR ROUNDS\n"
               "       kv-install-bench update OLD NEW OLD_UNPACKED NEW_UNPACKED CHANGED WORKDIR "
               "ROUNDS\n");
  return 2;
}
