#pragma once
// The player's choice whether the launcher updates the game by itself: kept in the data
// folder's "settings.json" as {"auto_update": false} when off; on while absent. Off, a
// check only offers a newer build and the player's Update installs it.

#include <filesystem>

#include "base/error.hpp"

namespace kv {

// The choice in `settings`; true when the file or the member does not exist.
Result<bool> read_auto_update(const std::filesystem::path& settings);
// Stores the choice, keeping the file's other members.
Result<void> write_auto_update(const std::filesystem::path& settings, bool on);

}  // namespace kv
