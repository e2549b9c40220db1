#pragma once
// An AppHandle and a folder dialog for driving the commands directly in tests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/commands.hpp"

namespace kv::test {

class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path app_folder) : folder_(std::move(app_folder)) {}
  Result<std::filesystem::path> app_config_dir() const override { return folder_; }
  void request_exit(int status) override { exit_status = status; }

  std::filesystem::path data() const { return folder_ / "alpha"; }
  std::optional<int> exit_status;

 private:
  std::filesystem::path folder_;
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
