#pragma once
// The synchronize pipeline: everything a check, an install, an update or a repair does,
// and every decision between them.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "download/source.hpp"
#include "install/records.hpp"
#include "main/commands.hpp"
#include "main/stop.hpp"
#include "release/manifest.hpp"

namespace kv {

inline constexpr std::uint64_t kDiskReserve = std::uint64_t{1} << 25;  // 32 MiB
inline constexpr std::uint64_t kMegabyte = 1'000'000;                  // as the player counts them

// Bytes an install needs on disk: the rest of the archive, the whole unpacked game and
// the reserve. A partial download longer than the archive counts as the whole archive.
std::uint64_t space_needed(std::uint64_t size, std::uint64_t unpacked, std::uint64_t partial);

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

// What a check does once the offer is verified.
enum class SyncAction {
  up_to_date,  // the installed build is the offered one and can start
  offer,       // report the offer and wait for the player
  install,     // install the offer (a first install, an update or a repair)
};

// What a check knows of the game folder and the player when the offer is verified.
struct SyncFacts {
  const release::Release* installed = nullptr;  // the installed record's; null: none
  bool startable = false;                       // the installed build can start
  bool requested = false;                       // the player asked to install
  bool partial_download = false;                // an interrupted download is waiting
  bool automatic = true;                        // the player lets checks update the game
};

SyncAction sync_action(const SyncFacts& facts, const release::Release& offered);

// Why the offer must not replace the installed build (null: none installed): an older build number,
// or the installed build number with other content. Nothing when it may.
std::optional<Notice> install_refusal(const release::Release* installed,
                                      const release::Release& offered);

// The not-enough-space notice for `need` bytes, as the disk check words it.
Notice space_notice(std::uint64_t need);

// A full disk, wherever it struck (download, unpack, records, a copy), is told as the
// disk check tells it, with the space still needed from here; the system error stays
// beneath. Any other error is returned unchanged.
Error told_as_space(Error error, std::uint64_t need);

// Whether the file system of the game folder has room for `offered`: the rest of the
// archive beside any partial download, what the unpack writes anew over `installed`
// (unpacked_to_write, the file system probed) and the reserve. Too little is refused()
// with space_notice.
Result<void> check_space(const install::Install& install, const release::Release& offered,
                         const release::Release* installed = nullptr);

// How far an update may trust the installed build's archive.
enum class KeptArchive {
  checked,    // every block taken from it is read and checked (a repair's way)
  may_clone,  // unchanged since its install verified it, it may become the partial's start
};

// Downloads `offer`'s archive into "download.partial", taking every block it can from
// the partial download itself and from `record`'s kept archive; only the rest comes
// from the source. Sends "download" progress. Returns the archive digest's state after
// its last byte.
Result<release::HashState> fetch_archive(const install::Install& install,
                                         const download::Source& source,
                                         const release::Signed& offer,
                                         const std::optional<release::Signed>& record,
                                         const ProgressSink& progress, std::stop_token stop = {},
                                         KeptArchive kept = KeptArchive::checked);

Result<Status> run_synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                               const ProgressSink& progress,
                               const StopControl& stop = StopControl{});

// The game half: check the offered release against the installed one and install it
// when due. Failures after the record has been read go into the status. Once `stop` is
// requested the work ends at once: between its steps, and in the manifest fetch and the
// download, whose transfers end at their next read; paused, the partial download stays; cancelled,
// it is discarded before this returns.
// With `automatic` false (the player turned automatic updates off), a check that is no
// request only offers a newer build over a working one.
Result<Status> sync_game(const Config& config, const install::Install& install,
                         const download::Source& source, bool requested,
                         const ProgressSink& progress, const StopControl& stop = StopControl{},
                         bool automatic = true);

}  // namespace kv
