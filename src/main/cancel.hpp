#pragma once
// Cancelling a download: what an unfinished install left in the game folder goes, the
// installed build stays. A running synchronize is cancelled through its StopControl and
// cleans up itself before it lets go of the lock; a paused download (no synchronize
// runs) is cancelled by the command below.

#include "install/records.hpp"
#include "main/commands.hpp"

namespace kv {

// What becomes of the game folder once a cancelled download is gone: a first install
// made it, so it goes when that leaves it empty; an update keeps it.
enum class GameFolder { keep, remove_if_empty };

// The game folder of an install that found `record` (nothing: a first install).
GameFolder folder_on_cancel(const std::optional<release::Signed>& record);

// Removes the partial download (only a regular file of that name, never a link or what
// it points to) and what dead installs left (staging folders and the like); then, as
// `folder` says, the game folder itself when that leaves it empty, so the folder is as
// before a first install. The installed build, its archive and the records are never
// touched. Only for a caller holding the launcher lock. The command itself,
// cancel_download, is in commands.hpp.
Result<void> discard_download(const install::Install& install, GameFolder folder);

// Puts back a paused download that a repair set aside (see repair_game), if one waits:
// it replaces whatever partial the repair left. Under the lock; best effort.
void restore_kept_download(const install::Install& install);

// The status of work that ended because it was asked to: paused, the download stays and
// is marked paused; cancelled, it is discarded (a failure of that is what the player sees).
Status stopped(const install::Install& install, GameFolder folder, Status status,
               StopReason reason);

}  // namespace kv
