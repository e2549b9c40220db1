#pragma once
// An update's download that starts as a clone of the installed archive. Where the game
// folder clones (APFS clonefile, FICLONE on XFS and btrfs) "download.partial" begins
// as a clone of the installed build's "cache.zip": an archive appended to the installed
// one then has its whole prefix in place without a byte read, hashed or written. Only
// while "cache.zip" is what its install verified, as its record proves (stamp, size,
// digest); on any doubt nothing is cloned and the download reads and checks as always.

#include <cstdint>

#include "download/blocks.hpp"
#include "install/records.hpp"
#include "release/manifest.hpp"

namespace kv {

// The leading blocks `installed` and `offered` list alike, at the same offsets.
std::size_t blocks_alike(const release::Release& installed, const release::Release& offered);

// The bytes of `offered`'s archive that start_from_installed would put in place (those
// of the blocks alike) where the file system clones: nothing while a partial download
// is there or the archive's record does not describe it. For counting what an update
// allocates, before anything is made.
std::uint64_t bytes_in_place(const install::Install& install, const release::Release& offered,
                             const release::Signed& record);

// Makes "download.partial" a clone of `record`'s "cache.zip" when no partial download
// is there, the archive's record describes it and the file system shares the clone's
// bytes; returns what the download may then take as in place (nothing otherwise).
// Under the launcher lock; a failure only leaves the download to do as always.
download::InPlace start_from_installed(const install::Install& install,
                                       const release::Release& offered,
                                       const release::Signed& record);

}  // namespace kv
