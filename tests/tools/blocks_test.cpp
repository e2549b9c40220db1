// Where the publisher cuts release archives into blocks: archives written from real
// game folders by the publisher's own writer, cut by content, with the ZIP layout's cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

std::uint64_t data_of(std::string_view archive, std::string_view name) {
  auto zip = install::zip::Archive::open_memory(archive);
  auto index = zip->find(name);
  return index ? zip->open_entry(*index).value_or(0) : 0;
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
  auto limits = publish::chunk_limits(publish::archive_places(archive).value());
  ASSERT_TRUE(limits);
  std::set<std::uint64_t> headers;
  std::size_t small = 0;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    const auto& entry = zip->entries()[i];
    headers.insert(entry.local_offset);
    auto data = zip->open_entry(i);
    ASSERT_TRUE(data);
    if (entry.compressed_size >= limits->large) {
      EXPECT_TRUE(starts.contains(entry.local_offset)) << entry.name;
      EXPECT_TRUE(starts.contains(*data)) << entry.name;
      EXPECT_TRUE(starts.contains(*data + entry.compressed_size)) << entry.name;
    } else {
      ++small;
    }
  }
  EXPECT_TRUE(starts.contains(zip->directory_start()));
  // Inside the run of small entries every block begins at a local header, and they
  // share blocks of about `small` bytes: fewer blocks than the entries' bytes fill.
  std::uint64_t run_first = entry_span(archive, "Kestrine Vell.app/Contents/Small/").first;
  std::size_t small_blocks = 0;
  for (auto start : starts) {
    if (start < run_first || start >= zip->directory_start()) continue;
    EXPECT_TRUE(headers.contains(start)) << "a block starts inside a small entry at " << start;
    ++small_blocks;
  }
  EXPECT_GT(small, 200u);
  const std::uint64_t run_bytes = zip->directory_start() - run_first;
  EXPECT_LT(small_blocks, small / 2);
  EXPECT_LT(small_blocks, 2 * run_bytes / limits->small);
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

