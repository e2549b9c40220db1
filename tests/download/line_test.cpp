#include "download/line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>

namespace kv::download {
namespace {

// Bytes that tell which block they belong to, so a block whose room was handed out
// again while a stage still held it shows up as the wrong bytes.
char mark(std::size_t block, std::size_t offset) {
  return static_cast<char>(block * 31 + offset * 7);
}

bool marked(const Block& block) {
  for (std::size_t i = 0; i < block.bytes.size(); ++i)
    if (block.bytes[i] != mark(block.index, i)) return false;
  return true;
}

// Blocks of random sizes, up to half the arena, through all stages at once, with one
// or more check lanes: every block is checked once by some lane, and the write and
// digest stages see every block in order with its own bytes, however the arena wraps.
class EveryBlock : public testing::TestWithParam<std::size_t> {};

TEST_P(EveryBlock, ReachesEveryStageInOrderWithItsOwnBytes) {
  constexpr std::size_t kArena = 64 * 1024, kCount = 3000;
  const std::size_t lanes = GetParam();
  BlockLine line(kArena, lanes);
  std::vector<std::size_t> sizes(kCount);
  std::mt19937 draw(7);
  for (auto& size : sizes) size = std::uniform_int_distribution<std::size_t>(1, kArena / 2)(draw);

  std::jthread fill([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      auto bytes = line.claim(sizes[i]);
      ASSERT_EQ(bytes.size(), sizes[i]);
      for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = mark(i, at);
      line.pass({.index = i, .bytes = bytes});
    }
  });
  // Sees every block in order; returns how many.
  auto stage = [&](Stage which) {
    std::size_t seen = 0;
    for (std::size_t expected = 0; expected < kCount; ++expected) {
      Block* block = line.next(which);
      if (!block) break;
      EXPECT_EQ(block->index, expected);
      EXPECT_TRUE(marked(*block)) << "block " << block->index;
      ++seen;
      line.done(which);
    }
    return seen;
  };
  std::vector<std::vector<std::size_t>> checked(lanes);
  std::vector<std::jthread> checkers;
  for (std::size_t lane = 0; lane < lanes; ++lane)
    checkers.emplace_back([&, lane] {
      while (Block* block = line.next(Stage::check, lane)) {
        EXPECT_TRUE(marked(*block)) << "block " << block->index;
        checked[lane].push_back(block->index);
        line.done(Stage::check, lane);
      }
    });
  std::size_t digested = 0;
  std::jthread digest([&] { digested = stage(Stage::digest); });
  const std::size_t written = stage(Stage::write);
  EXPECT_TRUE(line.wait_digested(kCount));
  line.abandon();
  fill.join(), digest.join();
  for (auto& checker : checkers) checker.join();
  std::vector<std::size_t> all;
  for (const auto& seen : checked) {
    EXPECT_TRUE(std::ranges::is_sorted(seen)) << "a lane takes the oldest complete block";
    all.insert(all.end(), seen.begin(), seen.end());
  }
  std::ranges::sort(all);
  std::vector<std::size_t> every(kCount);
  std::iota(every.begin(), every.end(), std::size_t{0});
  EXPECT_EQ(all, every);
  EXPECT_EQ(written, kCount);
  EXPECT_EQ(digested, kCount);
}

INSTANTIATE_TEST_SUITE_P(CheckLanes, EveryBlock, testing::Values(1, 2, 3));

// A later lane may find its block bad before an earlier lane is done with the block
// before it: the line still ends right after the bad block, and the block before it
// still goes through.
TEST(BlockLine, AFaultInALaterLaneEndsTheLineAfterItsBlock) {
  BlockLine line(1024, 2);
  for (std::size_t i = 0; i < 4; ++i) line.pass({.index = i, .bytes = line.claim(100)});
  Block* first = line.next(Stage::check, 0);
  ASSERT_EQ(first->index, 0u);
  Block* second = line.next(Stage::check, 1);
  ASSERT_EQ(second->index, 1u);
  line.fault(*second, Error::plain("bad block"));
  line.done(Stage::check, 1);
  EXPECT_TRUE(line.halted().stop_requested());
  EXPECT_FALSE(line.pass({.index = 4})) << "dropped: past the fault";
  line.done(Stage::check, 0);
  EXPECT_EQ(line.next(Stage::write), first);
  line.done(Stage::write);
  Block* faulty = line.next(Stage::write);
  ASSERT_TRUE(faulty->fault);
  EXPECT_EQ(faulty->index, 1u);
}

// Connections fill blocks in any order: each is checked as soon as its bytes are in,
// but nothing is written before every block ahead of it is checked.
TEST(BlockLine, BlocksCompletedOutOfOrderAreCheckedAtOnceAndWrittenInOrder) {
  BlockLine line(1024, 1);
  std::vector<std::uint64_t> sequence;
  for (std::size_t i = 0; i < 3; ++i)
    sequence.push_back(*line.pass({.index = i, .bytes = line.claim(100), .complete = false}));
  line.complete(sequence[2]);
  Block* third = line.next(Stage::check);
  ASSERT_EQ(third->index, 2u);
  line.done(Stage::check);
  line.complete(sequence[0]);
  Block* first = line.next(Stage::check);
  ASSERT_EQ(first->index, 0u);
  line.done(Stage::check);
  EXPECT_EQ(line.next(Stage::write), first);
  line.done(Stage::write);

  // The second block's connection fails: the line ends there, the third is dropped.
  std::vector<std::uint64_t> told;
  line.watch_end([&](std::uint64_t first_dropped) { told.push_back(first_dropped); });
  line.fault_at(sequence[1], Error::plain("connection lost"));
  EXPECT_TRUE(line.halted().stop_requested());
  EXPECT_EQ(told, std::vector<std::uint64_t>{sequence[1] + 1});
  EXPECT_FALSE(line.dropped(sequence[1]));
  EXPECT_TRUE(line.dropped(sequence[2]));
  Block* second = line.next(Stage::check);
  ASSERT_EQ(second->index, 1u);
  line.done(Stage::check);
  Block* faulty = line.next(Stage::write);
  ASSERT_TRUE(faulty->fault);
  EXPECT_EQ(faulty->fault->message(), "connection lost");
  line.abandon();
  EXPECT_EQ(told.back(), 0u) << "an abandoned line drops everything";
}

TEST(BlockLine, AFaultEndsTheLineAfterTheFaultyBlockAndHaltsTheFill) {
  BlockLine line(1024);
  for (std::size_t i = 0; i < 3; ++i) line.pass({.index = i, .bytes = line.claim(100)});
  Block* first = line.next(Stage::check);
  line.done(Stage::check);
  Block* second = line.next(Stage::check);
  ASSERT_EQ(second->index, 1u);
  line.fault(*second, Error::plain("bad block"));
  line.done(Stage::check);
  EXPECT_TRUE(line.halted().stop_requested());
  EXPECT_TRUE(line.claim(100).empty()) << "no room is handed out once halted";
  EXPECT_FALSE(line.pass({.index = 3})) << "dropped: past the fault";
  EXPECT_EQ(line.next(Stage::write), first);
  line.done(Stage::write);
  Block* faulty = line.next(Stage::write);
  ASSERT_TRUE(faulty->fault);
  EXPECT_EQ(faulty->fault->message(), "bad block");
}

// The write and digest stages take every checked block in one hand-over, oldest first,
// and a block leaves the arena once both are done with it.
TEST(BlockLine, ARunHoldsEveryCheckedBlockInOrder) {
  BlockLine line(3 * 1024);
  for (std::size_t i = 0; i < 3; ++i) line.pass({.index = i, .bytes = line.claim(1024)});
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_NE(line.next(Stage::check), nullptr);
    line.done(Stage::check);
  }
  for (Stage stage : {Stage::write, Stage::digest}) {
    const BlockLine::Run run = line.next_run(stage);
    ASSERT_EQ(run.count, 3u);
    for (std::uint64_t k = 0; k < run.count; ++k) EXPECT_EQ(line.at(run.first + k).index, k);
  }
  line.done(Stage::write, 0, 3);
  line.done(Stage::digest, 0, 2);
  std::jthread fill([&] { EXPECT_EQ(line.claim(3 * 1024).size(), 3 * 1024u); });
  line.done(Stage::digest, 0, 1);  // the third block leaves: the whole arena is free
  fill.join();
  line.abandon();
  EXPECT_EQ(line.next_run(Stage::write).count, 0u);
}

