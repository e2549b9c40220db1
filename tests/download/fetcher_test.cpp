#include "download/fetcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace kv::download {
namespace {

constexpr std::uint64_t kNear = 80'000'000;  // the pace of one near connection
constexpr std::uint64_t kM = 1'000'000;

struct Step {
  const char* name;
  Pace pace;
  std::size_t most;
  std::uint64_t cap;
  std::size_t next;
};

[[maybe_unused]] void PrintTo(const Step& step, std::ostream* out) {
  *out << step.name;
}

class SpreadPace : public testing::TestWithParam<Step> {};

TEST_P(SpreadPace, ChoosesTheNextNumberOfConnections) {
  const Step& step = GetParam();
  EXPECT_EQ(connections_next(step.pace, step.most, kNear, step.cap), step.next);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SpreadPace,
    testing::Values(
        Step{"FastLineStaysOnOne", {300 * kM, 0, 1, 0}, 16, 0, 1},
        Step{"AtThePaceStaysOnOne", {kNear, 0, 1, 0}, 16, 0, 1},
        Step{"HalfThePaceTriesTwo", {40 * kM, 0, 1, 0}, 16, 0, 2},
        Step{"JustBelowThePaceTriesTwo", {79 * kM, 0, 1, 0}, 16, 0, 2},
        Step{"AQuarterOfThePaceTakesEight", {20 * kM, 0, 1, 0}, 16, 0, 8},
        Step{"DistantLineTakesEight", {3 * kM, 0, 1, 0}, 16, 0, 8},
        Step{"NothingMeasuredTakesEight", {0, 0, 1, 0}, 16, 0, 8},
        Step{"StepThatPaidInFullGoesOnFourTimesAsFar", {8 * kM, 4 * kM, 2, 1}, 16, 0, 8},
        Step{"StepThatPaidHalfGoesOnTwiceAsFar", {6 * kM, 4 * kM, 2, 1}, 16, 0, 4},
        Step{"StepThatPaidLittleStays", {4'600'000, 4 * kM, 2, 1}, 16, 0, 2},
        Step{"StepBelowATenthGoesBack", {4'300'000, 4 * kM, 2, 1}, 16, 0, 1},
        Step{"StepThatSlowedGoesBack", {20 * kM, 28 * kM, 16, 8}, 16, 0, 8},
        Step{"LargeStepThatDidNotPayGoesHalfWayBack", {5'200'000, 5 * kM, 8, 1}, 16, 0, 4},
        Step{"EightThatPaidGoOnToTheMost", {24 * kM, 3 * kM, 8, 1}, 16, 0, 16},
        Step{"NeverPastTheMost", {8 * kM, 4 * kM, 2, 1}, 6, 0, 6},
        Step{"AtTheMostStays", {1 * kM, 0, 16, 0}, 16, 0, 16},
        Step{"FastEnoughTogetherAfterAStepStays", {81 * kM, 40 * kM, 2, 1}, 16, 0, 2},
        Step{"OneConnectionAllowedStaysOnOne", {1 * kM, 0, 1, 0}, 1, 0, 1},
        Step{"AtTheSpeedCapStaysOnOne", {19 * kM, 0, 1, 0}, 16, 20 * kM, 1},
        Step{"JustBelowTheSpeedCapStaysOnOne", {16 * kM, 0, 1, 0}, 16, 20 * kM, 1},
        Step{"FarBelowTheSpeedCapTriesTwo", {5 * kM, 0, 1, 0}, 16, 20 * kM, 2},
        Step{"CapAboveTheNearPaceChangesNothing", {40 * kM, 0, 1, 0}, 16, 500 * kM, 2}),
    [](const testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

using Clock = Pacer::Clock;
using std::chrono::milliseconds;

// Feeds a pacer `bytes` every `every` on `current` connections, `count` times from `at`
// on; returns what it asked for, if anything, and moves `at` past the feeding.
std::optional<std::size_t> feed(Pacer& pacer, Clock::time_point& at, std::uint64_t bytes,
                                milliseconds every, int count, std::size_t current,
                                std::uint64_t cap = 0) {
  for (int i = 0; i < count; ++i) {
    at += every;
    if (auto next = pacer.took(bytes, at, current, cap)) return next;
  }
  return std::nullopt;
}

// One connection 30 ms away whose pace doubles each round trip up to 40 MB/s: judged in
// its slow start it would look like a distant line that needs eight connections; past
// it, it is one connection at half the near pace, which tries a second.
TEST(Pacer, LeavesTheSlowStartOut) {
  Pacer pacer(16, kNear);
  pacer.answered(0.03);
  Clock::time_point at{};
  ASSERT_EQ(pacer.took(0, at, 1, 0), std::nullopt);  // the first byte starts the clock
  std::uint64_t per_trip = 40'000;                   // ten packets
  for (int trip = 0; trip < 5; ++trip, per_trip *= 2)
    EXPECT_EQ(feed(pacer, at, per_trip / 3, milliseconds(10), 3, 1), std::nullopt) << trip;
  EXPECT_FALSE(pacer.settled());
  // 40 MB/s: 400 kB every 10 ms.
  EXPECT_EQ(feed(pacer, at, 400'000, milliseconds(10), 100, 1), 2u);
}

// A line 250 ms away is still in its slow start a third of a second after its first
// byte: it is a distant one, and gets its connections then rather than seconds later.
TEST(Pacer, TellsADistantLineEarlyInItsSlowStart) {
  Pacer pacer(16, kNear);
  pacer.answered(0.25);
  Clock::time_point at{};
  ASSERT_EQ(pacer.took(0, at, 1, 0), std::nullopt);
  EXPECT_EQ(feed(pacer, at, 15'000, milliseconds(10), 29, 1), std::nullopt);
  EXPECT_EQ(feed(pacer, at, 15'000, milliseconds(10), 2, 1), 8u);
}

// A fast near line is judged once and stays on one connection for good.
TEST(Pacer, KeepsOneConnectionOnAFastLine) {
  Pacer pacer(16, kNear);
  Clock::time_point at{};
  EXPECT_EQ(feed(pacer, at, 1 << 20, milliseconds(3), 200, 1), std::nullopt);  // 350 MB/s
  EXPECT_TRUE(pacer.settled());
}

// Under a speed cap the bytes come in bursts with pauses between: a cap that one
// connection reaches never spreads the run, whatever a short stretch looks like.
TEST(Pacer, NeverSpreadsBelowACapOneConnectionReaches) {
  constexpr std::uint64_t kCap = 20 * kM;
  Pacer pacer(16, kNear);
  Clock::time_point at{};
  for (int burst = 0; burst < 12; ++burst) {
    EXPECT_EQ(feed(pacer, at, kCap / 40, milliseconds(1), 10, 1, kCap), std::nullopt);
    EXPECT_EQ(feed(pacer, at, 0, milliseconds(20), 12, 1, kCap), std::nullopt);  // a pause
  }
  EXPECT_TRUE(pacer.settled());
}

// After a step the window opens only once the new connections have begun: until then
// the pace is the old one, and judging it would take the step back.
TEST(Pacer, JudgesAStepOnlyOnceItsConnectionsHaveBegun) {
  Pacer pacer(16, kNear);
  pacer.answered(0.1);
  Clock::time_point at{};
  ASSERT_EQ(pacer.took(0, at, 1, 0), std::nullopt);
  ASSERT_EQ(feed(pacer, at, 30'000, milliseconds(10), 200, 1), 8u);  // 3 MB/s: distant
  // The one connection goes on alone while the seven new ones shake hands.
  EXPECT_EQ(feed(pacer, at, 30'000, milliseconds(10), 60, 8), std::nullopt);
  for (int i = 0; i < 7; ++i) pacer.answered(0.1);
  // Eight together at 24 MB/s: the step paid in full, so the run goes on to the most.
  EXPECT_EQ(feed(pacer, at, 240'000, milliseconds(10), 200, 8), 16u);
}

// The second connection of a throttled line starts slowly beside the first one's steady
// pace: the run is judged once its slow start is over, not while the first one's share
// hides it.
TEST(Pacer, WaitsForTheNewConnectionsSlowStartBesideTheOldOnes) {
  Pacer pacer(16, kNear);
  pacer.answered(0.12);
  Clock::time_point at{};
  ASSERT_EQ(pacer.took(0, at, 1, 0), std::nullopt);
  ASSERT_EQ(feed(pacer, at, 250'000, milliseconds(10), 200, 1), 2u);  // 25 MB/s alone
  pacer.answered(0.12);
  // The second one doubles each round trip from 1 MB/s up to 25.
  for (std::uint64_t extra = 10'000; extra < 250'000; extra *= 2)
    ASSERT_EQ(feed(pacer, at, 250'000 + extra, milliseconds(10), 12, 2), std::nullopt) << extra;
  EXPECT_EQ(feed(pacer, at, 500'000, milliseconds(10), 200, 2), 8u);  // it paid in full
}

// A step that did not raise the pace by a tenth is taken back, and the run stays there.
TEST(Pacer, TakesBackAStepThatDidNotPay) {
  Pacer pacer(16, kNear);
  pacer.answered(0.03);
  Clock::time_point at{};
  ASSERT_EQ(pacer.took(0, at, 1, 0), std::nullopt);
  ASSERT_EQ(feed(pacer, at, 340'000, milliseconds(10), 100, 1), 2u);  // 34 MB/s
  pacer.answered(0.03);
  EXPECT_EQ(feed(pacer, at, 350'000, milliseconds(10), 100, 2), 1u);  // 35 MB/s together
  EXPECT_TRUE(pacer.settled());
  EXPECT_EQ(feed(pacer, at, 1'000, milliseconds(10), 100, 1), std::nullopt);
}

// Pieces are long against the round trip when few connections share the room, so each
// one's wait for an answer is a small part of its time; many connections share it.
TEST(Pacer, SizesPiecesToTheRoundTrip) {
  constexpr std::uint64_t kBase = 3 << 20, kRoom = 30 << 20;
  Pacer pacer(16, kNear);
  EXPECT_EQ(pacer.piece_bytes(kBase, kRoom, 2), kBase) << "nothing measured yet";
  pacer.answered(0.03);
  Clock::time_point at{};
  ASSERT_EQ(pacer.took(0, at, 1, 0), std::nullopt);
  ASSERT_EQ(feed(pacer, at, 340'000, milliseconds(10), 100, 1), 2u);  // 34 MB/s
  EXPECT_EQ(pacer.piece_bytes(kBase, kRoom, 2), kRoom / 4) << "17 MB/s each for 16 trips";
  EXPECT_EQ(pacer.piece_bytes(kBase, kRoom, 16), kBase);
}

}  // namespace
}  // namespace kv::download
