#pragma once
// The data folder's "settings.json": the player's own choices (the speed cap, automatic
// updates), one member each, kept as one JSON object so that setting one keeps the rest.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "main/commands.hpp"

namespace kv {

// The file's JSON object; an empty one when there is no file.
Result<nlohmann::ordered_json> read_player_settings(const std::filesystem::path& settings);

// Stores `member` through atomic_write, keeping the file's other members. A damaged file
// is replaced rather than kept: the settings are the player's to set.
Result<void> write_player_setting(const std::filesystem::path& settings, std::string_view member,
                                  nlohmann::ordered_json value);

// The data folder's "settings.json", the folder made when it is missing.
Result<std::filesystem::path> player_settings_file(const Config& config, const AppHandle& app);

}  // namespace kv