TEST(BlockLine, AbandonWakesEveryWaitingStage) {
  BlockLine line(100);
  auto held = line.claim(100);  // the arena is full until this block is released
  ASSERT_EQ(held.size(), 100u);
  line.pass({.index = 0, .bytes = held});  // filled, not yet checked
  std::jthread fill([&] { EXPECT_TRUE(line.claim(100).empty()); });
  std::jthread digest([&] { EXPECT_EQ(line.next(Stage::digest), nullptr); });
  std::jthread settle([&] { EXPECT_FALSE(line.wait_settled()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  line.abandon();
  EXPECT_EQ(line.next(Stage::write), nullptr);
  EXPECT_FALSE(line.wait_digested(1));
}

// A line kept within part of its arena hands out room only there: the third block goes
// back to the front, not on to the free room after the second. Widened, it goes on.
TEST(BlockLine, KeptWithinPartOfItsArenaUntilWidened) {
  constexpr std::size_t kBlock = 1024;
  BlockLine kept(8 * kBlock);
  kept.keep_within(2 * kBlock);
  const std::span<char> first = kept.claim(kBlock);
  kept.pass({.index = 0, .bytes = first});
  kept.pass({.index = 1, .bytes = kept.claim(kBlock)});
  for (Stage stage : {Stage::check, Stage::write, Stage::digest}) {
    Block* block = kept.next(stage);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->index, 0u);
    kept.done(stage);
  }
  EXPECT_EQ(kept.claim(kBlock).data(), first.data());
  kept.abandon();

  BlockLine widened(8 * kBlock);
  widened.keep_within(2 * kBlock);
  const std::span<char> front = widened.claim(kBlock);
  widened.pass({.index = 0, .bytes = front});
  widened.pass({.index = 1, .bytes = widened.claim(kBlock)});
  widened.keep_within(SIZE_MAX);
  EXPECT_EQ(widened.claim(kBlock).data(), front.data() + 2 * kBlock);
  widened.abandon();
}

// A stop keeps what has come: winding down, the check stage still takes every block
// complete by then, in any order, and the write and digest stages leave once it has,
// reporting none of them; a block that completes only afterwards is left alone.
TEST(BlockLine, WindingDownChecksEveryCompleteBlockBeforeTheStagesLeave) {
  BlockLine line(64 * 1024, 2);
  std::uint64_t told = UINT64_MAX;
  line.watch_end([&](std::uint64_t first_dropped) { told = first_dropped; });
  std::vector<std::uint64_t> sequences;
  for (std::size_t i = 0; i < 4; ++i) {
    auto bytes = line.claim(1024);
    sequences.push_back(*line.pass({.index = i, .bytes = bytes, .complete = i == 2}));
  }
  line.complete(sequences[3]);  // blocks 2 and 3 are in, 0 and 1 still coming
  std::jthread writer([&] { EXPECT_EQ(line.next(Stage::write), nullptr); });
  line.wind_down();
  EXPECT_TRUE(line.halted().stop_requested());
  EXPECT_EQ(told, 0u) << "the connections give up";
  EXPECT_TRUE(line.claim(1024).empty());
  EXPECT_EQ(line.pass({.index = 4}), std::nullopt);
  line.complete(sequences[1]);  // too late

  std::vector<std::size_t> checked;
  while (Block* block = line.next(Stage::check, 1)) {
    checked.push_back(block->index);
    line.done(Stage::check, 1);
  }
  EXPECT_EQ(checked, (std::vector<std::size_t>{2, 3}));
  writer.join();
  EXPECT_EQ(line.next(Stage::digest), nullptr);
  EXPECT_FALSE(line.wait_digested(1));
}

}  // namespace
}  // namespace kv::download
