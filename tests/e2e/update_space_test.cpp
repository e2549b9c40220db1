// The disk check of an update published over the previous release (an archive that
// grows by appending): where the game folder clones, it counts what the update really
// allocates, the bytes appended after the installed archive (the download starts as its
// clone) and the changed files; where it does not, the whole archive and game. Asked
// for less than that figure it refuses with it and fetches nothing; given the figure,
// the update goes through.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "e2e/fixture.hpp"
#include "install/disk_space.hpp"
#include "install/records.hpp"
#include "support/cloning_disk.hpp"
#include "support/small_disk.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

enum class Disk { cloning, plain };

class UpdateSpace : public testing::TestWithParam<Disk> {
 protected:
  void SetUp() override {
    if (GetParam() == Disk::cloning) {
      cloning = std::make_unique<test::CloningDisk>();
      if (!cloning->mounted()) GTEST_SKIP() << "no XFS with reflink here (needs root, mkfs.xfs)";
      at = cloning->path();
    } else {
      plain = std::make_unique<test::SmallDisk>(mount_point / "disk", 128);
      if (!plain->mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
      at = mount_point / "disk";
    }
    game.emplace(at / "games");
    installed = game->publish(1);
    ASSERT_EQ(game->sync(true)["installed"], 1);
  }
  void TearDown() override { fs::remove(at / "filler"); }

  test::TempDir mount_point;
  std::unique_ptr<test::CloningDisk> cloning;
  std::unique_ptr<test::SmallDisk> plain;
  fs::path at;
  std::optional<test::LocalReleases> game;
  release::Release installed;
};

TEST_P(UpdateSpace, TheCheckCountsWhatTheUpdateAllocates) {
  const release::Release offered = game->publish(2);
  ASSERT_GT(offered.size, installed.size) << "published over the previous release: appended";
  // A check of an update installs it; with far less room than any figure (the reserve
  // alone is 32 MiB) it tells the figure and goes no further.
  test::fill_disk(at, 4'000'000);
  const std::uint64_t needed = game->sync()["needed"];
  const std::uint64_t whole = offered.size + offered.unpacked + install::kDiskReserve;
  if (GetParam() == Disk::cloning) {
    // The 8 MB file is neither fetched nor written again: a megabyte covers the
    // appended entry, the directories and the changed file.
    EXPECT_LE(needed, offered.size - installed.size + 1'000'000 + install::kDiskReserve);
    EXPECT_LT(needed + 8'000'000, whole);
  } else {
    EXPECT_EQ(needed, whole);
  }
  fs::remove(at / "filler");

  // Margins of a few megabytes for the file system's own bookkeeping; the figure of a
  // check that counted the cloned prefix would be 8 MB more.
  test::fill_disk(at, needed - 4'000'000);
  auto refused = game->sync(true);
  EXPECT_EQ(refused["installed"], 1);
  EXPECT_EQ(refused["needed"], needed);
  EXPECT_EQ(refused["error"]["en"], "Not enough disk space. " +
                                        std::to_string(install::megabytes_rounded_up(needed)) +
                                        " MB required.");
  EXPECT_FALSE(fs::exists(game->game_root / install::kPartialDownload)) << "nothing fetched";
  fs::remove(at / "filler");

  test::fill_disk(at, needed + 4'000'000);
  auto updated = game->sync(true);
  EXPECT_EQ(updated["installed"], 2) << updated.dump();
  EXPECT_EQ(updated["error"], nullptr);
}

// The download starts as a clone only of an archive its record still describes: once
// "cache.json" no longer proves "cache.zip" untouched, the whole archive is fetched and
// written, and the check counts it.
TEST_P(UpdateSpace, AnArchiveItsRecordNoLongerProvesCountsWhole) {
  if (GetParam() != Disk::cloning) GTEST_SKIP() << "only a cloning folder starts from a clone";
  const release::Release offered = game->publish(2);
  const fs::path cache = game->build_of(1) / install::kCachedArchive;
  test::write_file(cache, test::read_file(cache));  // the same bytes, a new stamp
  test::fill_disk(at, 4'000'000);
  const std::uint64_t needed = game->sync()["needed"];
  EXPECT_GE(needed, offered.size + install::kDiskReserve);
}

INSTANTIATE_TEST_SUITE_P(Disks, UpdateSpace, testing::Values(Disk::cloning, Disk::plain),
                         [](const auto& info) {
                           return info.param == Disk::cloning ? "Cloning" : "NotCloning";
                         });

}  // namespace
}  // namespace kv
