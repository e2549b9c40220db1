#pragma once
// The threads that run blocking commands (synchronize, play), one per call: the page
// never runs two calls at once, so a pool would only ever hold one busy thread.

#include <atomic>
#include <functional>
#include <list>
#include <thread>

namespace kv::shell::gtk {

class Workers {
 public:
  Workers() = default;
  ~Workers() { join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `work` on a new thread. `work` calls finished() as its last step before
  // handing its result to the main thread.
  void start(std::function<void()> work);
  // Called by a worker when its command has returned.
  void finished() { busy_.fetch_sub(1); }
  // Whether a command is still running.
  bool busy() const { return busy_.load() > 0; }
  // Waits for every thread. Only sensible when nothing is busy.
  void join();

 private:
  std::atomic<int> busy_{0};
  std::list<std::jthread> threads_;
};

}  // namespace kv::shell::gtk
