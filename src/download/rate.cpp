#include "download/rate.hpp"

#include <algorithm>

namespace kv::download {
namespace {

// Most tokens the bucket holds, in seconds of the cap.
constexpr double kBurst = 0.25;
// Longest single sleep, so a raised or lifted cap takes effect soon.
constexpr auto kLongestSleep = std::chrono::milliseconds(100);

}  // namespace

void RateLimit::set(std::uint64_t bytes_per_second) {
  {
    std::lock_guard lock(mutex_);
    if (bytes_per_second == cap_) return;
    refill(Clock::now());
    cap_ = bytes_per_second;
    ++changes_;
    // A new cap starts from an empty bucket, so lowering it slows the very next read.
    tokens_ = std::min(tokens_, 0.0);
  }
  changed_.notify_all();
}

std::uint64_t RateLimit::cap() const {
  std::lock_guard lock(mutex_);
  return cap_;
}

void RateLimit::refill(Clock::time_point now) {
  if (cap_ > 0) {
    const double seconds = std::chrono::duration<double>(now - filled_).count();
    tokens_ =
        std::min(tokens_ + seconds * static_cast<double>(cap_), kBurst * static_cast<double>(cap_));
  }
  filled_ = now;
}

void RateLimit::took(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (cap_ == 0) return;
  refill(Clock::now());
  tokens_ -= static_cast<double>(bytes);
}

bool RateLimit::wait(std::stop_token stop, Clock::duration& waited) {
  const auto started = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (cap_ == 0) break;
    refill(Clock::now());
    if (tokens_ > 0) break;
    const auto empty_for = std::chrono::duration<double>(-tokens_ / static_cast<double>(cap_));
    const auto sleep = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(empty_for) + std::chrono::microseconds(1),
        kLongestSleep);
    const std::uint64_t seen = changes_;
    changed_.wait_for(lock, stop, sleep, [&] { return changes_ != seen; });
  }
  waited = Clock::now() - started;
  return !stop.stop_requested();
}

}  // namespace kv::download
