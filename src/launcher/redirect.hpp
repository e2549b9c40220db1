#pragma once
// The startup redirect: before any window exists, a launcher older than the build that
// "current.json" names starts that build (once it validates) and ends itself.

#include <filesystem>
#include <optional>

#include "base/config.hpp"
#include "release/verify.hpp"

namespace kv::launcher {

// The validated newer executable to hand over to, for the launcher running from
// `running`, looked up in the launcher folder below the per-user configuration folder
// `config_dir`; nothing when this process should go on itself. Every failure is silent.
std::optional<std::filesystem::path> redirect_target(const Config& config, const release::Key& key,
                                                     const std::filesystem::path& config_dir,
                                                     const std::filesystem::path& running);

// The whole redirect for this process: true when a newer build was started and this
// process must end with status 0 now.
bool hand_over(const Config& config, const release::Key& key);

}  // namespace kv::launcher
