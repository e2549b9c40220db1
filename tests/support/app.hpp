#pragma once
// An AppHandle and a folder dialog for driving the commands directly in tests.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/commands.hpp"

namespace kv::test {

class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path app_folder) : folder_(std::move(app_folder)) {}
  Result<std::filesystem::path> app_config_dir() const override { return folder_; }
  void request_exit(int status) override { exit_status = status; }
  void run_in_background(std::function<void()> task) override {
    if (!hold_background) return AppHandle::run_in_background(std::move(task));
    held_.push_back(std::move(task));
  }
  // Runs the background tasks held so far, on this thread.
  void run_held() {
    for (auto& task : std::exchange(held_, {})) task();
  }

  std::filesystem::path data() const { return folder_ / "alpha"; }
  std::optional<int> exit_status;
  // Background tasks wait for run_held instead of starting at once, so that a test sees
  // what a command left for them when it replied.
  bool hold_background = false;

 private:
  std::filesystem::path folder_;
  std::vector<std::function<void()>> held_;
};

// Answers at once with the given folder (nothing: the player cancelled), and records
// what it was asked to show.
class FakeDialog final : public FolderDialog {
 public:
  explicit FakeDialog(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  void choose(const FolderRequest& request,
              std::function<void(std::optional<std::filesystem::path>)> done) override {
    requests.push_back(request);
    done(answer_);
  }
  std::vector<FolderRequest> requests;

 private:
  std::optional<std::filesystem::path> answer_;
};

}  // namespace kv::test
