#pragma once
// What the shell lends the commands: the per-user configuration folder and a way to
// end the application. Safe to use from any thread.

#include <atomic>
#include <functional>

#include "main/commands.hpp"

namespace kv::shell::gtk {

class ShellAppHandle final : public AppHandle {
 public:
  // `exit` hands the status to the main thread (it posts, never blocks).
  ShellAppHandle(const Config& config, std::function<void(int)> exit)
      : config_(config), exit_(std::move(exit)) {}
  Result<std::filesystem::path> app_config_dir() const override;
  void request_exit(int status) override {
    exiting_.store(true);  // at once, before the main thread hears of it
    exit_(status);
  }
  // Whether a command has asked the application to end.
  bool exiting() const { return exiting_.load(); }

 private:
  const Config& config_;
  std::function<void(int)> exit_;
  std::atomic<bool> exiting_{false};
};

}  // namespace kv::shell::gtk
