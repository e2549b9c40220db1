#pragma once
// The work of the play command once the launcher context is open: start the
// installed game and wait until it has quit.

#include "base/error.hpp"
#include "install/records.hpp"

namespace kv {

// The game's run as every launcher sees it: install::kPlayingLock in the game folder,
// locked by play and inherited by the game's process, so it stays locked for exactly as
// long as the game runs, also after the launcher that started it has quit.

// Whether a game started from this game folder still runs.
bool game_running(const install::Install& install);
bool game_running_in(const std::filesystem::path& game_folder);

// "The game is running. Quit it first." (a refused() decision) while it runs: what would
// change or remove the installed build (uninstall, repair, move, an update's switch) asks
// first.
Result<void> refuse_while_running(const install::Install& install);

// Holds the playing lock while the game runs; "The game is already running or
// installing." when a game started earlier still runs.
// "Game not installed" without a current record; the record's and game_command's
// errors unchanged; "Could not start the game" when the open tool cannot start; "The
// game exited with an error: <status>" for anything but exit status 0.
Result<void> run_installed_game(const install::Install& install);

}  // namespace kv
