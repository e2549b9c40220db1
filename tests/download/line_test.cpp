#include "download/line.hpp"

#include <gtest/gtest.h>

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

// Blocks of random sizes, up to half the arena, through all stages at once: every
// stage sees every block in order with its own bytes, however the arena wraps.
TEST(BlockLine, EveryStageSeesEveryBlockInOrderWithItsOwnBytes) {
  constexpr std::size_t kArena = 64 * 1024, kCount = 3000;
  BlockLine line(kArena);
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
  auto stage = [&](Stage which, std::size_t& seen) {
    while (Block* block = line.next(which)) {
      EXPECT_EQ(block->index, seen);
      EXPECT_TRUE(marked(*block)) << "block " << block->index;
      ++seen;
      line.done(which);
      if (seen == kCount) return;
    }
  };
  std::size_t checked = 0, digested = 0, written = 0;
  std::jthread check([&] { stage(Stage::check, checked); });
  std::jthread digest([&] { stage(Stage::digest, digested); });
  stage(Stage::write, written);
  EXPECT_TRUE(line.wait_digested(kCount));
  line.abandon();
  fill.join(), check.join(), digest.join();
  EXPECT_EQ(checked, kCount);
  EXPECT_EQ(written, kCount);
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
  line.pass({.index = 3});  // dropped: past the fault
  EXPECT_EQ(line.next(Stage::write), first);
  line.done(Stage::write);
  Block* faulty = line.next(Stage::write);
  ASSERT_TRUE(faulty->fault);
  EXPECT_EQ(faulty->fault->message(), "bad block");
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

}  // namespace
}  // namespace kv::download
