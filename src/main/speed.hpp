#pragma once
// The download's speed and time left as the player sees them: bytes fetched from the
// network and verified, per second, over a sliding window, all connections together.
// Blocks taken from the partial file or the previous build's archive add nothing.
//
// The window is eight seconds. A connection under a per-connection cap of a few hundred
// kB/s completes a large block (up to a few MB) only every few seconds, and connections
// are added one at a time in the first seconds: eight seconds hold several blocks of
// every connection, so one block more or less moves the figure by a few percent, while
// a real change (a cap set, a stalled line) still shows within the window. Two seconds
// of warm-up give a first figure early; it is measured over what there is so far.
//
// Time left is told only once the figure has settled: the window is full and the rate
// of its newer half agrees with the whole window's within 15%. A ramp at the
// start, a cap change or a stall unsettles it until the window has caught up, so the
// player never reads an estimate that the next seconds would overturn.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kv {

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(8);
  static constexpr Clock::duration kWarmUp = std::chrono::seconds(2);
  // How far the newer half's rate may stray from the whole window's for the figure to
  // count as settled, as a share of the whole window's.
  static constexpr double kSettledWithin = 0.15;

  struct Reading {
    std::uint64_t speed = 0;  // bytes per second; 0 during warm-up and once nothing comes
    bool settled = false;
  };

  // Records that `verified` bytes (a count that never falls) have come by `now`, which
  // never goes back, and reads the speed. The window starts at the last sample before
  // bytes began to come, and again after a whole window without any: the wait for a
  // first byte, or for a line to come back, is not averaged into the speed that follows.
  Reading sample(std::uint64_t verified, Clock::time_point now);

  // Whole seconds, rounded up, to fetch `remaining` bytes at a settled reading's speed;
  // nothing while the reading has not settled.
  static std::optional<std::uint64_t> seconds_left(const Reading& reading, std::uint64_t remaining);

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t verified = 0;
  };
  // The newest sample at or before `since`, or the oldest one kept.
  const Sample& from(Clock::time_point since) const;
  static double rate(const Sample& first, const Sample& last);

  std::deque<Sample> samples_;
};

}  // namespace kv
