// Where the publisher cuts release archives into blocks: archives written from real
// game folders by the publisher's own writer, cut by content, with the ZIP layout's cuts.
#include <gtest/gtest.h>

#include <set>

#include "fixtures/bundles.hpp"
#include "install/zip.hpp"
#include "publish/archive_writer.hpp"
#include "publish/chunking.hpp"
#include "release/verify.hpp"
#include "support/noise.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMax = 4 << 20;

using test::noise;

// A game bundle with `count` asset files of `size` bytes each (seed i for file i).
fs::path make_game(const fs::path& folder, int count, std::size_t size) {
  auto bundle = fixtures::make_bundle(folder);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "asset%03d.bin", i);
    test::write_file(bundle / "Contents" / "Resources" / name, noise(size + i * 977, i));
  }
  return bundle;
}

std::string pack(const fs::path& bundle, const fs::path& archive) {
  auto written = publish::write_app_archive(bundle, archive);
  EXPECT_TRUE(written) << written.error().describe();
  return test::read_file(archive);
}

std::vector<std::uint64_t> blocks_of(std::string_view archive) {
  auto blocks = publish::archive_blocks(archive);
  EXPECT_TRUE(blocks) << blocks.error().describe();
  return blocks ? *blocks : std::vector<std::uint64_t>{};
}

std::set<std::uint64_t> starts_of(const std::vector<std::uint64_t>& blocks) {
  std::set<std::uint64_t> starts;
  std::uint64_t at = 0;
  for (auto size : blocks) starts.insert(at), at += size;
  return starts;
}

// Byte ranges [first, end) of the blocks of `next` whose digests `previous` lacks.
std::vector<std::pair<std::uint64_t, std::uint64_t>> new_blocks(std::string_view previous,
                                                                std::string_view next) {
  std::set<std::string> known;
  std::uint64_t at = 0;
  for (auto size : blocks_of(previous))
    known.insert(release::hash(previous.substr(at, size))), at += size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> changed;
  at = 0;
  for (auto size : blocks_of(next)) {
    if (!known.contains(release::hash(next.substr(at, size)))) changed.emplace_back(at, at + size);
    at += size;
  }
  return changed;
}

struct Span {
  std::uint64_t first = 0, end = 0;  // local header to the end of the data
};

Span entry_span(std::string_view archive, std::string_view name) {
  auto zip = install::zip::Archive::open_memory(archive);
  EXPECT_TRUE(zip);
  auto index = zip->find(name);
  EXPECT_TRUE(index) << name;
  if (!index) return {};
  auto data = zip->open_entry(*index);
  const auto& entry = zip->entries()[*index];
  return {entry.local_offset, *data + entry.compressed_size};
}

std::uint64_t directory_of(std::string_view archive) {
  return install::zip::Archive::open_memory(archive)->directory_start();
}

