#include "download/blocks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/messages.hpp"
#include "download/fixture.hpp"
#include "platform/files.hpp"
#include "servers/fault_server.hpp"

namespace kv::test {
namespace {

using download::download_archive;
using File = platform::Descriptor;
using download::Previous;
using download::Source;
using Kind = Fault::Kind;

constexpr std::size_t kBlocks = 8;
const std::string kArchivePath = "/ZizarovoDevi-Game.zip";

struct Event {
  std::uint64_t done, fetched;
  friend bool operator==(const Event&, const Event&) = default;
};

// A served archive of eight 64 KiB blocks (the last one shorter), a partial file in
// a game folder, and what the download reported.
class BlockDownload : public testing::Test {
 protected:
  BlockDownload() { write_file(served / release.archive, archive); }

  Source source(download::HttpSettings settings = generous_limits()) {
    auto made = Source::configured(config_for(server.base(), server.ca_file()), settings);
    EXPECT_TRUE(made) << made.error().describe();
    return std::move(*made);
  }

  Result<void> download(const Previous* previous = nullptr,
                        download::HttpSettings settings = generous_limits(),
                        std::stop_token stop = {}) {
    events.clear();
    return download_archive(
        source(settings), release, partial, previous,
        [this](std::uint64_t done, std::uint64_t fetched) {
          events.push_back({done, fetched});
        },
        std::move(stop));
  }

  std::uint64_t offset_of(std::size_t block) const { return block * kBlock; }

  // The Range header of every archive request, as "first-last".
  std::vector<std::string> ranges() const {
    std::vector<std::string> asked;
    for (const auto& seen : server.requests_for(kArchivePath))
      asked.push_back(seen.header("Range").value_or("none").substr(6));
    return asked;
  }

  std::string span(std::size_t first_block, std::size_t last_block) const {
    std::uint64_t last = std::min<std::uint64_t>(offset_of(last_block + 1), archive.size()) - 1;
    return std::to_string(offset_of(first_block)) + "-" + std::to_string(last);
  }

  std::string partial_bytes() const { return read_file(partial); }

  // What the partial file holds, one letter per block: 'a' the archive's block in its
  // place, '-' nothing (never written: zeros, or past the file's end), 'x' anything else.
  std::string held() const {
    const std::string bytes = partial_bytes();
    std::string letters;
    for (std::uint64_t at = 0, i = 0; at < archive.size(); at += release.chunks[i++].size) {
      const std::size_t size = release.chunks[i].size;
      const std::string_view in_file =
          at < bytes.size() ? std::string_view(bytes).substr(at, size) : std::string_view();
      if (in_file == std::string_view(archive).substr(at, size))
        letters += 'a';
      else
        letters += std::ranges::all_of(in_file, [](char c) { return c == 0; }) ? '-' : 'x';
    }
    return letters;
  }

  // The first `count` blocks are in place, the next one is not, and whatever else the
  // file holds are whole blocks of the archive in their places.
  void expect_kept_up_to(std::size_t count) const {
    const std::string letters = held();
    EXPECT_EQ(letters.substr(0, count + 1), std::string(count, 'a') + "-") << letters;
    EXPECT_EQ(letters.find('x'), std::string::npos) << letters;
  }

  TempDir served;
  TempDir game;
  FaultServer server{served.path()};
  std::string archive = archive_bytes(kBlocks * kBlock - 1000);
  release::Release release = release_of(archive);
  std::filesystem::path partial = game / "download.partial";
  std::vector<Event> events;
};

TEST_F(BlockDownload, FreshDownloadIsOneRequestForTheWholeArchive) {
  auto result = download();
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges(), std::vector<std::string>{span(0, kBlocks - 1)});
  ASSERT_EQ(events.size(), kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    std::uint64_t end = std::min<std::uint64_t>(offset_of(i + 1), archive.size());
    EXPECT_EQ(events[i], (Event{end, end}));
  }
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "identity");
}

// Paced by bytes, a report comes once that many more are verified, and the last one
// always says the whole archive is done.
TEST_F(BlockDownload, PacedReportsComeEverySoManyBytesAndAtTheEnd) {
  auto result = download::download_after(
      source(), release, partial, {},
      [&](std::uint64_t done, std::uint64_t fetched) {
        events.push_back({done, fetched});
      },
      {}, {}, nullptr, download::ReportPace{.bytes = 3 * kBlock});
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(events, (std::vector<Event>{{offset_of(3), offset_of(3)},
                                        {offset_of(6), offset_of(6)},
                                        {archive.size(), archive.size()}}));
}

TEST_F(BlockDownload, WholeFileAnswerIsAcceptedForAFreshDownload) {
  server.set_fault(kArchivePath, Fault::of(Kind::whole_file));
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
}

