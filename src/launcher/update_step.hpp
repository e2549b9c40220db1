#pragma once
// The launcher's own update, as the synchronize pipeline sees it: one step that ends in
// nothing to do, a failure (whose details are never shown), or a newer launcher build
// started, after which the application ends.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "download/source.hpp"
#include "main/config.hpp"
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
};

StepOutcome update_step(const Config& config, const StepRequest& request);

}  // namespace kv::launcher
