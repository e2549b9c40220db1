// Resident memory of the real launcher window and its web processes while it downloads
// a game: the test launcher starts, finds an interrupted download and resumes it on its
// first check (no click needed), fetching a release of the given size from the HTTPS
// fault server on the test port. Prints the peak and mean over the download.
//
//   kv-window-download-bench BUILD_DIR WORK_DIR MIB      (DISPLAY must be set)
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/archives.hpp"
#include "fixtures/bundles.hpp"
#include "publish/publish.hpp"
#include "release/canonical.hpp"
#include "servers/fault_server.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The game: a bundle and `mib` MiB of incompressible filler, stored.
fs::path make_archive(const fs::path& work, std::uint64_t mib) {
  // The bundle goes into the tree first, so the filler added below travels inside the game's own
  // app folder and gets unpacked with it.
  kv::fixtures::make_bundle(work / "tree");
  fs::path resources = work / "tree" / "Kestrine Vell.app" / "Contents" / "Resources";
  fs::create_directories(resources);
  std::ofstream filler(resources / "filler.bin", std::ios::binary);
  // The fixed seed yields the same filler bytes on each run, so runs with the same MIB argument
  // download the same filler.
  std::mt19937_64 random(7);
  // 1 << 17 words of 8 bytes are 1,048,576 bytes, exactly 1 MiB, which is why the loop below can
  // count in MiB.
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    filler.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(std::uint64_t));
  }
  // Closing flushes the stream's buffer; zip reads the file next and could otherwise pack a
  // shortened filler.
  filler.close();
  // -0 stores without compressing and -y keeps symbolic links as links. The archive is written one
  // level above the tree, so zip does not pack its own output.
  kv::test::run({"sh", "-c",
                 "cd " + kv::test::shell_quote(work / "tree") +
                     " && zip -q -X -0 -r -y ../ZizarovoDevi-Bench.zip ."});
  return work / "ZizarovoDevi-Bench.zip";
}

// Resident kB of `root` and every process below it.
std::uint64_t tree_rss(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::uint64_t> rss;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // atoi gives 0 for names that are not numbers, such as "meminfo", so the check below keeps
    // just the process folders.
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    // A process may exit during the scan; its status then fails to open or read and it simply adds
    // nothing.
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream words(line);
      std::string key;
      std::uint64_t value = 0;
      words >> key >> value;
      if (key == "PPid:") parent[pid] = static_cast<pid_t>(value);
      if (key == "VmRSS:") rss[pid] = value;
    }
  }
  std::uint64_t total = 0;
  for (const auto& [pid, kb] : rss) {
    // Climbs from each process through its parents until it meets root, pid 1 or an unknown
    // parent. With root 100, a process 130 whose parent is 120, itself a child of 100, is reached
    // as 130, 120, 100 and counted. This needs both maps complete, hence the separate pass.
    for (pid_t up = pid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == root) {
        total += kb;
        break;
      }
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kv-window-download-bench BUILD_DIR WORK_DIR MIB\n");
    return 2;
  }
  fs::path build = argv[1], work = argv[2];
  std::uint64_t mib = std::stoull(argv[3]);
  fs::create_directories(work / "site");
  fs::path archive = make_archive(work, mib);
  auto secret = kv::publish::SecretKey::read(build / "test-release" / "secret.key");
  auto release = kv::publish::describe_archive(
      archive, {.platform = "macos-arm64",
                .version = 1,
                .unpacked = kv::fixtures::unpacked_size(work / "tree")});
  // Stored filler cannot shrink, so the archive must hold at least MIB * 2^20 bytes: 300 MiB means
  // at least 314,572,800. Both results are tested before release is dereferenced.
  if (!secret || !release || release->size < mib << 20) {
    std::fprintf(stderr, "could not make the release\n");
    return 1;
  }
  auto manifest = kv::publish::sign_checked(*release, *secret);
  if (!manifest) return 1;
  fs::rename(archive, work / "site" / archive.filename());
  kv::test::write_file(work / "site" / "macos-arm64.json", kv::release::canonical(*manifest));
  kv::test::FaultServer server(work / "site", build / "test-release", KV_TEST_PORT);

  fs::path home = work / "home";
  fs::path game = home / "config" / "vezu.vivozarizuvi.ririravo" / "alpha" / "Kestrine Vell";
  // The folder must lie under the XDG_CONFIG_HOME set below, which the launcher inherits because
  // the variables are set before it starts.
  kv::test::write_file(game / "download.partial", "");  // resumed on the first check
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  pid_t launcher = kv::test::start({(build / "src" / "entry" / "kv-test-launcher").string()},
                                   work / "out", work / "err");

  std::uint64_t peak = 0, sum = 0, samples = 0;
  // Starting equal, the two times give 0.0 s if no sample is ever taken.
  auto started = Clock::now(), finished = started;
  while (!fs::exists(game / "current.json") && Clock::now() - started < std::chrono::minutes(5)) {
    // The partial file can vanish between two looks; the error code turns that into a skipped
    // sample instead of an exception.
    std::error_code missing;
    auto partial = fs::file_size(game / "download.partial", missing);
    if (!missing && partial > 0) {
      std::uint64_t rss = tree_rss(launcher);
      peak = std::max(peak, rss);
      sum += rss;
      ++samples;
      // Holds the time of the last sample, so the printed duration runs from the launcher's start
      // to the last moment the partial file was seen with bytes in it.
      finished = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool installed = fs::exists(game / "current.json");
  // Has to be read before the kill below, while the processes still exist.
  std::uint64_t at_rest = tree_rss(launcher);
  ::kill(launcher, SIGTERM);
  ::waitpid(launcher, nullptr, 0);
  std::printf(
      "download of %llu MiB in the window: %s in %.1f s; RSS peak %llu MB, mean %llu MB; after it "
      "%llu MB\n",
      static_cast<unsigned long long>(mib), installed ? "installed" : "NOT INSTALLED",
      std::chrono::duration<double>(finished - started).count(),
      static_cast<unsigned long long>(peak / 1024),
      static_cast<unsigned long long>(samples ? sum / samples / 1024 : 0),
      static_cast<unsigned long long>(at_rest / 1024));
  return installed ? 0 : 1;
}
