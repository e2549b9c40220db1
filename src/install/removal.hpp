#pragma once
// Taking an installed game off the disk, and recognising a folder that holds one. Only
// what proves to be ours is removed: the record that verifies, build folders whose own
// verified "release.json" names them, our partial download, staging folders and record
// temporaries. Anything else in the game folder stays, and so does the folder then.

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "install/records.hpp"

namespace kv::install {

// A folder of ours on its way out: swept by every later install or removal.
inline constexpr std::string_view kRetiredPrefix = "kv-retired-";

// Removes the install in `install.root`. The partial download (and any paused one set
// aside) goes first, then the record, then the build folders: a stop at any point leaves
// the game, or a folder that is simply not installed and holds nothing a check would
// resume; its leftovers (all ours, all recognisable) the next removal or install sweeps.
// A record that does not verify is not provably ours: it fails with that error and
// nothing is removed.
Result<void> remove_install(const Install& install);

// Removes a folder of ours by renaming it to a name marked for removal first and then
// deleting it: a stop halfway leaves a marked folder that every later sweep removes,
// never a half build under a build name.
Result<void> remove_marked(const std::filesystem::path& root, const std::filesystem::path& folder);

// The first half of remove_marked: the folder renamed to a marked name in `root`, which
// it returns; its contents stay for remove_retired or any later sweep.
Result<std::filesystem::path> mark_for_removal(const std::filesystem::path& root,
                                               const std::filesystem::path& folder);

// The record of a complete install of ours in `install.root`: "current.json" verifies,
// its build folder holds the same release as signed and a startable game, and every file the
// kept archive names is in place with its size. Nothing when any of that fails.
std::optional<release::Signed> complete_install(const Install& install);

}  // namespace kv::install
