#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test::Hostile;

constexpr std::uint64_t kLimit = 1 << 20;
const std::string kGood = "{\"speed\":1}";

struct Case {
  const char* name;
  Hostile kind;
  FinalLink final_link;
  std::string refusal;  // a part of the error's text; empty: the good file is read
  bool over_limit = false;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::vector<Case> cases() {
  using enum FinalLink;
  return {
      {"FifoOfOurs", Hostile::fifo, refused, "is a FIFO, not a regular file"},
      {"FifoNamed", Hostile::fifo, followed, "is a FIFO, not a regular file"},
      {"DevZeroOfOurs", Hostile::device_link, refused, "is a symbolic link"},
      {"DevZeroNamed", Hostile::device_link, followed, "is a character device"},
      {"FolderOfOurs", Hostile::folder, refused, "is a folder, not a regular file"},
      {"FolderNamed", Hostile::folder, followed, "is a folder, not a regular file"},
      {"HugeOfOurs", Hostile::huge, refused, "is larger than 1048576 bytes", true},
      {"HugeNamed", Hostile::huge, followed, "is larger than 1048576 bytes", true},
      {"SocketOfOurs", Hostile::socket, refused, "No such device or address"},
      {"SocketNamed", Hostile::socket, followed, "No such device or address"},
      {"LinkOfOurs", Hostile::link, refused, "is a symbolic link"},
      {"LinkNamed", Hostile::link, followed, ""},
  };
}

class SmallFiles : public testing::TestWithParam<Case> {
 protected:
  // A reader that blocks fails the test by its alarm instead of holding up the suite.
  void SetUp() override { ::alarm(120); }
  void TearDown() override { ::alarm(0); }

  test::TempDir dir;
};

TEST_P(SmallFiles, AreReadOnlyWhenRegularAndWithinTheirBound) {
  const Case& c = GetParam();
  fs::path path = dir / "settings.json";
  test::plant(c.kind, path, 0, kGood);
  auto read = read_file(path, kLimit, c.final_link);
  if (c.refusal.empty()) {
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, kGood);
    return;
  }
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().describe().find(c.refusal), std::string::npos) << read.error().describe();
  EXPECT_NE(read.error().describe().find(path.string()), std::string::npos)
      << read.error().describe();
  EXPECT_EQ(read.error().is_over_limit(), c.over_limit);
}

INSTANTIATE_TEST_SUITE_P(Hostile, SmallFiles, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SmallFile, TheBoundIsInclusive) {
  test::TempDir dir;
  test::write_file(dir / "f", std::string(100, 'x'));
  EXPECT_TRUE(read_file(dir / "f", 100, FinalLink::refused));
  auto over = read_file(dir / "f", 99, FinalLink::refused);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is_over_limit());
}

// Files of /proc are regular and say they hold nothing, then give more than that: the
// bound holds while reading, not only by the length a file states.
TEST(SmallFile, OneLongerThanItsStatedLengthIsRefusedWhileRead) {
  auto whole = read_file("/proc/self/status", kLimit, FinalLink::refused);
  ASSERT_TRUE(whole) << whole.error().describe();
  ASSERT_GT(whole->size(), 64u);
  auto bounded = read_file("/proc/self/status", 64, FinalLink::refused);
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().is_over_limit()) << bounded.error().describe();
}

TEST(SmallFile, OpenedToWriteItIsCreatedAndLeftBlocking) {
  test::TempDir dir;
  auto made = open_regular(dir / "new", FinalLink::refused, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(made) << made.error().describe();
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(made->write_all(std::string_view("bytes")));
  EXPECT_EQ(test::read_file(dir / "new"), "bytes");
}

// A file written at its start and 3 MiB in: where the file system tells holes apart the
// two writes are two stretches, else the whole file is one; never a stretch past the
// length asked about.
TEST(DataExtents, AreTheWrittenStretchesOrTheWholeFile) {
  test::TempDir folder;
  auto file = Descriptor::open(folder / "sparse", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file);
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string bytes(kMiB, 'x');
  ASSERT_TRUE(file->write_at(0, bytes));
  ASSERT_TRUE(file->write_at(3 * kMiB, bytes));

  const auto extents = data_extents(file->get(), 4 * kMiB);
  const std::vector<Extent> split{{0, kMiB}, {3 * kMiB, 4 * kMiB}}, whole{{0, 4 * kMiB}};
  EXPECT_TRUE(extents == split || extents == whole) << extents.size() << " stretches";

  const auto shorter = data_extents(file->get(), 3 * kMiB + 10);
  EXPECT_EQ(shorter.back().end, 3 * kMiB + 10);
  EXPECT_TRUE(data_extents(file->get(), 0).empty());
}

}  // namespace
}  // namespace kv::platform
