// The download speed the player sees: bytes fetched per second over a sliding window,
// blocks taken from disk counting for nothing.

#include "main/speed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

struct Step {
  int at_ms;
  std::uint64_t fetched;
  std::uint64_t speed;  // expected answer
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

class Speed : public testing::TestWithParam<Case> {};

TEST_P(Speed, OverTheLastWindow) {
  SpeedMeter meter;
  const auto start = SpeedMeter::Clock::time_point{} + 1h;
  for (const Step& step : GetParam().steps)
    EXPECT_EQ(meter.sample(step.fetched, start + std::chrono::milliseconds(step.at_ms)), step.speed)
        << "at " << step.at_ms << " ms";
}

constexpr std::uint64_t MB = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Meter, Speed,
    testing::Values(
        // A first block right after the start says nothing yet.
        Case{"TooShortToTell", {{0, 0, 0}, {100, 4 * MB, 0}, {1000, 10 * MB, 10 * MB}}},
        // Steady 10 MB/s: measured over the last three seconds only.
        Case{"Steady",
             {{0, 0, 0},
              {1000, 10 * MB, 10 * MB},
              {2000, 20 * MB, 10 * MB},
              {3000, 30 * MB, 10 * MB},
              {4000, 46 * MB, 12 * MB},
              {7000, 76 * MB, 10 * MB}}},
        // Blocks from the partial file or the previous build add nothing: the speed falls
        // smoothly, and reaches 0 once nothing has come over the network for a window.
        Case{"ReusedBlocksDoNotCount",
             {{0, 0, 0},
              {1000, 12 * MB, 12 * MB},
              {1200, 12 * MB, 10 * MB},
              {2000, 12 * MB, 6 * MB},
              {3000, 12 * MB, 4 * MB},
              {4000, 12 * MB, 0}}},
        // Reused and fetched blocks mixed at a fine grain never make it drop to nothing.
        Case{"MixedBlocksNeverDropToNothing",
             {{0, 0, 0},
              {500, 2 * MB, 4 * MB},
              {600, 2 * MB, 2 * MB * 10 / 6},
              {700, 3 * MB, 3 * MB * 10 / 7},
              {800, 3 * MB, 3 * MB * 10 / 8}}},
        // A resumed download whose first blocks are all in place: no speed at all yet.
        Case{"NothingFetched", {{0, 0, 0}, {600, 0, 0}, {5000, 0, 0}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kv