class Blocks : public testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(Blocks, TheSameBytesAlwaysGiveTheSameBlocksAndARewrittenFolderTheSameBytes) {
  auto bundle = make_game(dir / "game", 12, 700'000);
  std::string first = pack(bundle, dir / "a.zip");
  std::string copy = first;  // other memory, same bytes
  EXPECT_EQ(blocks_of(first), blocks_of(copy));
  // Every file written anew, with new time stamps: the archive does not change.
  fs::rename(dir / "game", dir / "old");
  make_game(dir / "game", 12, 700'000);
  EXPECT_EQ(pack(bundle, dir / "b.zip"), first);
}

TEST_F(Blocks, EveryBlockHoldsOneByteToFourMebibytesAndTheSizesAddUp) {
  struct Case {
    std::string what;
    std::string bytes;
  };
  for (const auto& c : {Case{"one byte", "x"}, Case{"zeros", std::string(20 << 20, '\0')},
                        Case{"noise", noise(13 << 20, 5)},
                        Case{"a short pattern",
                             [] {
                               std::string text;
                               while (text.size() < (9 << 20)) text += "pattern-";
                               return text;
                             }()},
                        Case{"just over the maximum", noise(kMax + 1, 6)}}) {
    auto blocks = publish::content_cuts(c.bytes, {}, {});
    std::uint64_t total = 0;
    for (auto size : blocks) {
      EXPECT_GE(size, 1u) << c.what;
      EXPECT_LE(size, kMax) << c.what;
      total += size;
    }
    EXPECT_EQ(total, c.bytes.size()) << c.what;
  }
  // A real archive, with the layout's cuts.
  std::string archive = pack(make_game(dir / "game", 6, 3'000'000), dir / "game.zip");
  std::uint64_t total = 0;
  for (auto size : blocks_of(archive)) {
    EXPECT_LE(size, kMax);
    total += size;
  }
  EXPECT_EQ(total, archive.size());
}

TEST_F(Blocks, LargerEntriesStartBlocksAtTheirHeaderAndDataAndSmallOnesShareBlocksFromAHeader) {
  auto bundle = make_game(dir / "game", 8, 400'000);  // larger entries
  for (int i = 0; i < 200; ++i)                       // and many small ones
    test::write_file(bundle / "Contents" / "Small" / (std::to_string(1000 + i) + ".txt"),
                     noise(3'000 + i * 37, 100 + i));
  std::string archive = pack(bundle, dir / "game.zip");
  auto blocks = blocks_of(archive);
  auto starts = starts_of(blocks);
  auto zip = install::zip::Archive::open_memory(archive);
  ASSERT_TRUE(zip);
  std::set<std::uint64_t> headers;
  std::size_t small = 0;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    const auto& entry = zip->entries()[i];
    headers.insert(entry.local_offset);
    auto data = zip->open_entry(i);
    ASSERT_TRUE(data);
    if (entry.compressed_size >= publish::ChunkLimits{}.large) {
      EXPECT_TRUE(starts.contains(entry.local_offset)) << entry.name;
      EXPECT_TRUE(starts.contains(*data)) << entry.name;
      EXPECT_TRUE(starts.contains(*data + entry.compressed_size)) << entry.name;
    } else {
      ++small;
    }
  }
  EXPECT_TRUE(starts.contains(zip->directory_start()));
  // Inside the run of small entries every block begins at a local header, and they
  // share blocks: far fewer blocks than entries.
  std::uint64_t run_first = entry_span(archive, "Kestrine Vell.app/Contents/Small/").first;
  std::size_t small_blocks = 0;
  for (auto start : starts) {
    if (start < run_first || start >= zip->directory_start()) continue;
    EXPECT_TRUE(headers.contains(start)) << "a block starts inside a small entry at " << start;
    ++small_blocks;
  }
  EXPECT_GT(small, 200u);
  EXPECT_LT(small_blocks, 10u);
}

TEST_F(Blocks, AnEditChangesOnlyTheBlocksOfTheEditedEntryAndTheDirectory) {
  const std::string middle = "Kestrine Vell.app/Contents/Resources/asset005.bin";
  struct Case {
    std::string what;
    std::function<void(const fs::path& bundle)> edit;
    std::string entry;  // whose blocks may change besides the directory's; empty: none
  };
  auto resource = [](const fs::path& bundle, const std::string& name) {
    return bundle / "Contents" / "Resources" / name;
  };
  for (const auto& c : std::vector<Case>{
           {"22 bytes appended",
            [&](const fs::path& b) {
              auto path = resource(b, "asset005.bin");
              test::write_file(path, test::read_file(path) + "twenty-two more bytes!");
            },
            middle},
           {"a byte changed in the middle",
            [&](const fs::path& b) {
              auto path = resource(b, "asset005.bin");
              std::string bytes = test::read_file(path);
              bytes[bytes.size() / 2] ^= 1;
              test::write_file(path, bytes);
            },
            middle},
           {"an entry inserted",
            [&](const fs::path& b) {
              test::write_file(resource(b, "asset005a.bin"), noise(2'500'000, 77));
            },
            "Kestrine Vell.app/Contents/Resources/asset005a.bin"},
           {"an entry deleted", [&](const fs::path& b) { fs::remove(resource(b, "asset005.bin")); },
            ""},
       }) {
    fs::remove_all(dir / "game");
    auto bundle = make_game(dir / "game", 10, 1'500'000);
    std::string before = pack(bundle, dir / "before.zip");
    c.edit(bundle);
    std::string after = pack(bundle, dir / "after.zip");
    Span allowed = c.entry.empty() ? Span{} : entry_span(after, c.entry);
    std::uint64_t directory = directory_of(after), changed = 0;
    for (auto [first, end] : new_blocks(before, after)) {
      bool in_entry = first >= allowed.first && end <= allowed.end;
      EXPECT_TRUE(in_entry || first >= directory) << c.what << ": block " << first << "-" << end;
      changed += end - first;
    }
    EXPECT_GT(changed, 0u) << c.what;
    EXPECT_LE(changed, (allowed.end - allowed.first) + (after.size() - directory)) << c.what;
  }
}

TEST_F(Blocks, ASmallFileInsertedAmongManyChangesOnlyTheBlocksAroundIt) {
  auto bundle = fixtures::make_bundle(dir / "game");
  for (int i = 0; i < 1500; ++i)
    test::write_file(bundle / "Contents" / "Small" / (std::to_string(10000 + i * 2) + ".dat"),
                     noise(5'000 + (i % 7) * 1'000, i));
  std::string before = pack(bundle, dir / "before.zip");
  test::write_file(bundle / "Contents" / "Small" / "11001.dat", noise(4'000, 99999));
  std::string after = pack(bundle, dir / "after.zip");
  std::uint64_t directory = directory_of(after), changed = 0;
  for (auto [first, end] : new_blocks(before, after))
    if (first < directory) changed += end - first;
  EXPECT_GT(changed, 0u);
  EXPECT_LE(changed, 2 * kMax) << "of " << directory << " bytes of entries";
}

}  // namespace
}  // namespace kv
