#pragma once
// A staging folder: a fresh folder (`prefix` and 6 random letters and digits) inside a
// given folder, created exclusively, in which something is put together before it
// moves into place. It is removed with everything in it on every way out unless it was
// moved into place.

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace kv::platform {

class StagingFolder {
 public:
  static Result<StagingFolder> create(const std::filesystem::path& root, std::string_view prefix);
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }

  // Renames the folder to `target`, which must not exist; it is no longer ours then.
  Result<void> move_to(const std::filesystem::path& target);
  // Swaps the folder with `target` in one step: `target` then holds what was put
  // together here, and this folder holds what `target` held, still to be removed.
  Result<void> exchange_with(const std::filesystem::path& target);

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kv::platform
