#pragma once
// Installing a launcher build that the self-update step chose, and handing over to it:
// download, unpack and validate in a staging folder, move it into its build folder,
// record it as pending, start it. "current.json" is never written here: only the new
// build itself promotes it, once it has shown that it runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "download/source.hpp"
#include "launcher/updater.hpp"
#include "release/manifest.hpp"

namespace kv::launcher {

// Starts the program with no arguments in its own folder (a launcher's
// "Contents/MacOS"), with our environment and standard streams, and leaves it running.
Result<void> start(const std::filesystem::path& executable);

// (done, total) bytes of the package download.
using PackageProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Stages `manifest` (whose signed document is `document`) and starts its launcher.
// Returns the started executable; the caller then ends the application.
Result<std::filesystem::path> stage_and_start(const Updater& updater,
                                              const download::Source& source,
                                              const release::Release& manifest,
                                              std::string_view document,
                                              const PackageProgress& on_progress);

}  // namespace kv::launcher
