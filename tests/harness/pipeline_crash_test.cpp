// The whole pipeline killed with SIGKILL at many points of an update (kvl sync
// --requested: download, unpack, switch, record write), then restarted. After every
// kill "current.json" names a complete, startable build and "download.partial" holds
// verified blocks only; the restart resumes from every verified block, succeeds and
// leaves no staging folder. KV_CRASH_POINTS=N adds N kill times spread over a run
// (tests/harness/crash.sh runs many).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "harness/kvl_driver.hpp"
#include "release/manifest.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Point {
  std::string name;
  // Kill when this holds for the game folder, or at `after` past the start.
  std::function<bool(const fs::path& root)> when;
  double fraction = 0;  // of a whole run's duration, for timed points
};

std::uint64_t length_of(const fs::path& path) {
  std::error_code missing;
  auto length = fs::file_size(path, missing);
  return missing ? 0 : length;
}

bool any_entry(const fs::path& root, const std::function<bool(const fs::directory_entry&)>& test) {
  std::error_code error;
  for (fs::directory_iterator it(root, error); !error && it != fs::directory_iterator();
       it.increment(error))
    if (test(*it)) return true;
  return false;
}

bool named(const fs::directory_entry& entry, std::string_view prefix) {
  return entry.path().filename().string().starts_with(prefix);
}

std::vector<Point> points() {
  std::vector<Point> list;
  for (std::uint64_t blocks : {1, 8, 40, 90})
    list.push_back({"Download" + std::to_string(blocks), [blocks](const fs::path& root) {
                      return length_of(root / "download.partial") >= blocks * kBlock;
                    }});
  list.push_back({"UnpackStarted", [](const fs::path& root) {
                    return any_entry(root, [](auto& e) { return named(e, "kv-stage-"); });
                  }});
  list.push_back({"UnpackHalfway", [](const fs::path& root) {
                    return any_entry(root, [](auto& e) {
                      return named(e, "kv-stage-") &&
                             length_of(e.path() / "game" / "Kestrine Vell.app" / "Contents" /
                                       "Resources" / "data.bin") > 1'000'000;
                    });
                  }});
  list.push_back({"BuildFolderInPlace", [](const fs::path& root) {
                    return any_entry(root, [](auto& e) { return named(e, "build-2-"); });
                  }});
  list.push_back({"RecordBeingWritten", [](const fs::path& root) {
                    return any_entry(root, [](auto& e) { return named(e, ".tmp"); });
                  }});
  int timed = 4;
  if (const char* more = std::getenv("KV_CRASH_POINTS")) timed = std::max(timed, std::atoi(more));
  for (int i = 1; i <= timed; ++i)
    list.push_back({"Timed" + std::to_string(i) + "of" + std::to_string(timed), nullptr,
                    double(i) / (timed + 1)});
  return list;
}

void PrintTo(const Point& point, std::ostream* out) {
  *out << point.name;
}

class CrashPoints : public testing::TestWithParam<Point> {
 protected:
  void SetUp() override {
    site.publish(1, 'a', 6'000'000);
    auto started = Clock::now();
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
    run_time = Clock::now() - started;
    // Shifted payload: nearly every block differs, so the update downloads.
    update = site.publish(2, 'b', 6'500'000);
    site.server().clear_requests();
  }

  KvlSite site;
  Published update;
  Clock::duration run_time{};
};

TEST_P(CrashPoints, NothingVerifiedIsLostAndTheNextRunSucceeds) {
  const Point& point = GetParam();
  fs::path root = site.game_root();
  pid_t pid = test::start(site.args({"sync", "--requested"}), site.dir / "out", site.dir / "err");
  ASSERT_GT(pid, 0);
  auto deadline =
      Clock::now() + (point.when
                          ? std::chrono::seconds(30)
                          : std::chrono::duration_cast<Clock::duration>(run_time * point.fraction));
  bool exited = false, fired = false;
  while (Clock::now() < deadline && !fired) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      break;
    }
    fired = point.when && point.when(root);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  auto install = site.install();
  auto record = expect_consistent(install, update.manifest.release);
  ASSERT_TRUE(record) << "an update never leaves the game without a record";
  EXPECT_TRUE(record->release.version == 1 || record->release.version == 2);
  std::uint64_t kept = verified_prefix(root / "download.partial", update.manifest.release);

  site.server().clear_requests();
  auto status = site.sync({"--requested"});
  EXPECT_EQ(status["installed"], 2);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(expect_consistent(install, update.manifest.release), update.manifest);
  EXPECT_TRUE(staging_folders(root).empty()) << "no staging folder survives a successful run";
  EXPECT_FALSE(fs::exists(root / "download.partial"));
  // A kill after the switch but before the retirement leaves the previous build
  // folder behind until the next update sweeps it; before the switch the restart
  // retires it.
  if (record->release.version == 1) {
    EXPECT_FALSE(any_entry(root, [](auto& e) { return named(e, "build-1-"); }))
        << "the previous build is retired";
  }
  for (const auto& request : site.server().requests_for("/ZizarovoDevi-Game.zip")) {
    unsigned long long first = 0;
    ASSERT_EQ(std::sscanf(request.header("Range").value_or("").c_str(), "bytes=%llu-", &first), 1);
    EXPECT_GE(first, kept) << "verified blocks are never fetched again";
  }
  std::printf("CRASH|%s|%s|record %llu|kept %llu bytes\n", point.name.c_str(),
              exited                 ? "run ended first"
              : fired || !point.when ? "killed"
                                     : "trigger missed",
              static_cast<unsigned long long>(record->release.version),
              static_cast<unsigned long long>(kept));
}

INSTANTIATE_TEST_SUITE_P(Update, CrashPoints, testing::ValuesIn(points()),
                         [](const testing::TestParamInfo<Point>& info) { return info.param.name; });

}  // namespace
}  // namespace kv::harness
