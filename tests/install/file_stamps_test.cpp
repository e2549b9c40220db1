#include "install/file_stamps.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kv::install {
namespace {

using platform::FileStamp;

constexpr timespec kNow{1000, 500};

TEST(FileStamps, KeepsOnlySettledStampsAndReadsBackWhatItWrote) {
  std::vector<EntryStamp> stamps{{0, {11, 999, 1}},
                                 {2, {12, 1000, 500}},  // this very tick: a change could repeat it
                                 {3, {13, 990, 0}}};
  FileStamps kept(4, stamps, kNow);
  EXPECT_EQ(kept.known(), 2u);
  test::TempDir dir;
  test::write_file(dir / kFileStamps, kept.document());
  auto read = FileStamps::read(dir / kFileStamps, 4);
  EXPECT_EQ(read.of(0), (FileStamp{11, 999, 1}));
  EXPECT_EQ(read.of(1), std::nullopt);
  EXPECT_EQ(read.of(2), std::nullopt);
  EXPECT_EQ(read.of(3), (FileStamp{13, 990, 0}));
  EXPECT_EQ(read.of(4), std::nullopt);
}

// A record that cannot be trusted whole is no record: every file is then read back.
TEST(FileStamps, ARecordThatDoesNotFitKnowsNoFile) {
  const char* const records[] = {
      R"({"entries":3,"files":[[0,11,999,1]]})",  // another archive
      R"({"entries":4,"files":[[4,11,999,1]]})",  // no such entry
      R"({"entries":4,"files":[[0,11,999]]})",
      R"({"entries":4,"files":[[0,"11",999,1]]})",
      R"({"entries":4,"files":{"0":[11,999,1]}})",
      R"({"entries":4,"files":[[0,11,999,1]])",
      "",
  };
  test::TempDir dir;
  EXPECT_EQ(FileStamps::read(dir / "missing.json", 4).known(), 0u);
  for (const char* record : records) {
    test::write_file(dir / kFileStamps, record);
    EXPECT_EQ(FileStamps::read(dir / kFileStamps, 4).known(), 0u) << record;
  }
}

}  // namespace
}  // namespace kv::install