// An entry too short for a content cut at the archive's average is cut at the scale of
// the blocks small entries share: a few bytes changed near its start leave the blocks of
// its far end as they were.
TEST_F(Blocks, AnEditNearTheStartOfAShortEntryLeavesTheBlocksOfItsFarEnd) {
  auto bundle = make_game(dir / "game", 12, 70'000);
  std::string before = pack(bundle, dir / "before.zip");
  auto path = bundle / "Contents" / "Resources" / "asset005.bin";
  std::string bytes = test::read_file(path);
  bytes.replace(16, 8, "patched!");
  test::write_file(path, bytes);
  std::string after = pack(bundle, dir / "after.zip");
  auto limits = publish::chunk_limits(publish::archive_places(after).value());
  ASSERT_TRUE(limits);
  const Span span = entry_span(after, "Kestrine Vell.app/Contents/Resources/asset005.bin");
  ASSERT_LT(span.end - span.first, 2 * limits->reach()) << "an entry of one block at the average";
  std::uint64_t changed = 0;
  for (auto [first, end] : new_blocks(before, after))
    if (first >= span.first && end <= span.end) changed += end - first;
  EXPECT_GT(changed, 0u);
  EXPECT_LE(changed, (span.end - span.first) / 2);
}

// The directory changes where the records of changed entries lie, and only there: a
// release that changes a file or renames one in place fetches a few small blocks of a
// large directory. (An entry added or grown moves the offsets in every later record.)
TEST_F(Blocks, AChangedEntryChangesOnlyTheDirectoryBlocksAroundItsRecord) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& small)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"a file's bytes changed",
            [](const fs::path& small) { test::write_file(small / "10700.dat", noise(3'000, 1)); }},
           {"a file renamed in place",
            [](const fs::path& small) { fs::rename(small / "11200.dat", small / "11201.dat"); }},
       }) {
    fs::remove_all(dir / "game");
    auto bundle = fixtures::make_bundle(dir / "game");
    auto small = bundle / "Contents" / "Small";
    for (int i = 0; i < 1500; ++i)
      test::write_file(small / (std::to_string(10000 + i * 2) + ".dat"), noise(3'000, 10 + i));
    std::string before = pack(bundle, dir / "before.zip");
    c.change(small);
    std::string after = pack(bundle, dir / "after.zip");
    auto limits = publish::chunk_limits(publish::archive_places(after).value());
    ASSERT_TRUE(limits);
    const std::uint64_t directory = directory_of(after);
    std::uint64_t changed = 0;
    for (auto [first, end] : new_blocks(before, after))
      if (first >= directory) changed += end - first;
    EXPECT_GT(changed, 0u) << c.what;
    EXPECT_LE(changed, 4 * limits->small) << c.what << ", of " << after.size() - directory;
    EXPECT_GT(after.size() - directory, 8 * limits->small) << c.what;
  }
}

// The writer finds restart points over a file read piece by piece: the cuts must be
// those of one pass over the bytes, wherever the pieces end (a hit on a piece's last
// byte included).
TEST_F(Blocks, CutsOverAStreamInPiecesAreThoseOfOnePass) {
  std::string bytes =
      noise(9'000'000, 40) + std::string(5'000'000, 'z') + test::words(6'000'000, 41);
  const auto whole = publish::content_cuts(bytes, {}, {});
  for (std::size_t first : {1, 4095, 65'536, 1'000'003}) {
    publish::CutFinder finder({});
    for (std::size_t at = 0, n = first; at < bytes.size(); at += n, n = n * 2 + 1)
      finder.feed(std::string_view(bytes).substr(at, n));
    EXPECT_EQ(finder.blocks(), whole) << "first piece of " << first << " bytes";
  }
  // Byte by byte over 3 MB: every candidate there falls on a piece's last byte.
  publish::CutFinder finder({});
  for (std::size_t at = 0; at < 3'000'000; ++at) finder.feed(std::string_view(bytes).substr(at, 1));
  finder.feed(std::string_view(bytes).substr(3'000'000));
  EXPECT_EQ(finder.blocks(), whole) << "byte by byte";
  EXPECT_GT(whole.size(), 10u);
}

// Block starts of `archive` in [first, end), shifted by `shift`.
std::set<std::uint64_t> starts_within(std::string_view archive, std::uint64_t first,
                                      std::uint64_t end, std::int64_t shift = 0) {
  std::set<std::uint64_t> within;
  for (auto start : starts_of(blocks_of(archive)))
    if (start >= first && start < end) within.insert(start + shift);
  return within;
}

// The content cuts of bytes [first, end) of `archive`, from `first`, at `limits`.
std::vector<std::uint64_t> content_cuts_of(std::string_view archive, std::uint64_t first,
                                           std::uint64_t end, const publish::ChunkLimits& limits) {
  publish::CutFinder finder(limits);
  finder.feed(archive.substr(first, end - first));
  return finder.cuts();
}

// Where the blocks a replaced stretch [at, end) may change lie: from the last content cut
// `reach` or more before it to the first one past `reach` and the hash's 64 bytes after
// it. Those two cuts see none of its bytes, and what lies between two cuts that stay is
// split as before.
Span reach_of_change(const std::vector<std::uint64_t>& cuts, std::uint64_t at, std::uint64_t end,
                     std::uint64_t size, const publish::ChunkLimits& limits) {
  Span around{0, size};
  for (std::uint64_t cut : cuts) {
    if (cut + limits.reach() <= at) around.first = cut;
    if (cut >= end + limits.reach() + 64) {
      around.end = cut;
      break;
    }
  }
  return around;
}

// A change inside a large stored entry: the blocks beyond the content cuts out of the
// cutter's reach of the change are the old ones, on both sides, whatever the change did
// to the length.
TEST_F(Blocks, AfterAChangeInAStoredEntryTheBlocksBeyondItsReachAreTheOldOnes) {
  const std::string entry = "Kestrine Vell.app/Contents/Resources/world.pak";
  const std::uint64_t at = 6'000'000;
  struct Case {
    std::string what;
    std::uint64_t removed;  // bytes at `at` that the change replaces
    std::string added;
  };
  for (const auto& c : std::vector<Case>{
           {"1 MB overwritten", 1'000'000, noise(1'000'000, 501)},
           {"400 KB of one repeated byte", 400'000, std::string(400'000, 'x')},
           {"100 KB inserted", 0, noise(100'000, 502)},
           {"100 KB removed", 100'000, ""},
           {"one byte changed", 1, "?"},
       }) {
    fs::remove_all(dir / "game");
    auto bundle = fixtures::make_bundle(dir / "game");
    auto pak = bundle / "Contents" / "Resources" / "world.pak";
    std::string bytes = noise(14'000'000, 500);
    test::write_file(pak, bytes);
    std::string before = pack(bundle, dir / "before.zip");
    test::write_file(pak, bytes.replace(at, c.removed, c.added));
    std::string after = pack(bundle, dir / "after.zip");

    Span old_span = entry_span(before, entry), new_span = entry_span(after, entry);
    ASSERT_EQ(old_span.first, new_span.first) << c.what;
    auto limits = publish::chunk_limits(publish::archive_places(after).value());
    ASSERT_TRUE(limits);
    const std::uint64_t data = data_of(after, entry);
    const Span around = reach_of_change(content_cuts_of(after, data, new_span.end, *limits), at,
                                        at + std::max<std::uint64_t>(c.added.size(), 1),
                                        new_span.end - data, *limits);
    const auto shift =
        static_cast<std::int64_t>(c.added.size()) - static_cast<std::int64_t>(c.removed);
    EXPECT_EQ(starts_within(after, data, data + around.first),
              starts_within(before, data, data + around.first))
        << c.what;
    const std::uint64_t past = data + around.end;
    EXPECT_EQ(starts_within(after, past, new_span.end),
              starts_within(before, past - shift, old_span.end, shift))
        << c.what;
    EXPECT_GT(starts_within(after, past, new_span.end).size(), 3u) << c.what;
    EXPECT_GT(starts_within(after, data, data + around.first).size(), 3u) << c.what;
  }
}

// A local change in a large deflated entry changes only the compressed bytes of the
// pieces deflate restarts around it, not the rest of the entry.
TEST_F(Blocks, ALocalChangeInADeflatedEntryChangesOnlyTheCompressedBytesAroundIt) {
  const std::string entry = "Kestrine Vell.app/Contents/Resources/level.dat";
  struct Case {
    std::string what;
    std::function<void(std::string&)> edit;
  };
  for (const auto& c : std::vector<Case>{
           {"100 KB inserted in the middle",
            [](std::string& b) { b.insert(b.size() / 2, test::words(100'000, 601)); }},
           {"a byte changed at a third", [](std::string& b) { b[b.size() / 3] ^= 0x20; }},
           {"ten edits spread over it",
            [](std::string& b) {
              for (int i = 0; i < 10; ++i) b.replace(b.size() * i / 10, 500, noise(500, 610 + i));
            }},
       }) {
    fs::remove_all(dir / "game");
    auto bundle = fixtures::make_bundle(dir / "game");
    auto file = bundle / "Contents" / "Resources" / "level.dat";
    std::string bytes = test::words(24'000'000, 600);
    test::write_file(file, bytes);
    std::string before = pack(bundle, dir / "before.zip");
    c.edit(bytes);
    test::write_file(file, bytes);
    std::string after = pack(bundle, dir / "after.zip");
    Span span = entry_span(after, entry);
    std::uint64_t changed = 0, blocks = 0;
    for (auto [first, end] : new_blocks(before, after))
      if (first >= span.first && end <= span.end) changed += end - first, ++blocks;
    // At most three pieces of about a mebibyte of text each per edit, and the header.
    const std::uint64_t edits = c.what.starts_with("ten") ? 10 : 1;
    EXPECT_LE(blocks, 3 * edits + 1) << c.what;
    EXPECT_LT(changed, (span.end - span.first) * 3 * edits / 20) << c.what;
  }
}

// A small entry renamed among many moves to its new place in the name order: what
// changes is the block it joins, the block it left and one neighbour at most.
TEST_F(Blocks, ARenamedSmallFileCostsItsOwnBytesAndANeighbouringBlock) {
  auto bundle = fixtures::make_bundle(dir / "game");
  auto small = bundle / "Contents" / "Small";
  for (int i = 0; i < 1500; ++i)
    test::write_file(small / (std::to_string(10000 + i * 2) + ".dat"),
                     noise(2'000 + (i % 7) * 500, i));
  std::string before = pack(bundle, dir / "before.zip");
  fs::rename(small / "10400.dat", small / "11001.dat");
  std::string after = pack(bundle, dir / "after.zip");
  std::uint64_t directory = directory_of(after), changed = 0, blocks = 0;
  for (auto [first, end] : new_blocks(before, after))
    if (first < directory) changed += end - first, ++blocks;
  EXPECT_GT(blocks, 0u);
  EXPECT_LE(blocks, 3u);
  EXPECT_LE(changed, 8 * publish::ChunkLimits{}.small);
}

// Block starts and sizes of `bytes` cut with no layout at `limits`.
std::vector<Span> spans_of(const std::vector<std::uint64_t>& blocks) {
  std::vector<Span> spans;
  std::uint64_t at = 0;
  for (auto size : blocks) spans.push_back({at, at + size}), at += size;
  return spans;
}

// Replacing a stretch changes only the blocks between the content cuts beyond the
// cutter's reach of it: a content cut's decision looks only `reach` bytes away, and the
// stretch between two content cuts is split by those two alone.
TEST_F(Blocks, AReplacedStretchChangesOnlyTheBlocksWithinReachOfIt) {
  const publish::ChunkLimits limits = publish::limits_at(0);
  const std::string bytes = noise(6'000'000, 700);
  struct Case {
    std::string what;
    std::uint64_t at, removed;
    std::string added;
  };
  std::vector<Case> cases = {
      {"a byte changed", 2'000'000, 1, "?"},
      {"4 KiB overwritten", 3'000'123, 4096, noise(4096, 701)},
      {"100 KB overwritten", 1'000'000, 100'000, noise(100'000, 702)},
      {"100 KB inserted", 4'000'000, 0, noise(100'000, 703)},
      {"50 KB removed", 2'500'000, 50'000, ""},
      {"an asset replaced by a longer one", 3'500'000, 300'000, noise(420'000, 704)},
      {"300 KB of one byte", 1'700'000, 300'000, std::string(300'000, 'x')},
  };
  for (int i = 0; i < 12; ++i)  // small edits at spread places
    cases.push_back(
        {"8 bytes at edit " + std::to_string(i), 300'000 + i * 431'017ull, 8, noise(8, 710 + i)});
  const auto before = publish::content_cuts(bytes, {}, limits);
  std::set<std::string> known;
  for (auto [first, end] : spans_of(before))
    known.insert(release::hash(std::string_view(bytes).substr(first, end - first)));
  for (const auto& c : cases) {
    std::string after = bytes;
    after.replace(c.at, c.removed, c.added);
    const auto spans = spans_of(publish::content_cuts(after, {}, limits));
    const std::uint64_t change_end = c.at + std::max<std::uint64_t>(c.added.size(), 1);
    const Span around = reach_of_change(content_cuts_of(after, 0, after.size(), limits), c.at,
                                        change_end, after.size(), limits);
    std::size_t changed = 0;
    for (const Span& span : spans) {
      auto block = std::string_view(after).substr(span.first, span.end - span.first);
      if (known.contains(release::hash(block))) continue;
      ++changed;
      EXPECT_TRUE(span.first >= around.first && span.end <= around.end)
          << c.what << ": block " << span.first << "-" << span.end
          << " changed, the change's reach is " << around.first << "-" << around.end;
    }
    EXPECT_GT(changed, 0u) << c.what;
  }
}

// An edit costs the block it falls in, on average that block's size weighted by itself:
// blocks of even sizes keep forty scattered small edits near forty blocks.
TEST_F(Blocks, ScatteredSmallEditsCostLittleMoreThanABlockEach) {
  const publish::ChunkLimits limits = publish::limits_at(0);
  const std::string bytes = noise(24'000'000, 740);
  std::string after = bytes;
  constexpr int kEdits = 40;
  for (int i = 0; i < kEdits; ++i)
    after.replace(200'000 + i * 590'011ull, 4096, noise(4096, 741 + i));
  std::set<std::string> known;
  for (auto [first, end] : spans_of(publish::content_cuts(bytes, {}, limits)))
    known.insert(release::hash(std::string_view(bytes).substr(first, end - first)));
  std::uint64_t changed = 0;
  for (auto [first, end] : spans_of(publish::content_cuts(after, {}, limits)))
    if (!known.contains(release::hash(std::string_view(after).substr(first, end - first))))
      changed += end - first;
  // Blocks of sizes spread as content cuts alone spread them cost 1.9 averages an edit.
  EXPECT_LT(changed, kEdits * limits.avg * 7 / 5);
  EXPECT_GT(changed, kEdits * limits.avg * 3 / 4);
}

// The cut rule keeps its average and its bounds, at the smallest and the largest average.
TEST_F(Blocks, ContentBlocksAverageTheTargetAndLieBetweenTheReachAndTheLongest) {
  const std::string bytes = noise(24 << 20, 720);
  for (int level : {0, 3, 12, 20}) {
    const publish::ChunkLimits limits = publish::limits_at(level);
    const auto blocks = publish::content_cuts(bytes, {}, limits);
    const double mean = static_cast<double>(bytes.size()) / static_cast<double>(blocks.size());
    if (blocks.size() > 100) {  // the mean of a few hundred blocks strays a few per cent
      EXPECT_GT(mean, 0.9 * static_cast<double>(limits.avg)) << "level " << level;
      EXPECT_LT(mean, 1.1 * static_cast<double>(limits.avg)) << "level " << level;
    }
    ASSERT_GT(blocks.size(), 1u) << "level " << level;
    EXPECT_GE(*std::ranges::min_element(blocks.begin(), blocks.end() - 1), limits.reach())
        << "level " << level;  // the last block ends where the bytes do
    EXPECT_LE(std::ranges::max(blocks), limits.longest()) << "level " << level;
  }
}

// An archive described by its entries alone: stored entries of `size` bytes, one after
// another, each with a header of 100 bytes, and a directory of 100 bytes per entry.
publish::ArchivePlaces stored_entries(std::uint64_t count, std::uint64_t size) {
  publish::ArchivePlaces places;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    places.entries.push_back(
        {.header = at, .data = at + 100, .end = at + 100 + size, .name = std::to_string(i)});
    at += 100 + size;
  }
  places.directory = at;
  places.size = at + 100 * count;
  return places;
}

// The bytes the manifest of `places` would list at `limits`, roughly: one block per ZIP
// cut and one more per average (the publisher's own estimate counts finer).
std::uint64_t manifest_estimate(const publish::ArchivePlaces& places,
                                const publish::ChunkLimits& limits) {
  auto layout = publish::zip_layout(places, limits);
  std::uint64_t blocks = layout.forced.size() + 1 + places.size / limits.avg;
  return blocks * 91 + 1024;
}

TEST_F(Blocks, TheBlockSizeIsTheSmallestWhoseManifestFitsTheBudget) {
  struct Case {
    std::string what;
    publish::ArchivePlaces places;
    std::uint64_t avg_at_least, avg_at_most;
  };
  for (const auto& c : std::vector<Case>{
           {"a small game", stored_entries(20, 2'000'000), 64 << 10, 64 << 10},
           {"a game of 1 GB in large files", stored_entries(400, 2'500'000), 76 << 10, 108 << 10},
           {"a game of 1 GB in small files", stored_entries(100'000, 10'000), 64 << 10, 2 << 20},
           {"a game of 20 GB", stored_entries(2'000, 10'000'000), 1 << 20, 2 << 20},
       }) {
    auto limits = publish::chunk_limits(c.places);
    ASSERT_TRUE(limits) << c.what << ": " << limits.error().describe();
    EXPECT_GE(limits->avg, c.avg_at_least) << c.what;
    EXPECT_LE(limits->avg, c.avg_at_most) << c.what;
    EXPECT_LE(manifest_estimate(c.places, *limits), publish::kManifestBudget * 5 / 4) << c.what;
    if (limits->avg > (64 << 10)) {  // and the level below would not have fitted
      auto smaller = publish::limits_at(0);
      for (int level = 0; publish::limits_at(level + 1).avg < limits->avg; ++level)
        smaller = publish::limits_at(level + 1);
      EXPECT_GT(manifest_estimate(c.places, smaller), publish::kManifestBudget * 9 / 10) << c.what;
    }
  }
  // Past what even the ceiling holds, the cut is refused.
  EXPECT_FALSE(publish::chunk_limits(stored_entries(4'000, 20'000'000)));
}

// A folder renamed and files moved to another: their data blocks are the old ones, only
// their local headers and the directory are new.
TEST_F(Blocks, RenamedAndMovedEntriesCostTheirHeadersAndTheDirectory) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& contents)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"a folder renamed",
            [](const fs::path& contents) { fs::rename(contents / "Maps", contents / "Levels"); }},
           {"files moved to another folder",
            [](const fs::path& contents) {
              for (int i = 0; i < 30; i += 3)
                fs::rename(contents / "Maps" / ("map" + std::to_string(i) + ".umap"),
                           contents / "Resources" / ("map" + std::to_string(i) + ".umap"));
            }},
       }) {
    fs::remove_all(dir / "game");
    auto bundle = make_game(dir / "game", 6, 500'000);
    for (int i = 0; i < 30; ++i)
      test::write_file(bundle / "Contents" / "Maps" / ("map" + std::to_string(i) + ".umap"),
                       noise(40'000 + i * 1'000, 730 + i));
    std::string before = pack(bundle, dir / "before.zip");
    c.change(bundle / "Contents");
    std::string after = pack(bundle, dir / "after.zip");
    auto limits = publish::chunk_limits(publish::archive_places(after).value());
    ASSERT_TRUE(limits);
    std::uint64_t directory = directory_of(after), changed = 0;
    for (auto [first, end] : new_blocks(before, after))
      if (first < directory) changed += end - first;
    // 30 headers of under 100 bytes, and the small entries (the folders') around them.
    EXPECT_LE(changed, 30 * 100 + 4 * limits->small) << c.what;
  }
}

// A range that starts at one of the whole archive's cuts is cut as the whole is there:
// a release that extends an earlier one can keep the earlier blocks and cut the rest.
TEST_F(Blocks, ARangeFromACutOfTheWholeGetsTheWholesBlocks) {
  std::string archive = pack(make_game(dir / "game", 8, 900'000), dir / "game.zip");
  auto places = publish::archive_places(archive);
  ASSERT_TRUE(places);
  auto limits = publish::chunk_limits(*places);
  ASSERT_TRUE(limits);
  const auto whole = spans_of(blocks_of(archive));
  const std::uint64_t first = places->entries[places->entries.size() / 2].header;
  auto from = std::ranges::find(whole, first, &Span::first);
  ASSERT_NE(from, whole.end());
  auto range = publish::range_blocks(archive, first, archive.size(), *limits);
  ASSERT_TRUE(range) << range.error().describe();
  std::vector<std::uint64_t> expected;
  for (auto it = from; it != whole.end(); ++it) expected.push_back(it->end - it->first);
  EXPECT_EQ(*range, expected);
  EXPECT_FALSE(publish::range_blocks(archive, 10, archive.size() + 1, *limits));
}

}  // namespace
}  // namespace kv
