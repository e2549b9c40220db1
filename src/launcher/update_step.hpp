#pragma once
// The launcher's own update, as the synchronize pipeline sees it: one step that ends in
// nothing to do, a failure (whose details are never shown), or a newer launcher build
// started, after which the application ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/config.hpp"
#include "base/error.hpp"
#include "download/source.hpp"
#include "release/verify.hpp"

namespace kv::launcher {

enum class StepOutcome { nothing_to_do, failed, started };

struct StepRequest {
  bool manual = false;
  const download::Source& source;
  const release::Key& key;
  std::filesystem::path settings;  // "folder.json"; the launcher folder is "launcher" beside it
  // Progress of the package download: (done, total), bytes.
  std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;
  // Called when this run is the build a self-update just started and it has confirmed
  // itself, so the player can be told which launcher build now runs.
  std::function<void()> on_confirmed;
};

// Runs the step for this process's own executable. A failure's details are dropped.
StepOutcome update_step(const Config& config, const StepRequest& request);

// The step for the launcher running from `running`, with a failure's reason kept:
// the started executable of a newer build, or nothing when there is nothing to do.
Result<std::optional<std::filesystem::path>> self_update(const Config& config,
                                                         const StepRequest& request,
                                                         const std::filesystem::path& running);

}  // namespace kv::launcher
