#pragma once
// The work of the play command once the launcher context is open: start the
// installed game and wait until it has quit.

#include "base/error.hpp"
#include "install/records.hpp"

namespace kv {

// "Game not installed" without a current record; the record's and game_command's
// errors unchanged; "Could not start the game" when the open tool cannot start; "The
// game exited with an error: <status>" for anything but exit status 0.
Result<void> run_installed_game(const install::Install& install);

}  // namespace kv
