// The whole pipeline killed with SIGKILL at many points of an update (kvl sync
// --requested: download, unpack, the unchanged file taken from the installed build,
// switch, record write), then restarted by a check nobody asked for. After every
// kill "current.json" names a complete, startable build and "download.partial" holds
// verified blocks only; the check resumes from every verified block, succeeds and
// leaves nothing of ours behind. A first install is killed the same way at the end of
// its unpack and switch. KV_CRASH_POINTS=N adds N kill times spread over a run
// (tests/harness/crash.sh runs many). Besides, a few kills land at random moments of
// the download itself, while its stages read, check and write blocks side by side
// (KV_CRASH_RANDOM=N of them; each run draws new moments and prints them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "harness/kvl_driver.hpp"
#include "release/canonical.hpp"
#include "release/manifest.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Point {
  std::string name;
  // Kill when this holds for the game folder, or at `after` past the start.
  std::function<bool(const fs::path& root)> when;
  double fraction = 0;      // of a whole run's duration, for timed points
  std::uint64_t drawn = 0;  // the byte count a random point waits for
};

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

// A file both builds hold, large enough that taking it takes a while.
constexpr std::size_t kUnchanged = 48'000'000;

// The points of the unpack and the switch that installs build `build` ("build-2-").
std::vector<Point> install_points(const std::string& build) {
  std::vector<Point> list;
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
  // The update takes the unchanged file from the installed build: a clone, or a copy
  // in pieces where the file system cannot clone, then its CRC read back.
  list.push_back({"TakingTheUnchangedFile", [](const fs::path& root) {
                    return any_entry(root, [](auto& e) {
                      auto taken = length_of(e.path() / "game" / kUnchangedFile);
                      return named(e, "kv-stage-") && taken > 0 && taken < kUnchanged;
                    });
                  }});
  list.push_back({"UnchangedFileTaken", [](const fs::path& root) {
                    return any_entry(root, [](auto& e) {
                      return named(e, "kv-stage-") &&
                             length_of(e.path() / "game" / kUnchangedFile) == kUnchanged;
                    });
                  }});
  list.push_back({"BuildFolderInPlace", [build](const fs::path& root) {
                    return any_entry(root, [&](auto& e) { return named(e, build); });
                  }});
  list.push_back({"RecordBeingWritten", [](const fs::path& root) {
                    return any_entry(root, [](auto& e) { return named(e, ".tmp"); });
                  }});
  return list;
}

std::vector<Point> points() {
  std::vector<Point> list;
  for (std::uint64_t blocks : {1, 8, 40, 90})
    list.push_back({"Download" + std::to_string(blocks), [blocks](const fs::path& root) {
                      return length_of(root / "download.partial") >= blocks * kBlock;
                    }});
  std::ranges::move(install_points("build-2-"), std::back_inserter(list));
  // Random moments of the download: once this many bytes are on disk, and then a
  // random fraction of a millisecond or a few later, wherever the stages are.
  int random = 4;
  if (const char* more = std::getenv("KV_CRASH_RANDOM")) random = std::max(0, std::atoi(more));
  std::mt19937_64 draw{std::random_device{}()};
  for (int i = 1; i <= random; ++i) {
    std::uint64_t bytes = std::uniform_int_distribution<std::uint64_t>(kBlock, 6'000'000)(draw);
    auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(draw));
    list.push_back({"RandomDownload" + std::to_string(i) + "of" + std::to_string(random),
                    [bytes, delay](const fs::path& root) {
                      if (length_of(root / "download.partial") < bytes) return false;
                      std::this_thread::sleep_for(delay);
                      return true;
                    },
                    0, bytes});
  }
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

// Runs `command` until `point` holds for the game folder (or, for a timed point, until
// its share of `run_time` has passed) and kills it then; tells how the run ended.
std::string kill_at(KvlSite& site, const std::vector<std::string>& command, const Point& point,
                    Clock::duration run_time) {
  if (!point.when)
    return site.run_killed(command, nullptr,
                           std::chrono::duration_cast<Clock::duration>(run_time * point.fraction));
  const fs::path root = site.game_root();
  return site.run_killed(
      command, [&] { return point.when(root); }, std::chrono::seconds(30));
}

// Nothing of ours that the check after a kill should have swept.
void expect_swept(const KvlSite& site) {
  EXPECT_EQ(leftovers_of_ours(site.install(), site.data()), std::vector<std::string>{})
      << "left behind by the killed run";
}

