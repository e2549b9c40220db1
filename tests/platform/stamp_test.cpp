#include "platform/stamp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

FileStamp stamp_at(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return stamp_of(info);
}

// Waits until no later change can repeat `stamp`.
void wait_settled(const FileStamp& stamp) {
  while (!settled(stamp, change_clock())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Settled, OnlyOnceTheClockHasLeftTheStampsTickOrSecond) {
  struct Case {
    const char* what;
    FileStamp stamp;
    timespec now;
    bool settled;
  } cases[] = {
      {"a later tick", {1, 100, 500}, {100, 501}, true},
      {"a later second", {1, 100, 500}, {101, 0}, true},
      {"the same tick", {1, 100, 500}, {100, 500}, false},
      {"a clock behind the stamp", {1, 100, 500}, {99, 999'999'999}, false},
      {"whole seconds, the next second", {1, 100, 0}, {101, 999'999'999}, false},
      {"whole seconds, two seconds on", {1, 100, 0}, {102, 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(settled(c.stamp, c.now), c.settled) << c.what;
}

// Whatever a player or a program does to a file after its stamp settled shows in the
// stamp, setting the time back included; reading it does not.
TEST(FileStamp, EveryChangeToTheFileMovesItAndAReadDoesNot) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool moves;
  } cases[] = {
      {"read", [](const fs::path& file) { EXPECT_EQ(test::read_file(file), "original bytes"); },
       false},
      {"same size, time set back",
       [](const fs::path& file) {
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         test::write_file(file, "ORIGINAL bytes");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       true},
      {"replaced by a copy",
       [](const fs::path& file) {
         test::write_file(file.string() + ".new", "original bytes");
         fs::rename(file.string() + ".new", file);
       },
       true},
      {"mode", [](const fs::path& file) { fs::permissions(file, fs::perms::owner_read); }, true},
      {"truncated", [](const fs::path& file) { ASSERT_EQ(::truncate(file.c_str(), 3), 0); }, true},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    auto file = dir / "file";
    test::write_file(file, "original bytes");
    auto before = stamp_at(file);
    wait_settled(before);
    c.change(file);
    EXPECT_EQ(stamp_at(file) != before, c.moves) << c.what;
    fs::remove(file);
  }
}

TEST(FileStamp, OfAnOpenFileIsTheStampOfItsPath) {
  test::TempDir dir;
  test::write_file(dir / "file", "bytes");
  int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto stamp = stamp_of(fd);
  ::close(fd);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, stamp_at(dir / "file"));
  EXPECT_FALSE(stamp_of(-1));
}

}  // namespace
}  // namespace kv::platform
