/*
 * Runs atomic_write in a fresh TempDir per test and judges it by what is left on disk: content,
 * permission bits and the folder's listing, or by the error's code when the write must fail. A
 * temporary file left behind would show up in the listing beside the target.
 */
#include "install/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type and keeps the rest, so st_mode 0100600 gives 0600.
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(AtomicWrite, CreatesANewFileOwnerOnly) {
  test::TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "current.json", "{}"));
  EXPECT_EQ(test::read_file(dir / "current.json"), "{}");
  EXPECT_EQ(mode_of(dir / "current.json"), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"current.json"});
}

TEST(AtomicWrite, ReplacesAnExistingFileAndItsMode) {
  test::TempDir dir;
  test::write_file(dir / "folder.json", "old");
  ::chmod((dir / "folder.json").c_str(), 0644);
  ASSERT_TRUE(atomic_write(dir / "folder.json", "new content"));
  EXPECT_EQ(test::read_file(dir / "folder.json"), "new content");
  EXPECT_EQ(mode_of(dir / "folder.json"), 0600u);
}

TEST(AtomicWrite, AFailedRenameLeavesNoTemporaryFile) {
  test::TempDir dir;
  // A file cannot be renamed over a directory, so this target forces the failure; the listing must
  // then hold "target" alone.
  fs::create_directories(dir / "target" / "inside");
  auto written = atomic_write(dir / "target", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().code(), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, AMissingFolderIsASystemError) {
  test::TempDir dir;
  auto written = atomic_write(dir / "absent" / "x.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), ENOENT);
}

}  // namespace
}  // namespace kv::install
