#pragma once
// Where the platform keeps per-user configuration, and where this program lives.

#include <filesystem>

#include "base/error.hpp"

namespace kv::platform {

// macOS: ~/Library/Application Support. Elsewhere: $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> user_config_dir();

// The path of the running executable.
Result<std::filesystem::path> executable_path();

}  // namespace kv::platform