TEST_F(BlockDownload, LongerBodyThanAskedStillYieldsTheArchive) {
  server.set_fault(kArchivePath, Fault::of(Kind::longer_body, 100'000));
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
}

TEST_F(BlockDownload, ResumeAsksOnlyForTheMissingTail) {
  write_file(partial, archive.substr(0, offset_of(3) + 500));  // three blocks and a torn fourth
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges(), std::vector<std::string>{span(3, kBlocks - 1)});
  EXPECT_EQ(events[2], (Event{offset_of(3), 0}));
  EXPECT_EQ(events.back(), (Event{archive.size(), archive.size() - offset_of(3)}));
}

// Bytes of storage the file holds, past its end too.
std::uint64_t allocated(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// The blocks in place are a clone of the installed archive and the rest is appended to
// it: the room for what is appended is taken before the first of it is written, and
// only that, so that no file system reserves more ahead of the growing file.
TEST_F(BlockDownload, AllocatesWhatFollowsTheBlocksInPlaceBeforeWritingIt) {
  {
    auto probe = File::open(game / "probe", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(probe);
    if (!platform::allocate_ahead(probe->get(), 0, kBlock))
      GTEST_SKIP() << "this file system cannot allocate ahead";
  }
  write_file(partial, archive.substr(0, offset_of(3)));
  std::optional<std::uint64_t> before_appending;
  auto done = download::download_after(
      source(), release, partial, {},
      [&](std::uint64_t done, std::uint64_t fetched) {
        if (!before_appending) before_appending = allocated(partial);
        events.push_back({done, fetched});
      },
      {}, download::InPlace{.blocks = 3});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(events.front(), (Event{offset_of(3), 0}));
  EXPECT_EQ(ranges(), std::vector<std::string>{span(3, kBlocks - 1)});
  ASSERT_TRUE(before_appending);
  EXPECT_GE(*before_appending, archive.size()) << "room for the appended blocks, taken at once";
  EXPECT_LT(allocated(partial), archive.size() + kBlock) << "no more than the archive";
}

TEST_F(BlockDownload, ResumeRefusesAWholeFileAnswer) {
  write_file(partial, archive.substr(0, offset_of(3)));
  server.set_fault(kArchivePath, Fault::of(Kind::whole_file));
  EXPECT_EQ(outcome_of(download()), en(msg::wrong_range));
  server.set_fault(kArchivePath, Fault::of(Kind::star_total));
  EXPECT_EQ(outcome_of(download()), en(msg::wrong_range));
  EXPECT_EQ(partial_bytes(), archive.substr(0, offset_of(3)));
}

TEST_F(BlockDownload, CompletePartialFileNeedsNoRequest) {
  write_file(partial, archive + "trailing bytes of a longer, older file");
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_TRUE(ranges().empty());
  ASSERT_EQ(events.size(), kBlocks);
  EXPECT_EQ(events.back(), (Event{archive.size(), 0}));
}

// The blocks after a damaged one stay in place: only the damaged block is asked for.
TEST_F(BlockDownload, DamagedBlockAloneIsFetchedAgain) {
  std::string damaged = archive;
  damaged[offset_of(1) + 7] ^= 1;
  write_file(partial, damaged);
  server.set_fault(kArchivePath, Fault::with_status(500));
  EXPECT_EQ(outcome_of(download()), en(msg::cannot_download));
  EXPECT_EQ(held(), "axaaaaaa");
  EXPECT_EQ(ranges(), std::vector<std::string>{span(1, 1)});

  server.clear_faults();
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges().back(), span(1, 1));
}

// A partial file an earlier attempt left, one letter per block: 'a' the archive's block,
// '-' never written (a hole, or past the end when at the end), '0' zeros written there
// (what a file system that calls every byte data shows for a hole), 'x' the archive's
// block with one byte wrong. The resume reads in place and keeps every block that
// verifies, wherever it lies, and asks for exactly the others, each once.
struct LeftBehind {
  std::string name;
  std::string layout;
  std::vector<std::pair<std::size_t, std::size_t>> asked;  // block spans
};

class PartialLayout : public BlockDownload, public testing::WithParamInterface<LeftBehind> {};

TEST_P(PartialLayout, ResumeKeepsEveryBlockThatVerifiesAndAsksForTheRest) {
  const std::string& layout = GetParam().layout;
  {
    auto file = File::open(partial, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(file);
    for (std::size_t i = 0; i < layout.size(); ++i) {
      std::string block = archive.substr(offset_of(i), kBlock);
      if (layout[i] == '0') block.assign(block.size(), '\0');
      if (layout[i] == 'x') block[100] ^= 1;
      if (layout[i] != '-') {
        ASSERT_TRUE(file->write_at(offset_of(i), block));
      }
    }
  }
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
  std::vector<std::string> expected;
  for (const auto& [first, last] : GetParam().asked) expected.push_back(span(first, last));
  EXPECT_EQ(ranges(), expected);
  std::uint64_t fetched = 0;
  for (const auto& [first, last] : GetParam().asked)
    fetched += std::min<std::uint64_t>(offset_of(last + 1), archive.size()) - offset_of(first);
  EXPECT_EQ(events.back(), (Event{archive.size(), fetched}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialLayout,
    testing::Values(LeftBehind{"HolesBetweenKeptBlocks", "aa-a--a", {{2, 2}, {4, 5}, {7, 7}}},
                    LeftBehind{"KeptBlocksAfterTheFirstHole", "-aaa-aaa", {{0, 0}, {4, 4}}},
                    LeftBehind{"ZerosWrittenForMissingBlocks", "aa0aaa0a", {{2, 2}, {6, 6}}},
                    LeftBehind{"ZerosThenAWrongBlock", "a0axa0", {{1, 1}, {3, 3}, {5, 7}}},
                    LeftBehind{"WrongBlockPastAHole", "a-axa", {{1, 1}, {3, 3}, {5, 7}}}),
    [](const auto& info) { return info.param.name; });

// The previous build shares blocks 2 and 5 with the new one; its other blocks differ.
class BlockReuse : public BlockDownload {
 protected:
  BlockReuse() {
    old_archive = archive_bytes(archive.size() + 3000, 7);
    for (std::size_t block : {2, 5})
      old_archive.replace(offset_of(block) + 3000, kBlock, archive, offset_of(block), kBlock);
    // The old archive's blocks start 3000 bytes later, so the shared ones sit at other
    // offsets than in the new archive.
    old_release.chunks = {{3000, release::hash(std::string_view(old_archive).substr(0, 3000))}};
    for (std::uint64_t at = 3000; at < old_archive.size(); at += kBlock) {
      std::uint64_t size = std::min<std::uint64_t>(kBlock, old_archive.size() - at);
      old_release.chunks.push_back(
          {size, release::hash(std::string_view(old_archive).substr(at, size))});
    }
    write_file(game / "cache.zip", old_archive);
  }

  Result<void> download_with_previous() {
    auto opened = File::open(game / "cache.zip", O_RDONLY);
    EXPECT_TRUE(opened);
    old_file = std::move(*opened);
    Previous previous{old_release, old_file};
    return download(&previous);
  }

  std::string old_archive;
  release::Release old_release;
  File old_file;
};

TEST_F(BlockReuse, SharedBlocksAreCopiedAndRunsAreFetchedBetweenThem) {
  ASSERT_TRUE(download_with_previous());
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges(), (std::vector<std::string>{span(0, 1), span(3, 4), span(6, kBlocks - 1)}));
  EXPECT_EQ(events.back().fetched, archive.size() - 2 * kBlock);
  EXPECT_EQ(events[2].fetched, events[1].fetched);
}

// The verified count, which the player's speed is measured on, holds only the blocks that
// came from the server: the shared ones copied from the previous build add nothing.
TEST_F(BlockReuse, OnlyFetchedBlocksCountAsVerified) {
  auto opened = File::open(game / "cache.zip", O_RDONLY);
  ASSERT_TRUE(opened);
  const Previous previous{old_release, *opened};
  download::VerifiedCount verified{0};
  auto done = download::download_after(source(), release, partial, std::span(&previous, 1), {}, {},
                                       {}, &verified);
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(verified.load(), archive.size() - 2 * kBlock);
}

TEST_F(BlockReuse, SharedBlockThatNoLongerVerifiesIsDownloaded) {
  std::string damaged = old_archive;
  damaged[offset_of(5) + 3000 + 10] ^= 1;
  write_file(game / "cache.zip", damaged);
  ASSERT_TRUE(download_with_previous());
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges(), (std::vector<std::string>{span(0, 1), span(3, 4), span(5, kBlocks - 1)}));
}

// Blocks 4 and 6 hold the same bytes as block 1.
struct RepeatCase {
  std::string name;
  std::size_t kept_blocks;                                   // of the partial file
  std::vector<std::pair<std::size_t, std::size_t>> fetched;  // block runs asked for
};

[[maybe_unused]] void PrintTo(const RepeatCase& c, std::ostream* out) {
  *out << c.name;
}

class RepeatedBlocks : public BlockDownload, public testing::WithParamInterface<RepeatCase> {
 protected:
  RepeatedBlocks() {
    for (std::size_t block : {4, 6})
      archive.replace(offset_of(block), kBlock, archive, kBlock, kBlock);
    release = release_of(archive);
    write_file(served / release.archive, archive);
  }
};

TEST_P(RepeatedBlocks, AreFetchedOnceAndCopied) {
  const RepeatCase& c = GetParam();
  write_file(partial, archive.substr(0, offset_of(c.kept_blocks)));
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
  std::vector<std::string> expected;
  for (auto [first, last] : c.fetched) expected.push_back(span(first, last));
  EXPECT_EQ(ranges(), expected);
  ASSERT_EQ(events.size(), kBlocks);
  EXPECT_EQ(events.back().fetched, archive.size() - offset_of(c.kept_blocks) - 2 * kBlock);
  EXPECT_EQ(events[4].fetched, events[3].fetched) << "the copy is not fetched";
}

INSTANTIATE_TEST_SUITE_P(Cases, RepeatedBlocks,
                         testing::Values(RepeatCase{"Fresh", 0, {{0, 3}, {5, 5}, {7, 7}}},
                                         RepeatCase{"Resumed", 3, {{3, 3}, {5, 5}, {7, 7}}}),
                         [](const auto& info) { return info.param.name; });

// A partial file whose block is damaged, in a download that may also take that block
// from the previous build: the block comes from the first origin whose bytes verify, and
// the blocks in place after it stay.
struct DamagedInPlace {
  std::string name;
  std::size_t kept_blocks;  // of the partial file
  std::size_t damaged;      // block damaged in the partial file
  bool previous_damaged;    // the previous build's copy of it is damaged too
  std::vector<std::pair<std::size_t, std::size_t>> fetched;  // block runs asked for
};

[[maybe_unused]] void PrintTo(const DamagedInPlace& c, std::ostream* out) {
  *out << c.name;
}

class DamagedPartial : public BlockReuse, public testing::WithParamInterface<DamagedInPlace> {};

TEST_P(DamagedPartial, TakesEachBlockFromTheFirstOriginThatVerifies) {
  const DamagedInPlace& c = GetParam();
  std::string kept = archive.substr(0, offset_of(c.kept_blocks));
  kept[offset_of(c.damaged) + 5] ^= 1;
  write_file(partial, kept);
  if (c.previous_damaged) {
    std::string old = old_archive;
    old[offset_of(c.damaged) + 3000 + 5] ^= 1;
    write_file(game / "cache.zip", old);
  }
  ASSERT_TRUE(download_with_previous());
  EXPECT_EQ(partial_bytes(), archive);
  std::vector<std::string> expected;
  for (auto [first, last] : c.fetched) expected.push_back(span(first, last));
  EXPECT_EQ(ranges(), expected);
  // The report runs block by block without a gap or a repeat, whatever was retried.
  ASSERT_EQ(events.size(), kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i)
    EXPECT_EQ(events[i].done, std::min<std::uint64_t>(offset_of(i + 1), archive.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPartial,
    testing::Values(
        DamagedInPlace{"SharedBlockFromThePrevious", 4, 2, false, {{4, 4}, {6, kBlocks - 1}}},
        DamagedInPlace{
            "SharedBlockDamagedThereToo", 4, 2, true, {{2, 2}, {4, 4}, {6, kBlocks - 1}}},
        DamagedInPlace{"LaterSharedBlock", kBlocks, 5, false, {}},
        DamagedInPlace{"UnsharedBlock", kBlocks, 3, false, {{3, 3}}}),
    [](const auto& info) { return info.param.name; });

struct BrokenStream {
  Fault fault;
  std::string notice;
};

// Readable CTest names for the table's rows.
[[maybe_unused]] void PrintTo(const BrokenStream& c, std::ostream* out) {
  *out << static_cast<int>(c.fault.kind) << " at " << c.fault.at;
}

class BrokenTransfer : public BlockDownload, public testing::WithParamInterface<BrokenStream> {};

TEST_P(BrokenTransfer, KeepsOnlyVerifiedBlocksAndReportsNoneFromTheFaultOn) {
  server.set_fault(kArchivePath, GetParam().fault);
  EXPECT_EQ(outcome_of(download(nullptr, short_limits())),
            GetParam().notice);  // a stall among them
  // Blocks the stream brought after a corrupt one verify and stay; nothing else does.
  expect_kept_up_to(2);
  EXPECT_EQ(events.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenTransfer,
                         testing::Values(BrokenStream{Fault::of(Kind::stall, 2 * kBlock + 100),
                                                      en(msg::download_interrupted)},
                                         BrokenStream{Fault::of(Kind::drop, 2 * kBlock + 100),
                                                      en(msg::download_interrupted)},
                                         BrokenStream{Fault::of(Kind::corrupt, 2 * kBlock + 100),
                                                      en(msg::block_verification_failed)}));

// Threads of this process, from the kernel's own count.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// The process's thread count once it has fallen back to `before`, or what it still is
// after a generous wait. A joined thread is counted until the kernel has reaped it,
// which comes a little after the join returns: long after on a busy machine under
// ThreadSanitizer.
int threads_back_to(int before) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int now = thread_count();
  while (now > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = thread_count();
  }
  return now;
}

constexpr std::size_t kSpreadBlocks = 24;
constexpr std::uint64_t kPiece = 2 * kBlock;
constexpr std::size_t kPieces = kSpreadBlocks / 2;

download::HttpSettings patient_but_short_read() {
  download::HttpSettings settings = short_limits();
  settings.resolve = settings.connect = settings.head = 10s;
  return settings;
}

// A longer archive whose runs are fetched in pieces of two blocks over four connections.
class SpreadDownload : public BlockDownload {
 protected:
  SpreadDownload() {
    archive = archive_bytes(kSpreadBlocks * kBlock - 1000, 3);
    release = release_of(archive);
    write_file(served / release.archive, archive);
  }

  // Four connections and their TLS handshakes at once take a while on a busy machine
  // under a sanitizer: the short limit is kept for the stalls these tests are about.
  static download::HttpSettings spread(download::HttpSettings settings = patient_but_short_read()) {
    settings.connections = 4;
    settings.piece = kPiece;
    settings.spread_below = UINT64_MAX;  // loopback is fast: spread from the start anyway
    return settings;
  }

  Result<void> download_spread(const Previous* previous = nullptr,
                               download::HttpSettings settings = spread()) {
    return download(previous, settings);
  }

  // The pieces of blocks first..last, as ranges.
  std::vector<std::string> pieces(std::size_t first, std::size_t last) const {
    std::vector<std::string> asked;
    for (std::size_t block = first; block <= last; block += 2)
      asked.push_back(span(block, std::min(block + 1, last)));
    return asked;
  }

  std::vector<std::string> sorted_ranges() const {
    auto asked = ranges();
    std::ranges::sort(asked, [](const std::string& a, const std::string& b) {
      return std::stoull(a) < std::stoull(b);
    });
    return asked;
  }

  std::size_t connections_seen() const {
    std::set<int> ports;
    for (const auto& seen : server.requests_for(kArchivePath)) ports.insert(seen.remote_port);
    return ports.size();
  }

  // The report ran block by block, in order, up to block `count`, with every block
  // counted as fetched.
  void expect_reported_in_order(std::size_t count) const {
    ASSERT_EQ(events.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t end = std::min<std::uint64_t>(offset_of(i + 1), archive.size());
      EXPECT_EQ(events[i], (Event{end, end})) << "block " << i;
    }
  }
};

TEST_F(SpreadDownload, FreshDownloadAsksForEveryPieceOnceOverSeveralConnections) {
  // The first piece stalls once: every later piece is in before it, over the other
  // connections, and the first is asked for again, from its second block.
  server.set_fault(kArchivePath, Fault::of(Kind::stall, kBlock + 100).only_from(0, 1));
  const int threads = thread_count();
  auto result = download_spread();
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  expect_reported_in_order(kSpreadBlocks);
  std::vector<std::string> expected = pieces(0, kSpreadBlocks - 1);
  expected.insert(expected.begin() + 1, span(1, 1));
  EXPECT_EQ(sorted_ranges(), expected);
  EXPECT_GE(connections_seen(), 2u);
  EXPECT_EQ(threads_back_to(threads), threads);
}

// Blocks are counted as verified when they pass their check, in whatever order the
// connections complete them, not when they are written: while the stalled first piece
// is asked for again, every later piece is in and counted.
TEST_F(SpreadDownload, VerifiedBytesCountBlocksAsTheyPassNotAsTheyAreWritten) {
  server.set_fault(kArchivePath, Fault::of(Kind::stall, kBlock + 100).only_from(0, 1));
  download::VerifiedCount verified{0};
  std::vector<std::uint64_t> verified_when_written;
  auto done = download::download_after(
      source(spread()), release, partial, {},
      [&](std::uint64_t, std::uint64_t) { verified_when_written.push_back(verified.load()); }, {},
      {}, &verified);
  ASSERT_TRUE(done) << done.error().describe();
  ASSERT_EQ(verified_when_written.size(), kSpreadBlocks);
  EXPECT_EQ(verified_when_written[1], archive.size()) << "the second block, the stalled one";
  EXPECT_EQ(verified.load(), archive.size()) << "each block counted once";
}

TEST_F(SpreadDownload, ServerIgnoringRangesIsReadOverOneConnection) {
  server.set_fault(kArchivePath, Fault::of(Kind::whole_file));
  auto result = download_spread();
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges(), std::vector<std::string>{span(0, 1)}) << "its answer held the whole archive";
  expect_reported_in_order(kSpreadBlocks);

  // Resuming, a whole archive for a range that does not start at 0 is refused as ever.
  write_file(partial, archive.substr(0, offset_of(3)));
  EXPECT_EQ(outcome_of(download_spread()), en(msg::wrong_range));
  EXPECT_EQ(partial_bytes(), archive.substr(0, offset_of(3)));
}

TEST_F(SpreadDownload, ShortRunsBetweenSharedBlocksAreOneRequestEach) {
  // The previous build holds blocks 1 and 21: runs 0, 2–20 and 22–23, the last one a
  // single piece.
  std::string old_archive = archive_bytes(archive.size(), 9);
  for (std::size_t block : {1, 21})
    old_archive.replace(offset_of(block), kBlock, archive, offset_of(block), kBlock);
  write_file(game / "cache.zip", old_archive);
  release::Release old_release = release_of(old_archive);
  auto old_file = File::open(game / "cache.zip", O_RDONLY);
  ASSERT_TRUE(old_file);
  Previous previous{old_release, *old_file};
  ASSERT_TRUE(download_spread(&previous));
  EXPECT_EQ(partial_bytes(), archive);
  std::vector<std::string> expected{span(0, 0)};
  for (const auto& piece : pieces(2, 20)) expected.push_back(piece);
  expected.push_back(span(22, kSpreadBlocks - 1));
  EXPECT_EQ(sorted_ranges(), expected);
  EXPECT_EQ(events.back().fetched, archive.size() - 2 * kBlock);
}

struct LaterFault {
  std::string name;
  Fault fault;  // for the piece that starts at block 6 only
  std::string notice;
};

[[maybe_unused]] void PrintTo(const LaterFault& c, std::ostream* out) {
  *out << c.name;
}

class FaultInALaterPiece : public SpreadDownload, public testing::WithParamInterface<LaterFault> {};

// Whichever connection meets it, the first fault in archive order ends the download:
// every block before it is written and reported, nothing after it is reported, only
// whole verified blocks after it are kept, and no thread stays behind.
TEST_P(FaultInALaterPiece, KeepsEveryBlockBeforeItAndOnlyWholeBlocksAfter) {
  const int threads = thread_count();
  server.set_fault(kArchivePath, GetParam().fault.only_from(offset_of(6)));
  EXPECT_EQ(outcome_of(download_spread()), GetParam().notice);
  expect_kept_up_to(6);
  expect_reported_in_order(6);
  EXPECT_EQ(threads_back_to(threads), threads);

  server.clear_faults();
  ASSERT_TRUE(download_spread());
  EXPECT_EQ(partial_bytes(), archive);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInALaterPiece,
    testing::Values(
        LaterFault{"Corrupt", Fault::of(Kind::corrupt, 100), en(msg::block_verification_failed)},
        LaterFault{"DroppedTwice", Fault::of(Kind::drop, 100), en(msg::download_interrupted)},
        LaterFault{"StalledTwice", Fault::of(Kind::stall, 100), en(msg::download_interrupted)},
        LaterFault{"ServerError", Fault::with_status(500), en(msg::cannot_download)},
        LaterFault{"OtherRange", Fault::of(Kind::other_range), en(msg::wrong_range)}),
    [](const auto& info) { return info.param.name; });

struct LargePiece {
  std::string name;
  std::size_t archive_size;
  std::uint64_t block;
  std::uint64_t piece;
};

[[maybe_unused]] void PrintTo(const LargePiece& c, std::ostream* out) {
  *out << c.name;
}

class PieceLargerThanTheLine : public SpreadDownload,
                               public testing::WithParamInterface<LargePiece> {};

// A piece's blocks wait in the line until the whole piece is handed to a connection, so
// a piece asked for larger than the line holds, in bytes (its arena is at most 32 MiB)
// or in blocks (1,024 at most in flight), would wait for room that only it could free.
// It is cut to what the line holds, and the archive comes whole.
TEST_P(PieceLargerThanTheLine, IsCutToWhatTheLineHolds) {
  const auto& row = GetParam();
  archive = archive_bytes(row.archive_size, 5);
  release = release_of(archive, row.block);
  write_file(served / release.archive, archive);
  auto settings = spread();
  settings.piece = row.piece;
  auto result = download_spread(nullptr, settings);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_GE(ranges().size(), 2u) << "the run was spread over pieces";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceLargerThanTheLine,
    testing::Values(LargePiece{"MoreBytesThanTheArena", 34 << 20, 1 << 20, 33 << 20},
                    LargePiece{"MoreBlocksThanTheLineHolds", 2 << 20, 1024, 1536 << 10}),
    [](const auto& info) { return info.param.name; });

// Two faults: the one earlier in the archive is the one reported, even when the later
// one is met first.
TEST_F(SpreadDownload, TheFirstFaultInArchiveOrderWins) {
  server.set_fault(kArchivePath, Fault::of(Kind::stall, 100).only_from(offset_of(2)));
  server.add_fault(kArchivePath, Fault::of(Kind::corrupt, 100).only_from(offset_of(8)));
  EXPECT_EQ(outcome_of(download_spread()), en(msg::download_interrupted));
  expect_kept_up_to(2);
  expect_reported_in_order(2);
}

// The piece of blocks 4–5 stalls while every other piece comes: a pause then ends every
// connection at once, and keeps every block received, so the resumed download asks for
// blocks 4–5 alone.
TEST_F(SpreadDownload, StopEndsEveryConnectionAtOnceAndKeepsEveryBlockReceived) {
  server.set_fault(kArchivePath, Fault::of(Kind::stall, 100).only_from(offset_of(4)));
  const std::string all_but_the_stalled = "aaaa--" + std::string(kSpreadBlocks - 6, 'a');
  const int threads = thread_count();
  std::stop_source stop;
  std::jthread stopper([&] {
    while (held() != all_but_the_stalled) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = download(nullptr, spread(download::HttpSettings::shipped()), stop.get_token());
  auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_stopped()) << result.error().describe();
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(held(), all_but_the_stalled);
  expect_reported_in_order(4);
  EXPECT_EQ(threads_back_to(threads), threads);

  server.clear_faults();
  const std::size_t asked_before = ranges().size();
  ASSERT_TRUE(download_spread());
  EXPECT_EQ(partial_bytes(), archive);
  const auto asked = ranges();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + asked_before, asked.end()),
            std::vector<std::string>{span(4, 5)});
  EXPECT_EQ(events.back().fetched, offset_of(6) - offset_of(4));
}

// One cap for all connections together: four connections take no more than one would.
// (A lower bound only: a busy machine may always be slower.)
TEST_F(SpreadDownload, SpeedCapHoldsForAllConnectionsTogether) {
  Source capped = source(spread());
  constexpr std::uint64_t kCap = 512 * 1024;
  capped.cap_speed(kCap);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(download_archive(capped, release, partial, nullptr, {}));
  EXPECT_EQ(partial_bytes(), archive);
  // A quarter second's worth may come at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::duration<double>((archive.size() - kCap / 4) / double(kCap)) * 0.9);
}

// A cap lifted while the download runs lets it finish at once: under the first cap it
// would take more than 20 seconds.
TEST_F(SpreadDownload, SpeedCapChangesWhileRunning) {
  Source capped = source(spread());
  capped.cap_speed(64 * 1024);
  auto started = std::chrono::steady_clock::now();
  bool lifted = false;
  ASSERT_TRUE(
      download_archive(capped, release, partial, nullptr, [&](std::uint64_t, std::uint64_t) {
        if (!std::exchange(lifted, true)) capped.cap_speed(0);
      }));
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// A run starts on one connection and takes more only while each connection comes slower
// than the near pace: here, a line that is always fast enough or always too slow.
class GrowingSpread : public SpreadDownload {
 protected:
  download::HttpSettings growing(std::uint64_t spread_below) {
    download::HttpSettings settings = spread();
    settings.spread_below = spread_below;
    settings.on_spread = [this](std::size_t connections, std::uint64_t) {
      std::lock_guard lock(told_mutex);
      told.push_back(connections);
    };
    return settings;
  }
  std::mutex told_mutex;
  std::vector<std::size_t> told;
};

TEST_F(GrowingSpread, AFastLineIsReadOverOneConnectionInOneRequest) {
  const int threads = thread_count();
  auto result = download(nullptr, growing(0));
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  expect_reported_in_order(kSpreadBlocks);
  EXPECT_EQ(ranges(), std::vector<std::string>{span(0, kSpreadBlocks - 1)});
  EXPECT_EQ(connections_seen(), 1u);
  EXPECT_EQ(told, std::vector<std::size_t>{1});
  EXPECT_EQ(threads_back_to(threads), threads);
}

TEST_F(GrowingSpread, ASlowLineGetsEveryConnection) {
  // Each connection brings half a block per 100 ms: far below any near pace.
  server.set_fault(kArchivePath, Fault::of(Kind::slow, kBlock / 2));
  const int threads = thread_count();
  auto result = download(nullptr, growing(1'000'000'000));
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  expect_reported_in_order(kSpreadBlocks);
  EXPECT_EQ(told, (std::vector<std::size_t>{1, 4}));
  EXPECT_GE(connections_seen(), 2u);
  // The run's one request serves the first piece: nothing of it is asked for again.
  EXPECT_EQ(ranges().front(), span(0, kSpreadBlocks - 1));
  EXPECT_EQ(std::ranges::count(ranges(), span(0, 1)), 0);
  EXPECT_EQ(threads_back_to(threads), threads);
}

TEST_F(GrowingSpread, ALaterRunSpreadsAtOnceOnceALineWasFoundSlow) {
  // The previous build holds block 12: runs 0–11 and 13–23. The first run starts as one
  // request and spreads; the second asks for its pieces over the connections at once.
  std::string old_archive = archive_bytes(archive.size(), 9);
  old_archive.replace(offset_of(12), kBlock, archive, offset_of(12), kBlock);
  write_file(game / "cache.zip", old_archive);
  release::Release old_release = release_of(old_archive);
  auto old_file = File::open(game / "cache.zip", O_RDONLY);
  ASSERT_TRUE(old_file);
  Previous previous{old_release, *old_file};
  server.set_fault(kArchivePath, Fault::of(Kind::slow, kBlock / 2));
  auto result = download(&previous, growing(1'000'000'000));
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(told, (std::vector<std::size_t>{1, 4}));
  const auto asked = ranges();
  EXPECT_EQ(asked.front(), span(0, 11));
  const std::vector<std::string> later = pieces(13, kSpreadBlocks - 1);
  for (const auto& range : asked) {
    if (std::stoull(range) >= offset_of(13)) {
      EXPECT_NE(std::ranges::find(later, range), later.end()) << range;
    }
  }
}

struct LoneFault {
  std::string name;
  std::vector<Fault> faults;
  std::string notice;  // empty: the download succeeds
  std::vector<std::string> asked;
};

[[maybe_unused]] void PrintTo(const LoneFault& c, std::ostream* out) {
  *out << c.name;
}

class FaultOnTheLoneConnection : public GrowingSpread,
                                 public testing::WithParamInterface<LoneFault> {};

// The run's one request breaks at block 6: it is asked for once more from there; a
// second failure ends the download with every block before it kept.
TEST_P(FaultOnTheLoneConnection, IsRetriedOnceFromTheBlockItBrokeIn) {
  const int threads = thread_count();
  for (const Fault& fault : GetParam().faults) server.add_fault(kArchivePath, fault);
  auto result = download(nullptr, growing(0));
  if (GetParam().notice.empty()) {
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(partial_bytes(), archive);
    expect_reported_in_order(kSpreadBlocks);
  } else {
    EXPECT_EQ(outcome_of(result), GetParam().notice);
    expect_kept_up_to(6);
    expect_reported_in_order(6);
  }
  EXPECT_EQ(ranges(), GetParam().asked);
  EXPECT_EQ(threads_back_to(threads), threads);
}

constexpr std::uint64_t kInBlock6 = 6 * kBlock + 100;

std::vector<std::string> lone_asked(std::vector<std::size_t> firsts) {
  std::vector<std::string> asked;
  const std::uint64_t last = kSpreadBlocks * kBlock - 1000 - 1;
  for (std::size_t first : firsts)
    asked.push_back(std::to_string(first * kBlock) + "-" + std::to_string(last));
  return asked;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultOnTheLoneConnection,
    testing::Values(LoneFault{"DroppedOnce",
                              {Fault::of(Kind::drop, kInBlock6).only_from(0, 1)},
                              "",
                              lone_asked({0, 6})},
                    LoneFault{"DroppedTwice",
                              {Fault::of(Kind::drop, kInBlock6).only_from(0),
                               Fault::of(Kind::drop, 100).only_from(6 * kBlock)},
                              en(msg::download_interrupted),
                              lone_asked({0, 6})},
                    LoneFault{"StalledTwice",
                              {Fault::of(Kind::stall, kInBlock6).only_from(0),
                               Fault::of(Kind::stall, 100).only_from(6 * kBlock)},
                              en(msg::download_interrupted),
                              lone_asked({0, 6})},
                    LoneFault{"Corrupt",
                              {Fault::of(Kind::corrupt, kInBlock6).only_from(0)},
                              en(msg::block_verification_failed),
                              lone_asked({0})}),
    [](const auto& info) { return info.param.name; });

// The one test that waits for the shipped 30 s read limit.
TEST_F(BlockDownload, ShippedReadLimitEndsAStallAfterThirtySeconds) {
  server.set_fault(kArchivePath, Fault::of(Kind::stall, 2 * kBlock + 100));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_of(download(nullptr, download::HttpSettings::shipped())),
            en(msg::download_interrupted));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 40s);
  EXPECT_EQ(partial_bytes(), archive.substr(0, offset_of(2)));
}

TEST_F(BlockDownload, WrongArchiveDigestFailsAtTheEndWithAllBlocksKept) {
  for (char& c : release.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome_of(download()), en(msg::checksum_mismatch));
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(events.size(), kBlocks);
}

TEST_F(BlockDownload, LinkAtThePartialPathIsRefused) {
  write_file(game / "victim", "precious");
  std::filesystem::create_symlink(game / "victim", partial);
  EXPECT_EQ(outcome_of(download()), en(msg::invalid_cache_path));
  EXPECT_EQ(read_file(game / "victim"), "precious");
  std::filesystem::remove(partial);
  std::filesystem::create_symlink(game / "nowhere", partial);  // dangling: still a link
  EXPECT_EQ(outcome_of(download()), en(msg::invalid_cache_path));
  EXPECT_FALSE(std::filesystem::exists(game / "nowhere"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BlockDownload, LocalFolderSourceServesTheSameArchive) {
  Config config;
  config.platform = "macos-arm64";
  config.local_release_folder = served.path().string();
  auto local = Source::configured(config);
  ASSERT_TRUE(local);
  write_file(partial, archive.substr(0, offset_of(4)));
  ASSERT_TRUE(download_archive(*local, release, partial, nullptr, {}));
  EXPECT_EQ(partial_bytes(), archive);

  std::filesystem::remove(served / release.archive);
  std::filesystem::remove(partial);
  EXPECT_EQ(outcome_of(download_archive(*local, release, partial, nullptr, {})),
            en(msg::local_archive_missing));

  write_file(served / release.archive, archive.substr(0, offset_of(6)));  // shorter than listed
  EXPECT_EQ(outcome_of(download_archive(*local, release, partial, nullptr, {})),
            en(msg::download_interrupted));
  EXPECT_EQ(partial_bytes(), archive.substr(0, offset_of(6)));
}

// Writes at or past `limit` bytes of any file fail with EFBIG, as on a full disk,
// until the guard ends. The signal the kernel sends with it is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_signal_;
};

TEST_F(BlockDownload, WriteFailureKeepsTheBlocksWrittenBeforeItAndNoThreadBehind) {
  const int threads = thread_count();
  Result<void> result;
  {
    FileSizeLimit limit(offset_of(3));
    result = download();
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), EFBIG) << result.error().describe();
  EXPECT_FALSE(result.error().is_stopped());
  EXPECT_EQ(partial_bytes(), archive.substr(0, offset_of(3)));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(threads_back_to(threads), threads);

  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges().back(), span(3, kBlocks - 1));
}

TEST_F(BlockDownload, FaultsInEveryStageLeaveNoThreadBehind) {
  const int threads = thread_count();
  for (Fault fault : {Fault::of(Kind::drop, 2 * kBlock + 100),
                      Fault::of(Kind::corrupt, 2 * kBlock + 100), Fault::with_status(500)}) {
    std::filesystem::remove(partial);
    server.set_fault(kArchivePath, fault);
    EXPECT_FALSE(download());
    EXPECT_EQ(threads_back_to(threads), threads) << static_cast<int>(fault.kind);
  }
}

TEST_F(BlockDownload, StopBeforeTheStartMakesNoRequest) {
  std::stop_source stop;
  stop.request_stop();
  auto result = download(nullptr, short_limits(), stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_stopped());
  EXPECT_EQ(notice_of(result), Notice(msg::download_stopped));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.empty());
}

struct StopCase {
  std::string name;
  Fault fault;         // what holds the download up when the stop comes
  std::size_t blocks;  // verified blocks on disk by then
};

[[maybe_unused]] void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class StopRequest : public BlockDownload, public testing::WithParamInterface<StopCase> {};

// A stop from another thread while the download waits on the network ends it at
// once, long before any time limit, with the blocks verified so far kept, and the next
// attempt resumes after them.
TEST_P(StopRequest, EndsTheWaitAtOnceAndKeepsTheVerifiedBlocks) {
  const StopCase& c = GetParam();
  server.set_fault(kArchivePath, c.fault);
  download::HttpSettings patient = download::HttpSettings::shipped();  // limits of 12 and 30 s
  const int threads = thread_count();
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits for the request and the blocks before the fault, then lets it sit still.
    while (server.requests().empty() || read_file(partial).size() < offset_of(c.blocks))
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = download(nullptr, patient, stop.get_token());
  auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_stopped()) << result.error().describe();
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(partial_bytes(), archive.substr(0, offset_of(c.blocks)));
  EXPECT_EQ(events.size(), c.blocks);
  EXPECT_EQ(threads_back_to(threads), threads);
  EXPECT_EQ(ranges().size(), 1u) << "no request after the stop";

  server.clear_faults();
  ASSERT_TRUE(download());
  EXPECT_EQ(partial_bytes(), archive);
  EXPECT_EQ(ranges().back(), span(c.blocks, kBlocks - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopRequest,
    testing::Values(StopCase{"ResponseHead", Fault::of(Kind::no_head), 0},
                    StopCase{"MidBlock", Fault::of(Kind::stall, 2 * kBlock + 100), 2}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// A stop requested while a block is reported ends the download before the next one is
// reported: the blocks reported stay, and so do the verified ones after them, nothing
// written half.
TEST_F(BlockDownload, StopBetweenBlocksKeepsTheReportedBlocksAndNothingHalf) {
  std::stop_source stop;
  events.clear();
  auto result = download_archive(
      source(), release, partial, nullptr,
      [&](std::uint64_t done, std::uint64_t fetched) {
        events.push_back({done, fetched});
        if (events.size() == 3) stop.request_stop();
      },
      stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_stopped());
  EXPECT_EQ(events.size(), 3u);
  // One stream: the blocks kept are the first ones.
  const std::string letters = held();
  const std::size_t kept = std::min(letters.find_first_not_of('a'), letters.size());
  EXPECT_GE(kept, 3u);
  EXPECT_EQ(letters, std::string(kept, 'a') + std::string(letters.size() - kept, '-'));
}

struct ValidCase {
  std::uint64_t offset;
  std::size_t length;
  bool digest_of_bytes;
  bool valid;
};

// Readable CTest names for the table's rows.
[[maybe_unused]] void PrintTo(const ValidCase& c, std::ostream* out) {
  *out << c.length << " bytes at " << c.offset << (c.digest_of_bytes ? "" : " wrong digest");
}

class ReadValid : public testing::TestWithParam<ValidCase> {};

TEST_P(ReadValid, TrueOnlyForTheExactBytes) {
  TempDir folder;
  std::string bytes = archive_bytes(1000);
  write_file(folder / "file", bytes);
  auto file = File::open(folder / "file", O_RDONLY);
  ASSERT_TRUE(file);
  const auto& c = GetParam();
  std::string expected = c.digest_of_bytes ? release::hash(std::string_view(bytes).substr(
                                                 std::min<std::uint64_t>(c.offset, 1000), c.length))
                                           : std::string(64, '0');
  std::vector<char> buffer(c.length);
  EXPECT_EQ(download::read_valid(*file, c.offset, buffer, expected), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadValid,
                         testing::Values(ValidCase{0, 1000, true, true},
                                         ValidCase{100, 200, true, true},
                                         ValidCase{100, 200, false, false},
                                         ValidCase{900, 200, true, false},
                                         ValidCase{5000, 10, true, false}));

TEST(ReadValidOnAClosedFile, IsFalse) {
  std::vector<char> buffer(10);
  EXPECT_FALSE(download::read_valid(File(), 0, buffer, release::hash("")));
}

}  // namespace
}  // namespace kv::test
