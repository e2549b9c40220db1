#pragma once
// The download's speed as the player sees it: bytes fetched from the network per
// second over the last few seconds. Blocks taken from the partial file or the previous
// build's archive add nothing, so a run of them lowers the speed smoothly instead of
// making it jump.

#include <chrono>
#include <cstdint>
#include <deque>

namespace kv {

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(3);
  // Shorter spans than this give no speed yet: one block over a few milliseconds
  // says more about buffers than about the line.
  static constexpr Clock::duration kShortest = std::chrono::milliseconds(500);

  explicit SpeedMeter(Clock::duration window = kWindow) : window_(window) {}

  // Records that `fetched` bytes have come from the network by `now` (a count that
  // never falls); returns the bytes per second over the last window, 0 while the
  // span measured is still shorter than kShortest.
  std::uint64_t sample(std::uint64_t fetched, Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t fetched = 0;
  };
  Clock::duration window_;
  std::deque<Sample> samples_;
};

}  // namespace kv
