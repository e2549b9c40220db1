#pragma once
// Publishing a game release in one step: the archive (written from the .app folder, or
// a ready ZIP), its unpacked size, the launcher's own checks on it, the signed
// manifest, both files in the output folder, and a check of what was written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/config.hpp"
#include "base/error.hpp"
#include "publish/archive_writer.hpp"
#include "publish/publish.hpp"

namespace kv::publish {

struct GameRelease {
  std::filesystem::path source;  // the game's .app folder or a ZIP archive
  std::filesystem::path output;  // the download server's folder
  std::uint64_t version = 0;
  std::string name;  // empty: "ZizarovoDevi-<version>.zip"
  std::uint64_t block_size = kContentDefined;
  std::optional<release::Notes> notes;  // signed into the manifest when given
  // Over a release OUTPUT_FOLDER already publishes, the archive is appended after that
  // one's (see archive_writer.hpp) unless `compact` asks for a fresh one or the bytes
  // left unreferenced would pass this share of the archive.
  bool compact = false;
  double unreferenced_share = kDefaultUnreferencedShare;
};

// How the archive was made, told after publishing.
struct ArchiveMaking {
  bool appended = false;
  std::uint64_t prefix = 0;        // the previous archive's bytes it begins with
  std::uint64_t unreferenced = 0;  // bytes no entry and no directory record covers
  std::uint64_t kept_entries = 0;
  std::string fresh_because;  // why an archive over a previous release was written fresh
};

struct PublishedGame {
  std::filesystem::path archive;
  std::filesystem::path manifest;
  release::Release release;
  // The release OUTPUT_FOLDER published before, when it verifies with the same key.
  std::optional<release::Release> previous;
  ArchiveMaking making;
};

// The sentence that says how the archive was made.
std::string describe_making(const PublishedGame& published);

// The rule every launcher applies to archive names, in words.
inline constexpr std::string_view kNameRule =
    "an archive name starts with \"ZizarovoDevi-\", ends with \".zip\" and holds only ASCII "
    "letters, digits, '-', '.' and '_'";

// What a game bundle needs for every launcher to start it, in words.
inline constexpr std::string_view kBundleRule =
    "A startable game is a folder named \"Kestrine Vell.app\" holding Contents/Info.plist, "
    "whose CFBundleExecutable names the game's executable, that executable in "
    "Contents/MacOS, and Contents/MacOS/uebridge";

// The entries' uncompressed sizes added up: the manifest's `unpacked`. Refuses, in
// words, an archive whose sizes a launcher cannot check before unpacking.
Result<std::uint64_t> archive_unpacked(const std::filesystem::path& archive);

// What every launcher runs before it installs an archive (sizes, names, links, and an
// unpack in a scratch folder inside `work` that must hold a startable game), with a
// sentence for the operator when it refuses.
Result<void> check_game_archive(const std::filesystem::path& archive, std::uint64_t unpacked,
                                const std::filesystem::path& work, const Config& config);

Result<PublishedGame> publish_game(const Config& config, const SecretKey& key,
                                   const GameRelease& request);

}  // namespace kv::publish
