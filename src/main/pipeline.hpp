#pragma once
// The synchronize pipeline: everything a check, an install, an update or a repair does,
// and every decision between them.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "download/source.hpp"
#include "install/disk_space.hpp"
#include "install/records.hpp"
#include "install/staging.hpp"
#include "main/commands.hpp"
#include "main/stop.hpp"
#include "release/manifest.hpp"

namespace kv {

// What of `offered`'s archive takes no new room on the game folder's file system: what
// the partial download being resumed has written within the archive's size (its holes
// still need room), else, where it clones (`clones`, as probed once for
// the update), the installed archive's prefix that the download starts from as a clone.
std::uint64_t archive_had(const install::Install& install, const release::Release& offered,
                          const std::optional<release::Signed>& record, bool clones);

// The free bytes the disk check requires for `offered` over `record`'s build: the rule
// of install::space_needed with what this game folder has (archive_had) and what the
// unpack writes anew (install::unpacked_to_write).
std::uint64_t space_for(const install::Install& install, const release::Release& offered,
                        const std::optional<release::Signed>& record, bool clones);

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

// Whether the file system of the game folder has room for `offered`: the archive
// bytes not had (archive_had), what the unpack writes anew over `record`'s build
// (unpacked_to_write) and the reserve. `clones` is the update's one probe of the folder.
// Too little is refused() with space_notice.
Result<void> check_space(const install::Install& install, const release::Release& offered,
                         const std::optional<release::Signed>& record, bool clones);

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
struct SyncChoices {
  // What becomes of the build an update replaces.
  install::Retire retire = install::Retire::now;
  // False when the player turned automatic updates off: a check that is no request then
  // only offers a newer build over a working one.
  bool automatic = true;
};
Result<Status> sync_game(const Config& config, const install::Install& install,
                         const download::Source& source, bool requested,
                         const ProgressSink& progress, const StopControl& stop = StopControl{},
                         SyncChoices choices = {});

}  // namespace kv