// The archive requests of a run resumed from a partial download holding the blocks
// `held` of `offered`: none asks for a block held, and every block not held is asked
// for, but those the run may take from elsewhere (listed in `installed`, or earlier in
// `offered`).
void expect_asks_for_exactly_the_rest(const std::vector<test::SeenRequest>& asked,
                                      const std::vector<bool>& held,
                                      const release::Release& offered,
                                      const release::Release& installed) {
  std::vector<int> times(offered.chunks.size(), 0);
  for (const auto& request : asked) {
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(
        std::sscanf(request.header("Range").value_or("").c_str(), "bytes=%llu-%llu", &first, &last),
        2);
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < offered.chunks.size(); start += offered.chunks[i++].size)
      if (start <= last && first < start + offered.chunks[i].size) ++times[i];
  }
  std::set<std::string> elsewhere;
  for (const auto& chunk : installed.chunks) elsewhere.insert(chunk.hash.text());
  for (std::size_t i = 0; i < offered.chunks.size(); ++i) {
    const bool listed_before = elsewhere.contains(offered.chunks[i].hash.text());
    elsewhere.insert(offered.chunks[i].hash.text());
    if (held[i]) {
      EXPECT_EQ(times[i], 0) << "block " << i << " was held, and fetched again";
    } else if (!listed_before) {
      EXPECT_GE(times[i], 1) << "block " << i << " was not held, and never asked for";
    }
  }
}

// Bytes of the blocks `held`.
std::uint64_t held_bytes(const std::vector<bool>& held, const release::Release& release) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < held.size(); ++i) bytes += held[i] ? release.chunks[i].size : 0;
  return bytes;
}

// Build 1 installed, build 2 published with nearly every block changed.
class UpdateUnderWay : public testing::Test {
 protected:
  void SetUp() override {
    installed = site.publish(1, 'a', 6'000'000, kUnchanged);
    auto started = Clock::now();
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
    run_time = Clock::now() - started;
    // Shifted payload: nearly every block differs, so the update downloads.
    update = site.publish(2, 'b', 6'500'000, kUnchanged);
    site.server().clear_requests();
  }

  KvlSite site;
  Published installed, update;
  Clock::duration run_time{};
};

class CrashPoints : public UpdateUnderWay, public testing::WithParamInterface<Point> {};

TEST_P(CrashPoints, NothingVerifiedIsLostAndTheNextRunSucceeds) {
  const Point& point = GetParam();
  fs::path root = site.game_root();
  std::string ended = kill_at(site, {"sync", "--requested"}, point, run_time);

  auto install = site.install();
  auto record = expect_consistent(install, update.manifest.release);
  ASSERT_TRUE(record) << "an update never leaves the game without a record";
  EXPECT_TRUE(record->release.version == 1 || record->release.version == 2);
  const auto held = held_blocks(root / "download.partial", update.manifest.release);
  // Without a partial download the killed run had not begun it, or had finished it.
  const bool resumes_the_download = fs::exists(root / "download.partial");

  // A check nobody asked for: an interrupted update goes on by itself.
  site.server().clear_requests();
  auto status = site.sync();
  EXPECT_EQ(status["installed"], 2);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(expect_consistent(install, update.manifest.release), update.manifest);
  expect_swept(site);
  EXPECT_FALSE(fs::exists(root / "download.partial"));
  // A kill after the switch but before the retirement leaves the previous build
  // folder behind until the next update sweeps it; before the switch the restart
  // retires it.
  if (record->release.version == 1) {
    EXPECT_FALSE(any_entry(root, [](auto& e) { return named(e, "build-1-"); }))
        << "the previous build is retired";
  }
  if (resumes_the_download) {
    expect_asks_for_exactly_the_rest(site.server().requests_for("/ZizarovoDevi-Game.zip"), held,
                                     update.manifest.release, installed.manifest.release);
  }
  std::printf("CRASH|%s%s|%s|record %llu|kept %llu bytes\n", point.name.c_str(),
              point.drawn ? (" at " + std::to_string(point.drawn) + " bytes").c_str() : "",
              ended.c_str(), static_cast<unsigned long long>(record->release.version),
              static_cast<unsigned long long>(held_bytes(held, update.manifest.release)));
}

INSTANTIATE_TEST_SUITE_P(Update, CrashPoints, testing::ValuesIn(points()),
                         [](const testing::TestParamInfo<Point>& info) { return info.param.name; });

// The release on the site again with `notes`: the same archive and the same signature.
void publish_notes(KvlSite& site, release::Release release, std::optional<release::Notes> notes) {
  release.notes = std::move(notes);
  test::write_file(site.dir / "site" / "macos-arm64.json",
                   release::canonical(site.signer.sign(release)));
}

// Nothing installed, build 2 published with patch notes. A first install killed at the
// end of its unpack or in its switch, then a check nobody asked for: nothing of ours is
// left (a build put in place before its record was written holds a whole game while
// nothing is installed). Then the release, published again with edited notes, installs.
class FirstInstallKills : public testing::TestWithParam<Point> {
 protected:
  void SetUp() override {
    first = site.publish(2, 'b', 6'500'000, kUnchanged);
    publish_notes(site, first.manifest.release, release::Notes{"First.", "Первая."});
  }

  KvlSite site;
  Published first;
};

