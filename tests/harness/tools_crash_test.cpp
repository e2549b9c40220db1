// The player's tools killed with SIGKILL at many points, then the launcher run again:
// a move between two file systems (two tmpfs; root only, skipped otherwise) leaves
// exactly one complete game, named by the setting; an uninstall or a repair leaves the
// old or the new complete state, and running it again finishes it. After every kill a
// check nobody asked for leaves nothing of ours behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "harness/kvl_driver.hpp"
#include "install/records.hpp"
#include "main/context.hpp"
#include "support/run.hpp"
#include "support/small_disk.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How one kill is timed: with `when` set, the kill follows the first poll at which it holds;
// without it, the kill comes at `fraction` of a measured run. Tests that work in one game folder
// pass that folder as both `from` and `to`.
struct Point {
  std::string name;
  std::function<bool(const fs::path& from, const fs::path& to)> when;  // nothing: timed
  double fraction = 0;  // of a whole run, for timed points
};

// Does not follow links, so a dangling link counts as present. A path that cannot be examined for
// another reason than absence also counts as present, which makes the "nothing is left" checks
// stricter.
bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// Polled while kvl is changing the tree, so errors go into error codes instead of exceptions. A
// missing folder gives 0, and a walk that fails part way gives the sum so far.
std::uint64_t bytes_below(const fs::path& path) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(path, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) total += it->file_size(ignored);
  }
  return total;
}

// Runs kvl with `command`, killing it when `point` fires; tells how the run ended.
std::string run_killed(KvlSite& site, const std::vector<std::string>& command, const Point& point,
                       Clock::duration run_time, const fs::path& from, const fs::path& to) {
  if (!point.when)
    return site.run_killed(command, nullptr,
                           std::chrono::duration_cast<Clock::duration>(run_time * point.fraction));
  return site.run_killed(
      command, [&] { return point.when(from, to); }, std::chrono::seconds(30));
}

Clock::duration timed(const std::function<void()>& work) {
  auto started = Clock::now();
  work();
  return Clock::now() - started;
}

// Adds kills at 0.2, 0.4, 0.6 and 0.8 of a run, so the ends, where nothing has begun or all is
// done, are left out.
std::vector<Point> with_timed(std::vector<Point> points) {
  for (int i = 1; i <= 4; ++i)
    points.push_back({"Timed" + std::to_string(i) + "of4", nullptr, double(i) / 5});
  return points;
}

void PrintTo(const Point& point, std::ostream* out) {
  *out << point.name;
}

// The name becomes part of the test's name, so points of one suite need distinct names made of
// letters, digits and underscores.
std::string point_name(const testing::TestParamInfo<Point>& info) {
  return info.param.name;
}

// A check nobody asked for, after which nothing a killed run of ours left may remain.
nlohmann::json check_sweeps(const KvlSite& site, const install::Install& install) {
  auto status = site.sync();
  EXPECT_EQ(leftovers_of_ours(install, site.data()), std::vector<std::string>{})
      << "left behind by the killed run";
  return status;
}

// ---- Moving between two file systems ----

std::vector<Point> move_points() {
  // The lambdas outlive this function, so they capture the name by copy.
  const std::string stage = ".Kestrine Vell.moving";
  return with_timed({
      {"CopyStarted", [=](const fs::path&, const fs::path& to) { return present(to / stage); }},
      {"CopyHalfway",
       [=](const fs::path& from, const fs::path& to) {
         // The comparison is strict so that two empty or missing folders, 0 > 0, do not fire. For
         // a 12,000,000 byte game it fires once more than 6,000,000 bytes are in the staging
         // folder.
         return bytes_below(to / stage) > bytes_below(from / "Kestrine Vell") / 2;
       }},
      {"CopyInPlace",
       [](const fs::path&, const fs::path& to) { return present(to / "Kestrine Vell"); }},
      {"OldRecordGone",
       [](const fs::path& from, const fs::path&) {
         // Holds as well when the whole old game folder is gone, so it still fires if the polling
         // misses the moment between the two.
         return !present(from / "Kestrine Vell" / "current.json");
       }},
  });
}

