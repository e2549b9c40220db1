#pragma once
// What every command works with: the game-folder setting, the Install handle, and
// the launcher lock, held for exactly as long as the context lives.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "install/records.hpp"
#include "main/commands.hpp"
#include "platform/descriptor.hpp"
#include "platform/folders.hpp"

namespace kv {

// An open "lock" file holding an exclusive whole-file lock; closing it releases the lock,
// and so does the death of the process, so no stale lock survives a crash.
class LockFile {
 public:
  static Result<LockFile> take(const std::filesystem::path& path);

 private:
  explicit LockFile(platform::Descriptor file) : file_(std::move(file)) {}
  platform::Descriptor file_;
};

struct LauncherContext {
  std::filesystem::path settings;  // data folder / "folder.json"
  install::Install install;
  LockFile lock;

  // Loads the release key, creates the data folder, takes the lock without waiting, and
  // reads the game-folder setting. The lock is taken before the setting is read, so a
  // command never reads it while another writes it.
  static Result<LauncherContext> open(const Config& config, const AppHandle& app);
};

// The game folder the setting names now, read without the lock: for showing where it
// is (the folder dialog's start), never for changing anything there.
Result<std::filesystem::path> configured_game_folder(const Config& config, const AppHandle& app);

// The game folder named by the bytes of "folder.json": one JSON string, optionally
// surrounded by whitespace, holding an absolute path.
Result<std::filesystem::path> parse_folder_setting(std::string_view bytes);

// The bytes of "folder.json" for `folder`; fails for a path that is not valid UTF-8.
Result<std::string> folder_setting_bytes(const std::filesystem::path& folder);

// The path as the player reads it: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kv
