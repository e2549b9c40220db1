// Following an unpack from outside: bytes count once an entry is whole, or once the tool
// has moved on to a later one, never before and never back.
#include "install/unpack_watch.hpp"

#include <gtest/gtest.h>

#include "fixtures/archives.hpp"
#include "install/file_check.hpp"
#include "support/temp_dir.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

TEST(UnpackWatch, CountsEntriesAsTheyLandInTheToolsOrder) {
  test::TempDir dir;
  test::write_file(dir / "tree" / "a.bin", std::string(3000, 'a'));
  test::write_file(dir / "tree" / "b.bin", std::string(5000, 'b'));
  test::write_file(dir / "tree" / "c.bin", std::string(7000, 'c'));
  auto total = fixtures::zip_folder(dir / "tree", dir / "game.zip", fixtures::Tool::info_zip);
  auto archive = zip::Archive::open_file(dir / "game.zip");
  ASSERT_TRUE(archive) << archive.error().describe();
  // The order the tool writes in: by local header.
  std::vector<zip::Entry> order = archive->entries();
  std::sort(order.begin(), order.end(),
            [](auto& x, auto& y) { return x.local_offset < y.local_offset; });
  const fs::path out = dir / "out";
  fs::create_directories(out);
  UnpackWatch watch(archive->entries(), out);
  EXPECT_EQ(watch.done(), 0u);

  const auto& first = order[0];
  const auto& second = order[1];
  test::write_file(out / entry_path(first.name), std::string(first.uncompressed_size / 2, 'x'));
  EXPECT_EQ(watch.done(), 0u) << "half a file is not done";
  test::write_file(out / entry_path(second.name), "");
  EXPECT_EQ(watch.done(), first.uncompressed_size) << "the tool moved on: the first is whole";
  test::write_file(out / entry_path(second.name), std::string(second.uncompressed_size, 'x'));
  EXPECT_EQ(watch.done(), first.uncompressed_size + second.uncompressed_size);
  for (const auto& entry : order)
    test::write_file(out / entry_path(entry.name), std::string(entry.uncompressed_size, 'x'));
  EXPECT_EQ(watch.done(), total);
  fs::remove_all(out);
  EXPECT_EQ(watch.done(), total) << "never back";
}

}  // namespace
}  // namespace kv::install
