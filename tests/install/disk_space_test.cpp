#include "install/disk_space.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace kv::install {
namespace {

TEST(DiskSpace, CountsTheMissingArchiveTheGameAndTheReserve) {
  struct Case {
    std::uint64_t size, unpacked, partial, need, megabytes;
  };
  for (const Case& c : {Case{1'000'000'000, 2'000'000'000, 400'000'000, 2'633'554'432, 2634},
                        Case{100, 1000, 500, 1000 + kDiskReserve, 34},
                        Case{0, 2'000'000'000 - kDiskReserve, 0, 2'000'000'000, 2000},
                        Case{1, 2'000'000'000 - kDiskReserve, 0, 2'000'000'001, 2001}}) {
    EXPECT_EQ(space_needed(c.size, c.unpacked, c.partial), c.need);
    EXPECT_EQ(megabytes_rounded_up(c.need), c.megabytes);
  }
  EXPECT_EQ(kDiskReserve, 33'554'432u);
}

// Where the file system clones, an update counts only the changed part of the game.
TEST(DiskSpace, AnUpdateOnACloningFileSystemCountsWhatChanged) {
  auto digest = [](char c) { return release::Digest(std::string(64, c)); };
  release::Release installed{.size = 400, .unpacked = 1000};
  for (char c : {'a', 'b', 'c', 'd'}) installed.chunks.push_back({100, digest(c)});
  release::Release offered = installed;
  offered.unpacked = 2000;
  offered.chunks[3] = {100, digest('e')};  // a quarter of the archive is new
  EXPECT_EQ(unpacked_to_write(offered, &installed, true), 501u);
  EXPECT_EQ(unpacked_to_write(offered, &installed, false), 2000u);
  EXPECT_EQ(unpacked_to_write(offered, nullptr, true), 2000u);
  EXPECT_EQ(unpacked_to_write(installed, &installed, true), 1u);
}

// The check asks the file system of the folder itself, and words a refusal as the
// notice with the figure asked for; a full disk anywhere else is told the same way.
TEST(DiskSpace, RefusesWithTheFigureOnlyBeyondWhatIsFree) {
  test::TempDir dir;
  struct statvfs info {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
  const std::uint64_t free = std::uint64_t(info.f_bavail) * info.f_frsize;
  EXPECT_TRUE(require_space(dir.path(), 1));
  auto refused = require_space(dir.path(), free + 1'000'000'000'000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_refused());
  EXPECT_EQ(Notice::from(refused.error()), space_notice(free + 1'000'000'000'000));
  EXPECT_FALSE(require_space(dir / "missing", 1));

  EXPECT_EQ(Notice::from(told_as_space(Error::system(ENOSPC, "write"), 5'000'001)),
            space_notice(5'000'001));
  EXPECT_EQ(Notice::from(told_as_space(Error::system(EDQUOT, "write"), 7)), space_notice(7));
  EXPECT_NE(Notice::from(told_as_space(Error::system(EIO, "write"), 7)), space_notice(7));
}

}  // namespace
}  // namespace kv::install
