#pragma once
// Walking a folder tree from an open folder without ever following a link, and
// following a link through the tree as the system will.

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "install/names.hpp"
#include "platform/files.hpp"

namespace kv::install {

// The folder at `path` below the open folder `root`; a link anywhere on the way fails.
Result<platform::Descriptor> open_beneath(int root, std::span<const std::string> path);
// The file at `path` (one name at least) below `root`, opened with `flags`; a link on
// the way or at the end fails.
Result<platform::Descriptor> open_file_beneath(int root, std::span<const std::string> path,
                                               int flags);

// Where `target`, read from a link in the folder `at` below `root`, leads on disk:
// links met on the way are followed, ".." climbs; a link it ends at is not followed
// (every link is followed from its own place). Fails ("Invalid path in ZIP") when the
// walk would leave `root` or goes round in a loop; nothing when it ends at something
// that does not exist (a dangling link, harmless inside).
Result<std::optional<Segments>> follow_beneath(int root, Segments at, std::string_view target);

// The modification time an entry carries: the extended timestamp field when it has
// one (UTC), else its MS-DOS time and date (local time).
timespec entry_time(const zip::Entry& entry);

}  // namespace kv::install