class MoveKills : public testing::TestWithParam<Point> {
 protected:
  void SetUp() override {
    one = std::make_unique<test::SmallDisk>(site.dir / "one", 160);
    two = std::make_unique<test::SmallDisk>(site.dir / "two", 160);
    // A skip in SetUp also keeps the test body from running.
    if (!one->mounted() || !two->mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted";
    published = site.publish(1, 'a', 12'000'000);
    // Must come before the first sync, so that the game is installed on the first disk and not in
    // the data folder.
    ASSERT_EQ(site.run({"choose-folder", (site.dir / "one").string()}).status, 0);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
    // A whole move there and back measures a run for the timed points.
    run_time = timed([&] {
                 // The second move puts the game back on `one`, where the test body starts from.
                 // The pair is halved to give the time of a single move.
                 ASSERT_EQ(site.run({"move", (site.dir / "two").string()}).status, 0);
                 ASSERT_EQ(site.run({"move", (site.dir / "one").string()}).status, 0);
               }) /
               2;
  }

  KvlSite site;
  // Declared after `site` and therefore destroyed before it, while the folder that holds both
  // mount points still exists.
  std::unique_ptr<test::SmallDisk> one, two;
  Published published;
  Clock::duration run_time{};
};

TEST_P(MoveKills, LeaveExactlyOneCompleteGameNamedByTheSetting) {
  const fs::path from = site.dir / "one", to = site.dir / "two";
  std::string ended = run_killed(site, {"move", to.string()}, GetParam(), run_time, from, to);

  // The next command settles whatever the kill interrupted.
  auto verified = site.run({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  bool there = present(to / "Kestrine Vell" / "current.json");
  bool here = present(from / "Kestrine Vell" / "current.json");
  EXPECT_NE(there, here) << "exactly one complete game";
  fs::path game = (there ? to : from) / "Kestrine Vell";
  auto setting = parse_folder_setting(test::read_file(site.data() / "folder.json"));
  ASSERT_TRUE(setting);
  EXPECT_EQ(*setting, game) << "the setting names the one game";
  install::Install install = site.install();
  install.root = game;
  EXPECT_EQ(expect_consistent(install, published.manifest.release), published.manifest);
  check_sweeps(site, install);
  const fs::path other = (there ? from : to) / "Kestrine Vell";
  EXPECT_FALSE(any_named(other, "build-")) << "nothing of ours stays at the other place";
  install.root = other;
  EXPECT_EQ(leftovers_of_ours(install, site.data()), std::vector<std::string>{});
  EXPECT_FALSE(present(to / ".Kestrine Vell.moving"));
  EXPECT_FALSE(present(site.data() / "move.json"));
  std::printf("CRASH|move|%s|%s|game on %s\n", GetParam().name.c_str(), ended.c_str(),
              there ? "the new disk" : "the old disk");
}

INSTANTIATE_TEST_SUITE_P(AcrossFileSystems, MoveKills, testing::ValuesIn(move_points()),
                         point_name);

// ---- Uninstall and repair in one game folder ----

class ToolKills : public testing::Test {
 protected:
  void SetUp() override {
    published = site.publish(1, 'a', 12'000'000);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  }
  fs::path root() const { return site.game_root(); }
  fs::path data_file() const {
    return site.install().build(published.manifest) / "game" / "Kestrine Vell.app" / "Contents" /
           "Resources" / "data.bin";
  }
  // Flips one bit and keeps the file's size, so the damage shows only in the content. A second
  // call without a repair in between would flip the bit back and restore the file, so each round
  // has to end with a finished repair.
  void damage() {
    auto bytes = test::read_file(data_file());
    bytes[1000] ^= 1;
    test::write_file(data_file(), bytes);
  }

  KvlSite site;
  Published published;
};

TEST_F(ToolKills, AKilledUninstallLeavesAWholeGameOrNoneAndFinishesWhenRunAgain) {
  auto run_time = timed([&] {
    ASSERT_EQ(site.run({"uninstall"}).status, 0);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  });
  for (const auto& point : with_timed({
           {"RecordGone", [&](auto&, auto&) { return !present(root() / "current.json"); }},
           {"BuildSetAside", [&](auto&, auto&) { return any_named(root(), "kv-retired-"); }},
       })) {
    SCOPED_TRACE(point.name);
    std::string ended = run_killed(site, {"uninstall"}, point, run_time / 2, root(), root());
    auto record = expect_consistent(site.install(), published.manifest.release);
    check_sweeps(site, site.install());
    EXPECT_EQ(site.run({"uninstall"}).status, 0);
    EXPECT_FALSE(present(root())) << "nothing of ours is left";
    std::printf("CRASH|uninstall|%s|%s|%s\n", point.name.c_str(), ended.c_str(),
                record ? "still installed" : "uninstalled");
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  }
}

TEST_F(ToolKills, AKilledRepairLeavesAWholeBuildAndFinishesWhenRunAgain) {
  damage();
  auto run_time = timed([&] { ASSERT_EQ(site.run({"repair"}).status, 0); });
  for (const auto& point : with_timed({
           {"CopyingTheArchive",
            [&](auto&, auto&) { return present(root() / "download.partial"); }},
           {"Unpacking", [&](auto&, auto&) { return any_named(root(), "kv-stage-"); }},
       })) {
    SCOPED_TRACE(point.name);
    damage();
    std::string ended = run_killed(site, {"repair"}, point, run_time, root(), root());
    auto record = expect_consistent(site.install(), published.manifest.release);
    EXPECT_EQ(record, published.manifest) << "the record always names a whole build";
    check_sweeps(site, site.install());
    EXPECT_EQ(site.run({"repair"}).status, 0);
    auto verified = site.run({"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_TRUE(staging_folders(root()).empty());
    std::printf("CRASH|repair|%s|%s\n", point.name.c_str(), ended.c_str());
  }
}

// ---- Uninstall and repair with a paused update in the folder ----

// Build 1 installed, the update to build 2 paused part way. A kill of uninstall or
// repair at any step, then a check nobody asked for: no game comes back that the player
// removed, no update is installed that the player paused, and nothing of ours stays.
class PausedUpdateKills : public testing::Test {
 protected:
  void SetUp() override {
    first = site.publish(1, 'a', 12'000'000);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  }
  fs::path root() const { return site.game_root(); }

  // Installs build 1 when it is not, then pauses the update to build 2 part way.
  void pause_update() {
    if (site.sync()["installed"] != 1) {
      site.publish(1, 'a', 12'000'000);
      ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
    }
    second = site.publish(2, 'b', 12'000'000);
    site.server().set_fault("/ZizarovoDevi-Game.zip",
                            test::Fault::of(test::Fault::Kind::slow, kBlock));
    pid_t pid = test::start(site.args({"sync"}), site.dir / "out", site.dir / "err");
    ASSERT_GT(pid, 0);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (verified_prefix(root() / "download.partial", second.manifest.release) <
               second.manifest.release.size / 4 &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << test::read_file(site.dir / "out");
    // The paused download may have sent a request the server reads only now.
    site.settle();
    site.server().clear_faults();
    kept = verified_prefix(root() / "download.partial", second.manifest.release);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, second.manifest.release.size);
  }

  // The check nobody asked for, which must fetch no archive byte.
  nlohmann::json plain_check() {
    site.server().clear_requests();
    auto status = check_sweeps(site, site.install());
    EXPECT_TRUE(site.server().requests_for("/ZizarovoDevi-Game.zip").empty())
        << "a check nobody asked for downloaded";
    EXPECT_NE(status["installed"], 2) << "the paused update was installed unasked";
    return status;
  }

  KvlSite site;
  Published first, second;
  std::uint64_t kept = 0;
};

TEST_F(PausedUpdateKills, AKilledUninstallNeverBringsTheGameBack) {
  auto run_time = timed([&] { ASSERT_EQ(site.run({"uninstall"}).status, 0); });
  // NotKilled has a trigger that never holds, so the command gets up to 30 s to end by itself and
  // the same checks cover an undisturbed run.
  for (const auto& point : with_timed({
           {"DownloadGone", [&](auto&, auto&) { return !present(root() / "download.partial"); }},
           {"RecordGone", [&](auto&, auto&) { return !present(root() / "current.json"); }},
           {"BuildMarked", [&](auto&, auto&) { return any_named(root(), "kv-retired-"); }},
           {"NotKilled", [](auto&, auto&) { return false; }},
       })) {
    SCOPED_TRACE(point.name);
    pause_update();
    std::string ended = run_killed(site, {"uninstall"}, point, run_time, root(), root());
    // Runs before the folder is examined, because this is the command that could wrongly bring the
    // game or the download back.
    auto status = plain_check();
    auto record = expect_consistent(site.install(), second.manifest.release);
    // With the record gone the uninstall counts as begun for good: the status must name no build
    // and no download may remain. With a record, the consistency check above is enough.
    if (!record) {
      EXPECT_EQ(status["installed"], nullptr);
      EXPECT_FALSE(present(root() / "download.partial")) << "a download waits to come back";
      EXPECT_FALSE(present(root() / "current.json"));
    }
    EXPECT_EQ(site.run({"uninstall"}).status, 0);
    EXPECT_FALSE(present(root())) << "nothing of ours is left";
    std::printf("CRASH|uninstall-paused|%s|%s|%s\n", point.name.c_str(), ended.c_str(),
                record ? "still installed" : "uninstalled");
  }
}

// Repair sets the paused download aside while it downloads the installed build's
// archive; after a kill anywhere the next command puts it back, and the update, once
// resumed, fetches only what the pause had not.
TEST_F(PausedUpdateKills, AKilledRepairKeepsThePausedUpdate) {
  auto run_time = timed([&] { ASSERT_EQ(site.run({"repair"}).status, 0); });
  for (const auto& point : with_timed({
           {"SetAside", [&](auto&, auto&) { return present(root() / "download.kept"); }},
           {"CopyingTheArchive",
            [&](auto&, auto&) {
              // The paused update already is a "download.partial", so that file alone would fire
              // at once. Together with "download.kept" it shows that the repair's own download has
              // begun.
              return present(root() / "download.kept") && present(root() / "download.partial");
            }},
           {"Unpacking", [&](auto&, auto&) { return any_named(root(), "kv-stage-"); }},
           {"NotKilled", [](auto&, auto&) { return false; }},
       })) {
    SCOPED_TRACE(point.name);
    pause_update();
    std::string ended = run_killed(site, {"repair"}, point, run_time, root(), root());
    auto status = plain_check();
    EXPECT_EQ(status["installed"], 1);
    EXPECT_EQ(status["error"]["en"], "Download paused");
    auto record = expect_consistent(site.install(), second.manifest.release);
    EXPECT_EQ(record ? record->release.version : 0, 1u) << "a whole build 1 stays";
    EXPECT_FALSE(present(root() / "download.kept"));
    // The download that was put back must hold at least the blocks verified at the pause.
    EXPECT_GE(verified_prefix(root() / "download.partial", second.manifest.release), kept);

    site.server().clear_requests();
    auto resumed = site.run({"sync", "--requested"});
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(nlohmann::json::parse(resumed.out)["installed"], 2);
    for (const auto& request : site.server().requests_for("/ZizarovoDevi-Game.zip")) {
      // A request without a Range header asks for the whole archive and is read as starting at 0,
      // which fails since `kept` is above 0. The substr drops the six characters of "bytes=", and
      // stoull stops at the dash: "bytes=3000000-" gives 3000000.
      auto range = request.header("Range").value_or("bytes=0-");
      EXPECT_GE(std::stoull(range.substr(6)), kept) << range << ": fetched again";
    }
    std::printf("CRASH|repair-paused|%s|%s\n", point.name.c_str(), ended.c_str());
    site.publish(1, 'a', 12'000'000);  // back to build 1 for the next round
    // Build 2 is installed by now. Removing it makes the next pause_update find no build 1 and
    // install it afresh.
    ASSERT_EQ(site.run({"uninstall"}).status, 0);
  }
}

}  // namespace
}  // namespace kv::harness
