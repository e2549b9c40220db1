#pragma once
// Turning the downloaded archive into the current build: unpack into a staging
// folder, prove the build startable, put it in place, switch "current.json", retire
// the previous build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "install/records.hpp"
#include "release/manifest.hpp"

namespace kv::install {

// Called before unpacking with 0, then as the archive's entries land, with the bytes
// unpacked so far out of the manifest's unpacked size.
using ExtractProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Removes the staging folders ("kv-stage-…") of installs whose process died before
// it could clean up: each may hold a whole unpacked game and its archive, which
// would otherwise stay forever and count against every later disk check. Only for a
// caller holding the launcher lock, so no install of ours is using one. Entries of
// other kinds under such names (a link, a file) are left alone; failures are ignored.
void remove_stale_staging(const std::filesystem::path& root);

// Removes build folders older than `current` that a killed install never got to retire:
// each must prove to be ours as retirement demands (a real folder whose own verified
// "release.json" names exactly the release its name stands for). Newer or unproven
// folders stay: a newer one may be an install of the offered release waiting to be
// recognised by its identical record. Failures are ignored.
void remove_retired_builds(const Install& install, const release::Signed& current);

// The release a build folder proves to hold: a real folder (not a link) whose own
// "release.json" verifies. Nothing when it proves nothing.
std::optional<release::Signed> proven_release(const Install& install,
                                              const std::filesystem::path& folder);

// Called with the staged "game" folder once it is unpacked and proven startable, before
// anything is switched; a failure stops the install like any other.
using BeforeSwitch = std::function<Result<void>(const std::filesystem::path& staged_game)>;

// Installs root/"download.partial" (complete and verified) as `manifest`'s build.
// `previous` is the record Install::current returned when the pipeline began. On
// success "current.json" names the new release; on any way out the staging folder
// is gone, and until the archive moved into it "download.partial" is kept.
Result<void> install_release(const Install& install, const release::Signed& manifest,
                             const std::optional<release::Signed>& previous,
                             const ExtractProgress& on_extract,
                             const BeforeSwitch& before_switch = {});

}  // namespace kv::install
