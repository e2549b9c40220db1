#include "main/speed.hpp"

namespace kv {

std::uint64_t SpeedMeter::sample(std::uint64_t fetched, Clock::time_point now) {
  samples_.push_back({now, fetched});
  // The rate is measured from the newest sample at or before the window's start, so
  // the window is always covered whole, however far apart the blocks arrive.
  while (samples_.size() >= 2 && samples_[1].at <= now - window_) samples_.pop_front();
  const Sample& first = samples_.front();
  const auto span = now - first.at;
  if (span < kShortest || fetched <= first.fetched) return 0;
  const double seconds = std::chrono::duration<double>(span).count();
  return static_cast<std::uint64_t>(static_cast<double>(fetched - first.fetched) / seconds + 0.5);
}

}  // namespace kv
