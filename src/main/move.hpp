#pragma once
// Moving the game folder is a few steps that a kill may cut anywhere. Before the first
// step the move writes a journal, "move.json" in the data folder, naming where the game
// was, where it goes and the staging folder of a copy; every command settles a journal
// it finds before it reads the folder setting, so after any stop there is exactly one
// complete game and the setting names it.

#include <filesystem>

#include "base/config.hpp"
#include "release/verify.hpp"

namespace kv {

inline constexpr std::string_view kMoveJournal = "move.json";

// Finishes or undoes the move that `data`/"move.json" describes, if any. Called with the
// launcher lock held. A failure leaves the journal for the next command; it never
// keeps a command from running.
void settle_interrupted_move(const std::filesystem::path& data, const release::Key& key,
                             const Config& config);

}  // namespace kv
