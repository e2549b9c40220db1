#pragma once
// The threads that run the page's blocking commands, one per call: synchronize, play,
// cancelling a download with no synchronize running, the game tools (verify, repair,
// uninstall, move) and reading or setting the speed cap. Calls are few and mostly one
// at a time (the launcher lock refuses a second command on the game; the speed cap may
// be set beside a running download), so there is no pool: the threads of ended calls
// are collected when a call starts while none is busy.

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
