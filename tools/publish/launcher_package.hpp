#pragma once
// Publishing a launcher build: seal the bundle, zip it under the bundle name the
// launcher expects, and sign its launcher manifest. Anything the launcher's own
// package checks would refuse is refused here, before it reaches a server.

#include <cstdint>
#include <filesystem>

#include "base/config.hpp"
#include "base/error.hpp"
#include "publish/publish.hpp"

namespace kv::publish {

struct LauncherPackage {
  std::filesystem::path package;   // OUTPUT/ZizarovoDevi-Launcher-<platform>-<version>.zip
  std::filesystem::path manifest;  // OUTPUT/launcher-<platform>.json
};

// `app` is the bundle folder (any name); `config` gives the platform key.
Result<LauncherPackage> publish_launcher(const Config& config, const SecretKey& key,
                                         std::uint64_t version, const std::filesystem::path& app,
                                         const std::filesystem::path& output);

}  // namespace kv::publish
