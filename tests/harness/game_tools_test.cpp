// The player's tools for an installed game, driven through kvl against the fault
// server: verify, repair, uninstall, move and adopting a folder that holds our game;
// and what an update makes of a file the player edited.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/messages.hpp"
#include "harness/kvl_driver.hpp"
#include "install/removal.hpp"
#include "support/crc_forgery.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path("Kestrine Vell.app") / "Contents" / "Resources" / "data.bin";
const fs::path kPlist = fs::path("Kestrine Vell.app") / "Contents" / "Info.plist";

std::string notice_of(const test::Ran& ran) {
  auto json = nlohmann::json::parse(ran.out, nullptr, false);
  return json.is_object() ? json.value("en", "") : "";
}

// Overwrites `count` bytes at `offset` with 'X' without changing the file's length.
void scribble(const fs::path& path, std::uint64_t offset, std::size_t count) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  std::string bytes(count, 'X');
  ASSERT_EQ(::pwrite(fd, bytes.data(), count, static_cast<off_t>(offset)), ssize_t(count));
  ::close(fd);
}

std::vector<std::string> archive_requests(test::FaultServer& server) {
  std::vector<std::string> ranges;
  for (const auto& request : server.requests())
    ranges.push_back(request.path + " " + request.header("Range").value_or(""));
  return ranges;
}

class GameTools : public testing::Test {
 protected:
  void SetUp() override {
    published = site.publish(1, 'a', 3'000'000);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
    site.server().clear_requests();
  }
  fs::path build() const { return site.install().build(published.manifest); }
  fs::path game() const { return build() / "game"; }

  KvlSite site;
  Published published;
};

struct VerifyCase {
  const char* name;
  std::function<void(const fs::path& game)> damage;
  int status;
  std::vector<std::string> lines;  // kind and path below the game folder
};

TEST_F(GameTools, VerifyListsEveryFileThatDiffersFromTheArchive) {
  const VerifyCase cases[] = {
      {"intact", [](const fs::path&) {}, 0, {}},
      {"seven bytes overwritten",
       [](const fs::path& g) { scribble(g / kData, 1'000'000, 7); },
       1,
       {"changed " + kData.string()}},
      {"cut short",
       [](const fs::path& g) { fs::resize_file(g / kData, 1000); },
       1,
       {"changed " + kData.string()}},
      {"removed",
       [](const fs::path& g) { fs::remove(g / kPlist); },
       1,
       {"missing " + kPlist.string()}},
      {"added by the player",
       [](const fs::path& g) { test::write_file(g / "Kestrine Vell.app" / "mods" / "a.txt", "x"); },
       0,
       {"extra Kestrine Vell.app/mods"}},
  };
  const std::string original = test::read_file(game() / kData);
  const std::string plist = test::read_file(game() / kPlist);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(game());
    auto ran = site.run({"verify"});
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    std::string expected;
    for (const auto& line : c.lines) {
      auto space = line.find(' ');
      expected += line.substr(0, space + 1) + (game() / line.substr(space + 1)).string() + "\n";
    }
    EXPECT_EQ(ran.out, expected);
    // Back to the installed state for the next case.
    test::write_file(game() / kData, original);
    test::write_file(game() / kPlist, plist);
    fs::remove_all(game() / "Kestrine Vell.app" / "mods");
  }
  EXPECT_TRUE(site.server().requests().empty()) << "verifying needs no server";
}

