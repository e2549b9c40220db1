#pragma once
// A cap on the bytes per second that every transfer of one HTTPS client takes
// together: a bucket of tokens that fills at the cap and that each received byte
// empties. A transfer that finds it empty waits before it reads again; the socket's
// receive buffer fills meanwhile and the sender slows down with it. The bucket holds
// at most a quarter second of tokens, so no burst above the cap lasts longer than that
// beyond what the kernel has buffered. The cap may change at any time, from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace kv::download {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes per second; 0 lifts the cap.
  void set(std::uint64_t bytes_per_second);
  std::uint64_t cap() const;

  // `bytes` arrived.
  void took(std::uint64_t bytes);
  // Waits while the bucket is empty; true at once without a cap. False when `stop` is
  // requested first. Returns how long it waited through `waited`.
  bool wait(std::stop_token stop, Clock::duration& waited);

 private:
  void refill(Clock::time_point now);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t cap_ = 0;
  std::uint64_t changes_ = 0;  // wakes the waiting transfers when the cap changes
  double tokens_ = 0;          // may fall below zero: a receive is taken whole
  Clock::time_point filled_ = Clock::now();
};

}  // namespace kv::download
