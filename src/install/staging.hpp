#pragma once
// Turning the downloaded archive into the current build: unpack into a staging
// folder, prove the build startable, put it in place, switch "current.json", retire
// the previous build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/error.hpp"
#include "install/records.hpp"
#include "release/manifest.hpp"

namespace kv::install {

// Called once, before unpacking, with the manifest's unpacked size.
using ExtractStarted = std::function<void(std::uint64_t unpacked)>;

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

// Installs root/"download.partial" (complete and verified) as `manifest`'s build.
// `previous` is the record Install::current returned when the pipeline began. On
// success "current.json" names the new release; on any way out the staging folder
// is gone, and until the archive moved into it "download.partial" is kept.
// Once `stop` is requested, the install gives up at its last point of return, before
// the archive moves into the staging folder: the staging folder goes and the partial
// download stays, as on any failure there.
Result<void> install_release(const Install& install, const release::Signed& manifest,
                             const std::optional<release::Signed>& previous,
                             const ExtractStarted& on_extract, std::stop_token stop = {});

}  // namespace kv::install
