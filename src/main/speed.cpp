#include "main/speed.hpp"

#include <algorithm>
#include <cmath>

namespace kv {
namespace {

// Samples closer together than this are kept as one, the newer: a fast download
// reports thousands of blocks a second, and the window needs only its shape.
constexpr SpeedMeter::Clock::duration kGrain = std::chrono::milliseconds(50);

}  // namespace

SpeedMeter::Reading SpeedMeter::sample(std::uint64_t verified, Clock::time_point now) {
  const Sample latest{now, verified};
  if (samples_.size() >= 2 && samples_.back().at > now - kGrain)
    samples_.back() = latest;
  else
    samples_.push_back(latest);
  // The window is measured from the newest sample at or before its start, so it is
  // always covered whole, however far apart the blocks arrive.
  while (samples_.size() >= 2 && samples_[1].at <= now - kWindow) samples_.pop_front();
  if (samples_.front().verified == verified) {
    samples_ = {latest};  // nothing yet, or nothing for a whole window: start afresh
    return {};
  }
  const Sample& first = samples_.front();
  if (now - first.at < kWarmUp) return {};
  const double whole = rate(first, latest);
  const double newer = rate(from(now - kWindow / 2), latest);
  const bool full = now - first.at >= kWindow;
  return {.speed = static_cast<std::uint64_t>(whole + 0.5),
          .settled = full && std::abs(newer - whole) <= kSettledWithin * whole};
}

std::optional<std::uint64_t> SpeedMeter::seconds_left(const Reading& reading,
                                                      std::uint64_t remaining) {
  if (!reading.settled || reading.speed == 0) return std::nullopt;
  return remaining / reading.speed + (remaining % reading.speed != 0);
}

const SpeedMeter::Sample& SpeedMeter::from(Clock::time_point since) const {
  auto after = std::upper_bound(samples_.begin(), samples_.end(), since,
                                [](Clock::time_point at, const Sample& s) { return at < s.at; });
  return after == samples_.begin() ? samples_.front() : *std::prev(after);
}

double SpeedMeter::rate(const Sample& first, const Sample& last) {
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(last.verified - first.verified) / seconds;
}

}  // namespace kv
