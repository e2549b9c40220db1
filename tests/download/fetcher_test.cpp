#include "download/fetcher.hpp"

#include <gtest/gtest.h>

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
    testing::Values(Step{"FastLineStaysOnOne", {300 * kM, 0, 1}, 8, 0, 1},
                    Step{"AtThePaceStaysOnOne", {kNear, 0, 1}, 8, 0, 1},
                    Step{"HalfThePaceTakesTwo", {40 * kM, 0, 1}, 8, 0, 2},
                    Step{"AThirdOfThePaceTakesThree", {27 * kM, 0, 1}, 8, 0, 3},
                    Step{"DistantLineTakesTheMostAtOnce", {3 * kM, 0, 1}, 8, 0, 8},
                    Step{"JustBelowThePaceTakesOneMore", {79 * kM, 0, 1}, 8, 0, 2},
                    Step{"ChangeThatHelpedGoesOn", {10 * kM, 10 * kM, 2}, 8, 0, 8},
                    Step{"ChangeThatDidNotHelpStops", {5'200'000, 10 * kM, 2}, 8, 0, 2},
                    Step{"ChangeThatSlowedStops", {3 * kM, 20 * kM, 4}, 8, 0, 4},
                    Step{"NeverPastTheMost", {2 * kM, 4 * kM, 4}, 6, 0, 6},
                    Step{"AtTheMostStays", {1 * kM, 0, 8}, 8, 0, 8},
                    Step{"FastEnoughTogetherAfterAChangeStays", {45 * kM, 40 * kM, 2}, 8, 0, 2},
                    Step{"OneConnectionAllowedStaysOnOne", {1 * kM, 0, 1}, 1, 0, 1},
                    Step{"AtTheSpeedCapStaysOnOne", {19 * kM, 0, 1}, 8, 20 * kM, 1},
                    Step{"JustBelowTheSpeedCapStaysOnOne", {16 * kM, 0, 1}, 8, 20 * kM, 1},
                    Step{"BelowTheSpeedCapTakesMore", {5 * kM, 0, 1}, 8, 20 * kM, 3},
                    Step{"CapAboveTheNearPaceChangesNothing", {40 * kM, 0, 1}, 8, 500 * kM, 2},
                    Step{"NothingMeasuredTakesTheMost", {0, 0, 1}, 8, 0, 8}),
    [](const testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

// The pacer judges only whole windows of reading time, a twentieth of a second per
// connection, whatever the bytes.
TEST(Pacer, JudgesWholeWindowsOfReadingTime) {
  Pacer fast(8, kNear);
  for (int i = 0; i < 100; ++i)  // 1 MiB every 3 ms: some 350 MB/s
    EXPECT_EQ(fast.took(1 << 20, 0.003, 1, 0), std::nullopt) << "read " << i;
  EXPECT_TRUE(fast.judged());

  Pacer distant(8, kNear);
  EXPECT_EQ(distant.took(16 * 1024, 0.01, 1, 0), std::nullopt);
  EXPECT_FALSE(distant.judged());
  EXPECT_EQ(distant.took(256 * 1024, 0.8, 1, 0), 8u);  // slow start at 120 ms

  Pacer capped(8, kNear);
  constexpr std::uint64_t kCap = 20 << 20;
  EXPECT_EQ(capped.took(256 * 1024, 0.1, 1, kCap), std::nullopt) << "a pause of the cap";
  EXPECT_FALSE(capped.judged());
  EXPECT_EQ(capped.took(10 << 20, 0.4, 1, kCap), std::nullopt) << "at the cap";
  EXPECT_TRUE(capped.judged());
}

TEST(Pacer, GoesOnOnlyWhileEachChangeRaisesThePace) {
  Pacer pacer(16, kNear);
  EXPECT_EQ(pacer.took(1'000'000, 0.05, 1, 0), 4u);  // 20 MB/s alone
  EXPECT_EQ(pacer.took(1'000'000, 0.1, 4, 0), std::nullopt) << "half a window";
  EXPECT_EQ(pacer.took(1'000'000, 0.1, 4, 0), 8u);  // 10 MB/s each, 40 together
  // 2.5 MB/s each, 20 together: the change did not help, so the run stays at eight.
  EXPECT_EQ(pacer.took(1'000'000, 0.4, 8, 0), std::nullopt);
  EXPECT_EQ(pacer.took(1'000'000, 0.4, 8, 0), std::nullopt);
}

}  // namespace
}  // namespace kv::download
