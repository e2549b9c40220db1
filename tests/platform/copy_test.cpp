#include "platform/copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

TEST(ContentSize, CountsFileBytesBelowAFolderWithoutFollowingLinks) {
  test::TempDir dir;
  test::write_file(dir / "game" / "a", "12345");
  test::write_file(dir / "game" / "sub" / "b", "123");
  fs::create_symlink(dir / "game" / "a", dir / "game" / "link");
  auto folder = content_size(dir / "game");
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_EQ(*folder, 8u);
  EXPECT_EQ(content_size(dir / "game" / "a").value_or(0), 5u);
  EXPECT_EQ(content_size(dir / "game" / "link").value_or(9), 0u);
}

// Files created and removed while the size is taken: every answer is a value or an
// error, never an exception, and never counts more than was ever there.
TEST(ContentSize, FilesVanishingMeanwhileAreNeverAThrowNorAHugeCount) {
  test::TempDir dir;
  fs::create_directories(dir / "game");
  std::atomic<bool> done{false};
  std::jthread churn([&] {
    while (!done.load()) {
      for (int i = 0; i < 8; ++i) test::write_file(dir / "game" / std::to_string(i), "1234");
      std::error_code ignored;
      for (int i = 0; i < 8; ++i) fs::remove(dir / "game" / std::to_string(i), ignored);
    }
  });
  for (int round = 0; round < 2000; ++round) {
    Result<std::uint64_t> file = fail(Error::plain("not run"));
    Result<std::uint64_t> folder = fail(Error::plain("not run"));
    ASSERT_NO_THROW(file = content_size(dir / "game" / "3"));
    ASSERT_NO_THROW(folder = content_size(dir / "game"));
    if (file) {
      EXPECT_LE(*file, 4u);
    }
    if (folder) {
      EXPECT_LE(*folder, 32u);
    }
  }
  done.store(true);
}

}  // namespace
}  // namespace kv::platform
