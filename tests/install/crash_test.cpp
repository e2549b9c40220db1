// Kills a process running install_release at points spread over a whole run and
// checks after each kill that the game folder is still sound: "current.json" names
// the old or the new build, that build starts, and installing the release again
// succeeds without leaving a staging folder of its own, with the new build's bytes.
// The update changes a few files of many, so most kills land while files are taken
// from the installed build: cloned where a file system that clones can be mounted,
// copied elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include "fixtures/bundles.hpp"
#include "fixtures/game_release.hpp"
#include "install/staging.hpp"
#include "release/canonical.hpp"
#include "support/cloning_disk.hpp"
#include "support/listing.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKillPoints = 20;

using test::staging_folders;

constexpr int kFiles = 400;

fs::path content_file(int i) {
  return fs::path("Content") / ("pak-" + std::to_string(i % 9)) / ("file-" + std::to_string(i));
}

// The bytes of file `i` in release `version`: every 50th file differs between releases.
std::string content_bytes(int i, int version) {
  std::string bytes(static_cast<std::size_t>(1000 + (i * 7919) % 60000),
                    static_cast<char>('a' + i % 26));
  if (i % 50 == 0) bytes[0] = static_cast<char>('0' + version);
  return bytes;
}

// A game tree of a few hundred files of mixed sizes, so that the unpack takes a while.
fixtures::GameArchive big_archive(const fs::path& work, int version) {
  auto tree = work / "tree";
  fixtures::make_bundle(tree);
  for (int i = 0; i < kFiles; ++i)
    test::write_file(tree / content_file(i), content_bytes(i, version));
  fixtures::GameArchive archive{.path = work / "game.zip"};
  archive.unpacked = fixtures::zip_folder(tree, archive.path, fixtures::Tool::info_zip);
  return archive;
}

struct Harness {
  test::TempDir dir;
  test::CloningDisk disk;
  test::Signer signer;
  Config config = fixtures::tool_config();
  fixtures::GameArchive old_archive = big_archive(dir / "old", 1);
  fixtures::GameArchive new_archive = big_archive(dir / "new", 2);
  release::Signed old_release = fixtures::sign_game(signer, old_archive, 1);
  release::Signed new_release = fixtures::sign_game(signer, new_archive, 2);

  Install at(const fs::path& root) const { return Install{root, signer.key(), &config}; }

  // A game folder with the old release installed and the new one downloaded.
  fs::path prepare(const std::string& name) {
    auto root = (disk.mounted() ? disk.path() : dir.path()) / name;
    fs::create_directories(root);
    fs::copy_file(old_archive.path, root / kPartialDownload);
    auto installed = install_release(at(root), old_release, std::nullopt, {});
    EXPECT_TRUE(installed) << installed.error().describe();
    fs::copy_file(new_archive.path, root / kPartialDownload);
    test::write_file(dir / "new.json", release::canonical(new_release));
    test::write_file(dir / "old.json", release::canonical(old_release));
    return root;
  }

  // Starts the driver in a process group of its own.
  pid_t start(const fs::path& root) {
    std::vector<std::string> args{fixtures::built("tests/install/crash_driver").string(),
                                  root.string(),
                                  (dir / "new.json").string(),
                                  (dir / "old.json").string(),
                                  signer.key_text(),
                                  config.open_tool};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    return pid;
  }

  static int wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

TEST(InstallCrash, EveryKillLeavesASoundGameFolder) {
  Harness harness;
  auto measured_root = harness.prepare("measured");
  auto started = Clock::now();
  int status = Harness::wait(harness.start(measured_root));
  auto full_run = Clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<int> outcomes;
  for (int point = 0; point < kKillPoints; ++point) {
    SCOPED_TRACE("kill point " + std::to_string(point));
    auto root = harness.prepare("run-" + std::to_string(point));
    auto install = harness.at(root);
    pid_t pid = harness.start(root);
    std::this_thread::sleep_for(full_run * (2 * point + 1) / (2 * kKillPoints));
    ::kill(-pid, SIGKILL);
    outcomes.insert(WIFSIGNALED(Harness::wait(pid)) ? 0 : 1);

    auto current = install.current();
    ASSERT_TRUE(current && *current) << (current ? "no record" : current.error().describe());
    ASSERT_TRUE(**current == harness.old_release || **current == harness.new_release);
    auto game = install.game(**current);
    EXPECT_TRUE(game) << game.error().describe();

    // The next attempt downloads again when the archive went down with a staging folder.
    if (!fs::exists(root / kPartialDownload))
      fs::copy_file(harness.new_archive.path, root / kPartialDownload);
    auto leftovers = staging_folders(root);
    auto again = install_release(install, harness.new_release, *current, {});
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(install.current().value(), harness.new_release);
    EXPECT_TRUE(install.game(harness.new_release));
    EXPECT_EQ(staging_folders(root), leftovers);
    auto unpacked = install.build(harness.new_release) / kGameFolder;
    for (int i : {0, 1, 50, kFiles - 1})
      EXPECT_EQ(test::read_file(unpacked / content_file(i)), content_bytes(i, 2)) << i;
    fs::remove_all(root);
  }
  EXPECT_TRUE(outcomes.contains(0)) << "no kill landed inside a run";
}

}  // namespace
}  // namespace kv::install
