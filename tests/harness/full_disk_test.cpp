// A game folder on a small file system that fills up while the launcher works: during
// the download and during the unpack of an update. The player gets a notice, the
// download keeps its verified blocks, nothing is half switched, and once there is
// room again the next run installs. Needs to mount a tmpfs (root); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/messages.hpp"
#include "download/fixture.hpp"
#include "fixtures/game_release.hpp"
#include "harness/game_site.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"
#include "main/pipeline.hpp"
#include "platform/copy.hpp"
#include "servers/fault_server.hpp"
#include "support/app.hpp"
#include "support/small_disk.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;

class FullDisk : public testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_unique<test::SmallDisk>(dir / "disk", 64);
    if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    old = publish_game(signer, dir / "work-1", dir / "site", 1, 'a', 4'000'000);
    server = std::make_unique<test::FaultServer>(dir / "site");
    config = fixtures::tool_config();
    config.download_base = config.event_origin = server->base();
    config.extra_ca_file = server->ca_file().string();
    ASSERT_EQ(sync([](const Progress&) {}).installed, 1u);
    update = publish_game(signer, dir / "work-2", dir / "site", 2, 'b', 4'500'000);
  }

  Status sync(const ProgressSink& progress) {
    auto source = download::Source::configured(config, test::generous_limits());
    EXPECT_TRUE(source);
    auto status = sync_game(config, install, *source, true, progress);
    EXPECT_TRUE(status) << status.error().describe();
    return status ? *status : Status{};
  }

  // After the failure: the old build still current and whole, no staging folder.
  void expect_nothing_half_switched() {
    auto record = expect_consistent(install, update.manifest.release);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->release.version, 1u);
    EXPECT_TRUE(staging_folders(install.root).empty());
    EXPECT_FALSE(fs::exists(install.build(update.manifest)));
  }

  // The disk check's notice for what the update needs from here: the rest of the
  // archive, the unpacked game and the 32 MiB reserve, in megabytes rounded up.
  Notice still_needed() const {
    std::error_code missing;
    std::uint64_t have = fs::file_size(install.root / install::kPartialDownload, missing);
    const auto& release = update.manifest.release;
    std::uint64_t need =
        release.size - (missing ? 0 : std::min(have, release.size)) + release.unpacked + 33'554'432;
    return Notice::format(msg::not_enough_space, std::to_string((need + 999'999) / 1'000'000));
  }

  void expect_next_run_installs() {
    disk->clear();
    Status next = sync([](const Progress&) {});
    EXPECT_EQ(next.error, std::nullopt);
    EXPECT_EQ(next.installed, 2u);
    EXPECT_EQ(expect_consistent(install, update.manifest.release), update.manifest);
  }

  test::TempDir dir;
  test::Signer signer;
  std::unique_ptr<test::SmallDisk> disk;
  std::unique_ptr<test::FaultServer> server;
  Published old, update;
  Config config;
  install::Install install{dir / "disk" / "Kestrine Vell", signer.key(), &config};
};

TEST_F(FullDisk, DuringTheDownload) {
  bool filled = false;
  Status failed = sync([&](const Progress& progress) {
    // Progress comes a megabyte or so at a time: the disk fills at the first report past
    // three blocks.
    if (progress.phase == "download" && progress.done >= 3 * kBlock && !filled) {
      filled = true;
      disk->fill(0);
    }
  });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(*failed.error, still_needed()) << failed.error->en;
  EXPECT_EQ(failed.installed, 1u) << "the installed build is still offered";
  expect_nothing_half_switched();
  EXPECT_GE(verified_prefix(install.root / install::kPartialDownload, update.manifest.release),
            3 * kBlock);
  expect_next_run_installs();
}

TEST_F(FullDisk, DuringTheUnpack) {
  Status failed = sync([&](const Progress& progress) {
    if (progress.phase == "extract") disk->fill(0);
  });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(*failed.error, still_needed()) << "the player learns why, and how much";
  EXPECT_EQ(failed.installed, 1u);
  expect_nothing_half_switched();
  EXPECT_EQ(verified_prefix(install.root / install::kPartialDownload, update.manifest.release),
            update.manifest.release.size)
      << "the whole verified download stays for the next attempt";
  expect_next_run_installs();
}

// A move to another file system that fills up while it copies: the player gets the
// disk-space notice with what the move needs there, and the game stays whole where it was.
TEST_F(FullDisk, DuringAMove) {
  test::SmallDisk target(dir / "target", 64);
  if (!target.mounted()) GTEST_SKIP() << "a second tmpfs cannot be mounted here";
  config.release_key = signer.key_text();
  test::FakeApp app(dir / "app");
  auto setting = folder_setting_bytes(install.root);
  ASSERT_TRUE(setting);
  test::write_file(app.data() / "folder.json", *setting);
  bool filled = false;
  auto moved = move_game(config, app, dir / "target", [&](const Progress& progress) {
    if (progress.phase == "move" && progress.done > 0 && !filled) target.fill(0), filled = true;
  });
  ASSERT_FALSE(moved);
  auto game_bytes = platform::content_size(install.root / install::kCurrentRecord).value_or(0) +
                    platform::content_size(install.build(old.manifest)).value_or(0);
  std::uint64_t need = game_bytes + 33'554'432;
  EXPECT_EQ(Notice::from(moved.error()),
            Notice::format(msg::not_enough_space, std::to_string((need + 999'999) / 1'000'000)));
  auto record = expect_consistent(install, old.manifest.release);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->release.version, 1u);
  EXPECT_FALSE(fs::exists(dir / "target" / "Kestrine Vell"));
  EXPECT_FALSE(fs::exists(dir / "target" / ".Kestrine Vell.moving"));
  EXPECT_EQ(parse_folder_setting(test::read_file(app.data() / "folder.json")).value_or(""),
            install.root);
}

}  // namespace
}  // namespace kv::harness
