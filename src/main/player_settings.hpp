#pragma once
// The data folder's "settings.json": the player's own choices (the speed cap, automatic
// updates), one member each, kept as one JSON object so that setting one keeps the rest.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/notice.hpp"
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

// A command on the player's settings: `work` on the data folder's "settings.json", a
// failure told as `told` (the settings unreadable, or not saved); a throw stays the
// launcher's error.
template <class Work>
auto on_player_settings(const Config& config, const AppHandle& app, Notice told, Work work)
    -> decltype(work(std::filesystem::path{})) {
  using Answer = decltype(work(std::filesystem::path{}));
  auto run = [&]() -> Answer {
    KV_TRY(std::filesystem::path settings, player_settings_file(config, app));
    return work(settings);
  };
  return guarded([&] { return context(run(), std::move(told)); });
}

}  // namespace kv
