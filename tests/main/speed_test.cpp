// The download speed the player sees: verified bytes per second over a sliding window
// across all connections, and time left only once that figure has settled. Each case
// plays a download's traffic, connections completing blocks at their own pace, and
// reads the meter as the download would report.

#include "main/speed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kB = 1'000;
constexpr std::uint64_t MB = 1'000'000;
constexpr std::uint64_t KiB = 1 << 10;
constexpr std::uint64_t MiB = 1 << 20;

// Until `until_ms`, `connections` connections fetch `each` bytes per second apiece.
struct Phase {
  int until_ms;
  int connections;
  std::uint64_t each;
};

// Every reading from `from_ms` to before `to_ms` shows `speed` within a fifth (exactly 0
// when `speed` is 0) and, when given, whether it has settled.
struct Expect {
  int from_ms;
  int to_ms;
  std::optional<std::uint64_t> speed;
  std::optional<bool> settled;
};

// When the download reads the meter: every tenth of a second, or only when the first
// connection completes a block. The second is what writing in archive order does: the
// other connections' blocks wait behind the oldest piece, so reports come in bursts.
enum class Reports { steadily, with_first_connection };

struct Case {
  const char* name;
  std::uint64_t block;
  Reports reports;
  std::vector<Phase> phases;
  std::vector<Expect> expected;
};

void PrintTo(const Case& test, std::ostream* out) {
  *out << test.name;
}

class Speed : public testing::TestWithParam<Case> {};

void check(const std::vector<Expect>& expected, int at_ms, SpeedMeter::Reading reading) {
  for (const Expect& expect : expected) {
    if (at_ms < expect.from_ms || at_ms >= expect.to_ms) continue;
    if (expect.speed == 0u) {
      EXPECT_EQ(reading.speed, 0u) << "at " << at_ms << " ms";
    } else if (expect.speed) {
      EXPECT_NEAR(static_cast<double>(reading.speed), static_cast<double>(*expect.speed),
                  0.2 * static_cast<double>(*expect.speed))
          << "at " << at_ms << " ms";
    }
    if (expect.settled) {
      EXPECT_EQ(reading.settled, *expect.settled) << "at " << at_ms << " ms";
    }
  }
}

TEST_P(Speed, FollowsTheBytesVerified) {
  const Case& test = GetParam();
  constexpr int kTickMs = 10;
  constexpr int kMostConnections = 8;
  SpeedMeter meter;
  const auto start = SpeedMeter::Clock::time_point{} + 1h;
  // Bytes each connection holds of the block it fetches; staggered, as connections that
  // started at different moments are.
  std::vector<double> held(kMostConnections);
  for (int i = 0; i < kMostConnections; ++i)
    held[i] = static_cast<double>(test.block) * i / kMostConnections;
  std::uint64_t verified = 0;
  int at_ms = 0;
  check(test.expected, at_ms, meter.sample(verified, start));
  for (const Phase& phase : test.phases) {
    for (; at_ms < phase.until_ms; at_ms += kTickMs) {
      bool first_completed = false;
      for (int i = 0; i < phase.connections; ++i) {
        held[i] += static_cast<double>(phase.each) * kTickMs / 1000;
        if (held[i] < static_cast<double>(test.block)) continue;
        held[i] -= static_cast<double>(test.block);
        verified += test.block;
        first_completed = first_completed || i == 0;
      }
      if (test.reports == Reports::steadily ? at_ms % 100 == 0 : first_completed)
        check(test.expected, at_ms,
              meter.sample(verified, start + std::chrono::milliseconds(at_ms)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Meter, Speed,
    testing::Values(
        // Connections added one at a time: nothing for the warm-up, then a figure, and
        // time left only once the window is full and the ramp has left it.
        Case{"TheStart",
             64 * KiB,
             Reports::steadily,
             {{1000, 1, 300 * kB}, {2000, 2, 300 * kB}, {3000, 4, 300 * kB}, {30000, 8, 300 * kB}},
             {{0, 2000, 0, false},
              {2000, 8000, std::nullopt, false},
              {11000, 30000, 2400 * kB, true}}},
        // Eight connections capped at 300 kB/s each, blocks of 1 MiB, reported only as
        // the oldest piece advances: the figure stays near the real 2.4 MB/s.
        Case{"BurstsOverSeveralConnections",
             MiB,
             Reports::with_first_connection,
             {{60000, 8, 300 * kB}},
             {{10000, 60000, 2400 * kB, true}}},
        // The line stops: the figure unsettles, falls to nothing once a whole window has
        // gone without a byte, and when the bytes come again it warms up afresh.
        Case{"AStall",
             64 * KiB,
             Reports::steadily,
             {{20000, 8, 300 * kB}, {40000, 0, 0}, {60000, 8, 300 * kB}},
             {{12000, 20000, 2400 * kB, true},
              {22000, 40000, std::nullopt, false},
              {28500, 42000, 0, false},
              {42500, 48000, 2400 * kB, false},
              {50500, 60000, 2400 * kB, true}}},
        // A cap of 1 MB/s set at 20 s: unsettled while the window holds both rates, the
        // new rate once it holds only that one.
        Case{"ACapChange",
             64 * KiB,
             Reports::steadily,
             {{20000, 8, 300 * kB}, {45000, 8, 125 * kB}},
             {{12000, 20000, 2400 * kB, true},
              {23000, 25500, std::nullopt, false},
              {28500, 45000, 1 * MB, std::nullopt},
              {29000, 45000, std::nullopt, true}}},
        // A resumed download whose blocks are all on disk: no speed at all.
        Case{"NothingFetched",
             64 * KiB,
             Reports::steadily,
             {{20000, 0, 0}},
             {{0, 20000, 0, false}}}),
    [](const auto& info) { return info.param.name; });

// Time left is the remaining bytes at the settled speed, rounded up so it reaches zero
// only when the download does; nothing before the figure settles.
TEST(SpeedMeterTimeLeft, OnlyOnceSettled) {
  struct Row {
    SpeedMeter::Reading reading;
    std::uint64_t remaining;
    std::optional<std::uint64_t> seconds;
  };
  const Row rows[] = {
      {{.speed = 2 * MB, .settled = true}, 7 * MB, 4},
      {{.speed = 2 * MB, .settled = true}, 0, 0},
      {{.speed = 2 * MB, .settled = false}, 7 * MB, std::nullopt},
      {{.speed = 0, .settled = true}, 7 * MB, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(SpeedMeter::seconds_left(row.reading, row.remaining), row.seconds)
        << row.reading.speed << " B/s, settled " << row.reading.settled << ", " << row.remaining;
}

}  // namespace
}  // namespace kv
