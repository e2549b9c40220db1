#pragma once
// The game folder: its current record "current.json", the build folders named after
// their release, and the command that starts an installed build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "platform/process.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::install {

inline constexpr const char* kCurrentRecord = "current.json";
inline constexpr const char* kReleaseRecord = "release.json";
inline constexpr const char* kPartialDownload = "download.partial";
inline constexpr const char* kCachedArchive = "cache.zip";
// Beside a partial download the player paused: the start-up check leaves it alone.
inline constexpr const char* kPauseMarker = "download.paused";
// Locked for as long as a game started from this folder runs.
inline constexpr const char* kPlayingLock = "playing.lock";
// A paused download set aside while a repair downloads the installed build's archive.
inline constexpr const char* kKeptDownload = "download.kept";
inline constexpr const char* kGameFolder = "game";
inline constexpr std::string_view kBuildFolderPrefix = "build-";

// The folder name of one build, of the game or of the launcher alike:
// "build-<version>-<first 16 characters of hash>".
std::string build_folder_name(const release::Release& release);

// The handle on one game folder. Holds no mutable state; its callers hold the
// launcher lock.
struct Install {
  std::filesystem::path root;  // absolute
  release::Key key;
  const Config* config = nullptr;  // platform key, unpack and open tools

  // The verified current record, or nothing when "current.json" does not exist.
  // A record over 4 MiB is "Invalid installation record" without being read.
  Result<std::optional<release::Signed>> current() const;

  // root / build_folder_name. Touches no file.
  std::filesystem::path build(const release::Signed& manifest) const;

  // root / "download.partial": the archive while it is being downloaded.
  std::filesystem::path partial_download() const { return root / kPartialDownload; }
  std::filesystem::path pause_marker() const { return root / kPauseMarker; }
  std::filesystem::path kept_download() const { return root / kKeptDownload; }

  // game_command for the build's "game" folder: also the test that the build is intact.
  Result<platform::Command> game(const release::Signed& manifest) const;

  // Verifies a record's bytes against `key` for this platform.
  Result<release::Signed> verify(std::string_view document) const;
};

}  // namespace kv::install
