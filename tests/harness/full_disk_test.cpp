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
#include "main/pipeline.hpp"
#include "servers/fault_server.hpp"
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
    auto source = download::Source::configured(config, test::short_limits());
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
  Status failed = sync([&](const Progress& progress) {
    if (progress.phase == "download" && progress.done == 3 * kBlock) disk->fill(0);
  });
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->en.starts_with("Launcher error: ")) << failed.error->en;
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
  EXPECT_EQ(*failed.error, Notice::format(msg::cannot_extract_because, "No space left on device"))
      << "the player learns why";
  EXPECT_EQ(failed.installed, 1u);
  expect_nothing_half_switched();
  EXPECT_EQ(verified_prefix(install.root / install::kPartialDownload, update.manifest.release),
            update.manifest.release.size)
      << "the whole verified download stays for the next attempt";
  expect_next_run_installs();
}

}  // namespace
}  // namespace kv::harness
