#pragma once
// Turning the downloaded archive into the current build: unpack into a staging
// folder, prove the build startable, put it in place, switch "current.json", retire
// the previous build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/config.hpp"
#include "base/error.hpp"
#include "install/extract.hpp"
#include "install/records.hpp"
#include "release/manifest.hpp"

namespace kv::install {

// Called before unpacking with 0, then as the archive's entries land, with the bytes
// unpacked so far out of the manifest's unpacked size.
using ExtractProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Removes what installs whose process died left in the game folder: staging folders
// ("kv-stage-…", each may hold a whole unpacked game and its archive), retired builds
// whose removal was cut short ("kv-retired-…") and temporary record files (".tmp…").
// They would otherwise stay forever and count against every later disk check. Only
// names of ours (the prefix and 6 drawn letters or digits) of the kind we make, never
// through a link. Only for a caller holding the launcher lock, so no install of ours is
// using them; failures are ignored.
void remove_leftovers(const std::filesystem::path& root);

// Removes the build folders of ours that nothing will use again: a build that neither
// the current record names nor a download waiting in the folder ("download.partial",
// or the paused one a repair set aside, by their kept releases) is to become. A kill
// leaves one between an install's putting its build in place and its record write
// (a first install's then holds a whole game with nothing installed), and between an
// update's switch and its retirement. Each must prove to be ours as retirement demands
// (a real folder whose own verified "release.json" names exactly the release its name
// stands for); unproven folders stay, and so does every build while the current record
// cannot be read, as which one is in use is unknown then. Only for a caller holding the
// launcher lock; failures are ignored.
void remove_orphaned_builds(const Install& install);

// The launcher's whole test of a release archive, exactly as every install runs it:
// the archive checks and the unpack into `game` (an existing empty folder) of
// extract_archive, then the proof that the unpacked build can be started
// ("Incomplete game package"). The publisher runs it too, so what it publishes is what
// every launcher accepts.
Result<UnpackTally> unpack_and_prove(const std::filesystem::path& archive,
                                     const std::filesystem::path& game, std::uint64_t unpacked,
                                     const Config& config, const UnpackOptions& options = {});
// The same for an archive already open.
Result<UnpackTally> unpack_and_prove(zip::Archive& archive, const std::filesystem::path& game,
                                     std::uint64_t unpacked, const Config& config,
                                     const UnpackOptions& options = {});

// The release a build folder proves to hold: a real folder (not a link) whose own
// "release.json" verifies. Nothing when it proves nothing.
std::optional<release::Signed> proven_release(const Install& install,
                                              const std::filesystem::path& folder);

// Called with the staged "game" folder once it is unpacked and proven startable, before
// anything is switched; a failure stops the install like any other.
using BeforeSwitch = std::function<Result<void>(const std::filesystem::path& staged_game)>;

// What becomes of the previous build once the switch is made.
enum class Retire {
  now,     // removed before install_release returns
  marked,  // renamed to a name marked for removal, its files left for remove_retired
};

struct InstallOptions {
  // A request ends the unpack at once; the download stays whole for the next attempt.
  std::stop_token stop;
  // The archive digest's state after its last byte as the download ended it, kept
  // beside "cache.zip" (see cache_record.hpp) for the next update.
  const release::HashState* digest = nullptr;
  // Whether the game folder's file system clones, as the update probed it (the probe
  // makes and removes files, so an update runs it once); nothing: probed here.
  std::optional<bool> clones;
  Retire retire = Retire::now;
};

// Installs root/"download.partial" (complete and verified) as `manifest`'s build.
// `previous` is the record Install::current returned when the pipeline began. On
// success "current.json" names the new release; on any way out the staging folder
// is gone, and until the archive moved into it "download.partial" is kept. The files
// that did not change since the previous build are taken from it (see unpack).
Result<void> install_release(const Install& install, const release::Signed& manifest,
                             const std::optional<release::Signed>& previous,
                             const ExtractProgress& on_extract,
                             const BeforeSwitch& before_switch = {},
                             const InstallOptions& extras = {});

// Whether `root` holds a folder marked for removal (a build retired with Retire::marked,
// or one whose removal a kill cut short).
bool holds_retired(const std::filesystem::path& root);

// Removes the folders marked for removal in `root`. Needs no lock: a marked folder is
// used by nothing, and a sweep of another command removing it at the same time only
// does the same work. Failures are ignored; the next sweep finishes the job.
void remove_retired(const std::filesystem::path& root);

}  // namespace kv::install
