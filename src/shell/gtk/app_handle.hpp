#pragma once
// What the shell lends the commands: the per-user configuration folder and a way to
// end the application. Safe to use from any thread.

#include <functional>

#include "main/commands.hpp"

namespace kv::shell::gtk {

class ShellAppHandle final : public AppHandle {
 public:
  // `exit` hands the status to the main thread (it posts, never blocks).
  ShellAppHandle(const Config& config, std::function<void(int)> exit)
      : config_(config), exit_(std::move(exit)) {}
  Result<std::filesystem::path> app_config_dir() const override;
  void request_exit(int status) override { exit_(status); }

 private:
  const Config& config_;
  std::function<void(int)> exit_;
};

}  // namespace kv::shell::gtk
