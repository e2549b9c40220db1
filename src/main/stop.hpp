#pragma once
// A request, from outside a running synchronize, to stop its work: Pause keeps the
// partial download for a later resume, Cancel throws it away. The work checks it
// between its steps and hands the token to the download source, whose transfers end
// at their next read, so no new request starts and no block is half written.

#include <atomic>
#include <mutex>
#include <stop_token>

namespace kv {

enum class StopReason { none, pause, cancel };

class StopControl {
 public:
  // Any thread. A cancel overrides an earlier pause (the player changed their mind
  // before the work had stopped); a pause never overrides a cancel. False once the
  // work has finished: the request reached nothing, and a cancel must then be carried
  // out as a command of its own.
  bool request(StopReason reason) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    if (reason == StopReason::none) return true;
    StopReason expected = StopReason::none;
    if (reason == StopReason::cancel)
      reason_.store(StopReason::cancel);
    else
      reason_.compare_exchange_strong(expected, StopReason::pause);
    source_.request_stop();  // after the reason, so whoever sees the stop sees why
    return true;
  }
  // The work, once, while it still holds the launcher lock: from now on no request
  // reaches it. Returns the reason asked for until then, which the work still honours.
  StopReason finish() const {
    std::lock_guard lock(mutex_);
    finished_ = true;
    return reason_.load();
  }
  StopReason reason() const { return reason_.load(); }
  bool requested() const { return reason() != StopReason::none; }
  std::stop_token token() const { return source_.get_token(); }

 private:
  mutable std::mutex mutex_;
  mutable bool finished_ = false;
  std::stop_source source_;
  std::atomic<StopReason> reason_{StopReason::none};
};

}  // namespace kv
