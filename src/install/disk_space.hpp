#pragma once
// The one rule for disk space: what an install, an update or a move needs free on the
// file system it writes to, the reserve kept beyond it, and the notice that tells the
// player how much that is. Every check and every full disk is told in these terms.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "base/notice.hpp"
#include "release/manifest.hpp"

namespace kv::install {

// Kept free beyond what the work writes: the records, the folders' metadata and the
// file system's own bookkeeping take room no figure counts exactly.
inline constexpr std::uint64_t kDiskReserve = std::uint64_t{1} << 25;  // 32 MiB
inline constexpr std::uint64_t kMegabyte = 1'000'000;                  // as the player counts them

// Bytes an install needs on disk: the archive bytes it still has to write, the part of
// the unpacked game it writes anew and the reserve. `had` is what of the archive is
// already in place (a partial download, or the clone of the installed archive it starts
// from); more than the archive counts as the whole archive.
std::uint64_t space_needed(std::uint64_t size, std::uint64_t unpacked, std::uint64_t had);

// The part of `offered`'s unpacked size an install writes anew. Where the game folder's
// file system clones (`clones`), an update from `installed` takes its unchanged files as
// clones that share the installed blocks, so only the changed files take room: counted
// before the download, when only the manifests are known, as the unpacked size in
// proportion to the archive's bytes in blocks the installed release does not have,
// rounded up. Otherwise, and on a first install, the whole unpacked size.
std::uint64_t unpacked_to_write(const release::Release& offered, const release::Release* installed,
                                bool clones);

// `bytes` in whole megabytes, rounded up.
std::uint64_t megabytes_rounded_up(std::uint64_t bytes);

// The not-enough-space notice for `need` bytes.
Notice space_notice(std::uint64_t need);

// A full disk, wherever it struck (download, unpack, records, a copy), is told as the
// disk check tells it, with the space still needed from here; the system error stays
// beneath. Any other error is returned unchanged.
Error told_as_space(Error error, std::uint64_t need);

// Refuses (space_notice) when the file system holding `folder` has less than `need`
// bytes free for us.
Result<void> require_space(const std::filesystem::path& folder, std::uint64_t need);

}  // namespace kv::install
