#pragma once
// The player's tools for the installed game, plain commands like those of commands.hpp:
// verify its files, repair it from its own archive, uninstall it, move it. Each opens
// its own launcher context, so it takes the launcher lock (and is refused while the
// game runs or another command works) for exactly as long as it works.

#include <filesystem>
#include <string>

#include "base/config.hpp"
#include "base/error.hpp"
#include "install/file_check.hpp"
#include "main/commands.hpp"

namespace kv {

// The result of verify_files as the page receives it:
// {"intact": bool, "files": [{"kind": "changed"|"missing"|"extra", "path": text}, …]},
// each path relative to the build's game folder, in its display form.
std::string files_json(const install::FileCheck& check);

// Compares every installed file with the kept archive's directory. Blocking; sends
// "verify" progress (bytes of content compared, out of the unpacked size).
Result<install::FileCheck> verify_files(const Config& config, AppHandle& app,
                                        const ProgressSink& progress);

// Reinstalls the installed build from its own kept archive through the normal staging
// and switch; blocks the kept archive no longer holds are downloaded, nothing else.
// Files the player added to the game folder are carried over. Blocking.
Result<void> repair_game(const Config& config, AppHandle& app, const ProgressSink& progress);

// Removes the installed game and everything of ours in its folder; the folder setting
// stays. Blocking.
Result<void> uninstall_game(const Config& config, AppHandle& app);

// Moves the game folder into `parent` (as parent/"Kestrine Vell") and records it there.
// Blocking; sends "move" progress while it copies across file systems.
Result<void> move_game(const Config& config, AppHandle& app, const std::filesystem::path& parent,
                       const ProgressSink& progress);

}  // namespace kv