TEST_F(GameTools, VerifyRefusesADamagedKeptArchiveDirectory) {
  auto archive = build() / "cache.zip";
  scribble(archive, fs::file_size(archive) - 30, 4);  // inside the central directory
  auto ran = site.run({"verify"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(notice_of(ran), msg::kept_archive_damaged.en);
}

TEST_F(GameTools, RepairFromTheKeptArchiveMakesNoRequestAndKeepsThePlayersFiles) {
  scribble(game() / kData, 1'000'000, 7);
  fs::remove(game() / kPlist);
  test::write_file(game() / "Kestrine Vell.app" / "mods" / "a.txt", "mine");
  auto repaired = site.run({"repair"});
  ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_EQ(archive_requests(site.server()), std::vector<std::string>{});
  auto verified = site.run({"verify"});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, "extra " + (game() / "Kestrine Vell.app" / "mods").string() + "\n");
  EXPECT_EQ(test::read_file(game() / "Kestrine Vell.app" / "mods" / "a.txt"), "mine");
  EXPECT_EQ(expect_consistent(site.install(), published.manifest.release), published.manifest);
  EXPECT_TRUE(staging_folders(site.game_root()).empty());
  EXPECT_FALSE(fs::exists(site.game_root() / "download.partial"));
}

TEST_F(GameTools, RepairWithADamagedKeptArchiveFetchesOnlyTheDamagedBlock) {
  scribble(game() / kData, 1'000'000, 7);
  scribble(build() / "cache.zip", 100, 3);  // the first block: headers, no twin elsewhere
  auto repaired = site.run({"repair"});
  ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_EQ(
      archive_requests(site.server()),
      std::vector<std::string>{"/ZizarovoDevi-Game.zip bytes=0-" + std::to_string(kBlock - 1)});
  EXPECT_EQ(site.run({"verify"}).status, 0);
  EXPECT_EQ(test::read_file(build() / "cache.zip"), published.archive);
}

TEST_F(GameTools, EveryToolWaitsItsTurnBehindTheLauncherLock) {
  int lock = ::open((site.data() / "lock").c_str(), O_WRONLY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);  // as a running game holds it
  fs::create_directories(site.dir / "elsewhere");
  for (auto command : std::vector<std::vector<std::string>>{
           {"verify"}, {"repair"}, {"uninstall"}, {"move", (site.dir / "elsewhere").string()}}) {
    auto ran = site.run(command);
    EXPECT_EQ(ran.status, 1) << command[0];
    EXPECT_EQ(notice_of(ran), msg::launcher_busy.en) << command[0];
  }
  ::close(lock);
  EXPECT_TRUE(fs::exists(game() / kData)) << "nothing was touched";
  EXPECT_FALSE(fs::exists(site.dir / "elsewhere" / "Kestrine Vell"));
}

TEST_F(GameTools, UninstallLeavesNothingOfOursAndKeepsThePlayersFiles) {
  const fs::path root = site.game_root();
  test::write_file(root / "notes.txt", "mine");
  test::write_file(root / "download.partial", "left from a paused update");
  fs::create_directories(root / "kv-stage-AbC123" / "game");
  // A build folder whose record does not name it is not provably ours.
  fs::create_directories(root / "build-9-0000000000000000" / "game");
  auto ran = site.run({"uninstall"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(tree(root), (std::vector<std::string>{"build-9-0000000000000000",
                                                  "build-9-0000000000000000/game", "notes.txt"}));
  auto status = site.sync();
  EXPECT_EQ(status["installed"], nullptr);
  EXPECT_EQ(status["available"], 1) << "the page offers Install again";
}

TEST_F(GameTools, UninstallOfAFolderHoldingOnlyOurGameRemovesTheFolder) {
  fs::path chosen = site.dir / "games";
  fs::create_directories(chosen);
  ASSERT_EQ(site.run({"uninstall"}).status, 0);
  ASSERT_EQ(site.run({"choose-folder", chosen.string()}).status, 0);
  ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  const std::string setting = test::read_file(site.data() / "folder.json");
  ASSERT_EQ(site.run({"uninstall"}).status, 0);
  EXPECT_FALSE(fs::exists(chosen / "Kestrine Vell"));
  EXPECT_EQ(test::read_file(site.data() / "folder.json"), setting) << "the folder setting stays";
}

TEST_F(GameTools, MoveWithinOneFileSystemRenamesAndRecordsTheNewFolder) {
  fs::path parent = site.dir / "library";
  fs::create_directories(parent);
  auto ran = site.run({"move", parent.string()});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_FALSE(fs::exists(site.game_root()));
  auto status = site.sync();
  EXPECT_EQ(status["path"], (parent / "Kestrine Vell").string());
  EXPECT_EQ(status["installed"], 1);
  EXPECT_EQ(site.run({"verify"}).status, 0);
  EXPECT_FALSE(fs::exists(site.data() / "move.json"));
}

TEST_F(GameTools, MoveRefusesATakenOrTheSameFolder) {
  fs::path parent = site.dir / "taken";
  test::write_file(parent / "Kestrine Vell" / "save.dat", "x");
  auto taken = site.run({"move", parent.string()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(notice_of(taken), msg::folder_not_empty.en);
  auto same = site.run({"move", site.data().string()});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(notice_of(same), msg::already_in_folder.en);
  EXPECT_EQ(site.sync()["installed"], 1);
}

TEST_F(GameTools, ChooseFolderAdoptsACompleteInstallAndRefusesAnIncompleteOne) {
  fs::path copies = site.dir / "copies";
  fs::create_directories(copies);
  auto copied = test::run({"cp", "-a", site.game_root().string(), copies.string()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  ASSERT_EQ(site.run({"uninstall"}).status, 0);

  fs::path broken = site.dir / "broken";
  fs::create_directories(broken);
  ASSERT_EQ(test::run({"cp", "-a", (copies / "Kestrine Vell").string(), broken.string()}).status,
            0);
  fs::remove(broken / "Kestrine Vell" / build().filename() / "game" / kPlist);
  auto refused = site.run({"choose-folder", broken.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(notice_of(refused), msg::folder_not_empty.en);

  ASSERT_EQ(site.run({"choose-folder", copies.string()}).status, 0);
  auto status = site.sync();
  EXPECT_EQ(status["installed"], 1);
  EXPECT_EQ(status["path"], (copies / "Kestrine Vell").string());
  for (const auto& request : archive_requests(site.server()))
    EXPECT_EQ(request.find(".zip"), std::string::npos) << "nothing downloads: " << request;
}

// An edit that keeps a file's size and CRC-32 (4 bytes chosen after it) is not carried
// into the next build: the update writes the file from its archive instead of taking
// it, so verify, which compares CRC-32 as the archive holds it, tells the truth.
TEST(GameUpdate, AnEditThatKeepsTheCrcIsNotCarriedIntoTheNextBuild) {
  KvlSite site;
  auto first = site.publish(1, 'a', 1'000'000, 2'000'000);
  ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  const fs::path edited_file = site.install().build(first.manifest) / "game" / kUnchangedFile;
  const std::string original = test::read_file(edited_file);
  std::string edited = original;
  edited.replace(1000, 5, "cheat");
  ASSERT_TRUE(test::force_crc32(edited, 1005, test::crc32_of(original)));
  ASSERT_EQ(test::crc32_of(edited), test::crc32_of(original));
  test::write_file(edited_file, edited);

  auto second = site.publish(2, 'b', 1'000'000, 2'000'000);
  ASSERT_EQ(site.sync({"--requested"})["installed"], 2);
  EXPECT_TRUE(test::read_file(site.install().build(second.manifest) / "game" / kUnchangedFile) ==
              original)
      << "the edit was carried into the new build";
  auto verified = site.run({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// A game started by a launcher that has quit since still runs: the next launcher knows
// it and says so, and nothing changes the build under it (no tool, no update's switch)
// until the game has quit.
TEST(GameRunning, NothingChangesTheBuildOfAGameAnEarlierLauncherStarted) {
  KvlSite site;
  const fs::path started = site.dir / "started", quit = site.dir / "quit-now";
  const std::string waits = "#!/bin/sh\ntouch " + test::shell_quote(started.string()) +
                            "\nwhile [ ! -e " + test::shell_quote(quit.string()) +
                            " ]; do sleep 0.1; done\n";
  site.publish(1, 'a', 3'000'000, 0, waits);
  ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  auto running_becomes = [&](bool running) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (site.sync()["running"] == running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  pid_t launcher = test::start(site.args({"play"}), site.dir / "out", site.dir / "err");
  ASSERT_GT(launcher, 0);
  for (int attempt = 0; attempt < 600 && !fs::exists(started); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(started));
  ::kill(launcher, SIGKILL);  // the launcher quits, the game plays on
  ::waitpid(launcher, nullptr, 0);

  const std::string refusal = "The game is running. Quit it first.";
  EXPECT_EQ(site.sync()["running"], true);
  fs::create_directories(site.dir / "elsewhere");
  for (const auto& command : {std::vector<std::string>{"uninstall"},
                              {"repair"},
                              {"move", (site.dir / "elsewhere").string()}}) {
    auto ran = site.run(command);
    EXPECT_EQ(ran.status, 1) << command[0];
    EXPECT_EQ(notice_of(ran), refusal) << command[0];
    auto json = nlohmann::json::parse(ran.out, nullptr, false);
    EXPECT_EQ(json.value("ru", ""), "Игра запущена. Сначала закройте её.");
  }
  EXPECT_EQ(notice_of(site.run({"play"})), "The game is already running or installing.");
  site.publish(2, 'b', 3'000'000, 0, waits);
  auto update = site.sync();
  EXPECT_EQ(update["installed"], 1);
  EXPECT_EQ(update["error"]["en"], refusal);
  auto record = site.install().current();
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->release.version, 1u);
  EXPECT_TRUE(fs::exists(site.install().build(**record) / "game"));

  test::write_file(quit, "");
  ASSERT_TRUE(running_becomes(false));
  EXPECT_EQ(site.sync()["installed"], 2) << "the downloaded update switches once the game quit";
  EXPECT_EQ(site.run({"uninstall"}).status, 0);
}

}  // namespace
}  // namespace kv::harness