TEST_P(FirstInstallKills, ACheckLeavesNothingOfOursAndTheInstallFinishes) {
  const Point& point = GetParam();
  std::string ended = kill_at(site, {"sync", "--requested"}, point, {});
  auto record = expect_consistent(site.install(), first.manifest.release);
  const release::Notes edited{"First, edited.", "Первая, исправлено."};
  publish_notes(site, first.manifest.release, edited);

  auto checked = site.sync();
  EXPECT_EQ(checked["error"], nullptr) << checked.dump();
  expect_swept(site);

  auto status = site.sync({"--requested"});
  EXPECT_EQ(status["installed"], 2) << status.dump();
  EXPECT_EQ(status["error"], nullptr) << status.dump();
  if (!record) {
    EXPECT_EQ(status["notes"]["installed"], nlohmann::json({{"en", edited.en}, {"ru", edited.ru}}));
  }
  auto verified = site.run({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  expect_swept(site);
  std::printf("CRASH|first install|%s|%s|%s\n", point.name.c_str(), ended.c_str(),
              record ? "installed" : "not installed");
}

INSTANTIATE_TEST_SUITE_P(FirstInstall, FirstInstallKills,
                         testing::ValuesIn(install_points("build-2-")),
                         [](const testing::TestParamInfo<Point>& info) { return info.param.name; });

// Pause and cancel killed part-way. A pause (SIGTERM to kvl sync) is followed by a
// SIGKILL at a range of delays, so the kill lands while the transfer stops, while the
// status goes out, or after the exit; a cancel (kvl cancel of the paused update) is
// killed the same way. Every kill leaves the old complete build with a record naming
// it and verified blocks only, and the next run installs the update.
struct StopKill {
  std::string name;
  bool cancel;                      // kill kvl cancel (after a clean pause) instead of the pause
  std::chrono::milliseconds delay;  // from the stop request to the SIGKILL
};

void PrintTo(const StopKill& kill, std::ostream* out) {
  *out << kill.name;
}

class StopKills : public UpdateUnderWay, public testing::WithParamInterface<StopKill> {
 protected:
  // Starts `command`, waits for `ready` (or its end), sends `signal` if given, and kills it
  // `delay` later unless it has ended by then. Whether it ran to its end. Either way the
  // server has answered all it was sent when this returns.
  bool run_and_kill(const std::vector<std::string>& command, const std::function<bool()>& ready,
                    int signal, std::chrono::milliseconds delay) {
    bool ended = run_until_killed(command, ready, signal, delay);
    site.settle();
    return ended;
  }
  bool run_until_killed(const std::vector<std::string>& command, const std::function<bool()>& ready,
                        int signal, std::chrono::milliseconds delay) {
    pid_t pid = test::start(site.args(command), site.dir / "out", site.dir / "err");
    EXPECT_GT(pid, 0);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ready() && Clock::now() < deadline)
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    if (signal) ::kill(pid, signal);
    auto kill_at = Clock::now() + delay;
    while (Clock::now() < kill_at)
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
};

TEST_P(StopKills, LeaveTheOldBuildOrTheNewOneAndTheNextRunSucceeds) {
  const StopKill& kill = GetParam();
  fs::path root = site.game_root();
  auto downloading = [&] { return length_of(root / "download.partial") >= 8 * kBlock; };
  site.server().set_fault("/ZizarovoDevi-Game.zip",
                          test::Fault::of(test::Fault::Kind::slow, kBlock));
  if (kill.cancel) {
    // A clean pause first: the partial stays and the lock is free for the cancel.
    ASSERT_TRUE(
        run_and_kill({"sync", "--requested"}, downloading, SIGTERM, std::chrono::seconds(20)));
    ASSERT_GT(length_of(root / "download.partial"), 0u);
    run_and_kill(
        {"cancel"}, [] { return true; }, 0, kill.delay);
  } else {
    run_and_kill({"sync", "--requested"}, downloading, SIGTERM, kill.delay);
  }

  auto install = site.install();
  auto record = expect_consistent(install, update.manifest.release);
  ASSERT_TRUE(record) << "the game is never left without a record";
  EXPECT_EQ(record->release.version, 1u) << "a stopped update leaves the installed build";
  EXPECT_TRUE(install.game(*record)) << "the installed build still starts";
  const auto held = held_blocks(root / "download.partial", update.manifest.release);

  site.server().clear_faults();
  site.server().clear_requests();
  auto status = site.sync({"--requested"});
  EXPECT_EQ(status["installed"], 2);
  EXPECT_EQ(expect_consistent(install, update.manifest.release), update.manifest);
  EXPECT_TRUE(staging_folders(root).empty());
  expect_asks_for_exactly_the_rest(site.server().requests_for("/ZizarovoDevi-Game.zip"), held,
                                   update.manifest.release, installed.manifest.release);
}

std::vector<StopKill> stop_kills() {
  std::vector<StopKill> list;
  for (int ms : {0, 2, 10, 50, 250}) {
    list.push_back({"Pause" + std::to_string(ms) + "ms", false, std::chrono::milliseconds(ms)});
    list.push_back({"Cancel" + std::to_string(ms) + "ms", true, std::chrono::milliseconds(ms)});
  }
  return list;
}

INSTANTIATE_TEST_SUITE_P(Update, StopKills, testing::ValuesIn(stop_kills()),
                         [](const testing::TestParamInfo<StopKill>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kv::harness
