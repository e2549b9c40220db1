#pragma once
// Where the launcher keeps its per-user state. Every folder is derived from the one
// before it: the per-user configuration folder, the application folder (joined with the
// application identifier), the data folder (joined with the data subfolder), and in the
// data folder the lock, the game-folder setting, the launcher folder and the default game
// folder. The commands, the self-update step, the startup redirect, the window and the
// headless driver all take their folders from here, so they always agree.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"

namespace kv::platform {

inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::string_view kFolderSetting = "folder.json";
inline constexpr std::string_view kPlayerSettings = "settings.json";
inline constexpr std::string_view kLauncherFolder = "launcher";
inline constexpr std::string_view kDefaultGameFolder = "Kestrine Vell";
// The most bytes a setting of ours in the data folder may hold. Each holds a path or a
// few numbers (a path of PATH_MAX bytes, escaped, is under 24 KiB), so a larger file
// is damage, refused before it is read.
inline constexpr std::uint64_t kMaxSettingsFile = 1 << 20;

// The per-user configuration folder joined with the application identifier. A relative
// configuration folder is refused: it would name a different folder for every working
// directory the launcher is started from.
Result<std::filesystem::path> app_folder(const Config& config,
                                         const std::filesystem::path& config_folder);

// The same for this user's own configuration folder (user_config_dir).
Result<std::filesystem::path> app_folder(const Config& config);

class DataFolder {
 public:
  // The data folder inside the application folder.
  static DataFolder in_app_folder(const Config& config, const std::filesystem::path& app_folder);
  // The data folder below the per-user configuration folder (refused when relative).
  static Result<DataFolder> in_config_folder(const Config& config,
                                             const std::filesystem::path& config_folder);
  // The data folder that holds `settings` ("folder.json").
  static DataFolder of_settings(const std::filesystem::path& settings);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path lock() const { return path_ / kLockFile; }
  std::filesystem::path settings() const { return path_ / kFolderSetting; }
  // The player's other settings (the download speed cap).
  std::filesystem::path player_settings() const { return path_ / kPlayerSettings; }
  // The launcher folder of the self-update: its builds and receipts.
  std::filesystem::path launcher() const { return path_ / kLauncherFolder; }
  // The game folder while "folder.json" names none.
  std::filesystem::path default_game() const { return path_ / kDefaultGameFolder; }

 private:
  explicit DataFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kv::platform
