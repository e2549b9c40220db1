#pragma once
// Launcher builds for tests: a bundle whose executable is a small shell script that
// carries the two markers and records each start, published with the operator's own
// `kvl-publish launcher-package`, and installed into a build folder the way staging
// leaves it (package.zip beside the unpacked bundle).
//
//   auto bundle = test::make_launcher_bundle(dir / "b", test::launcher_script(101, key, dir /
//   "started")); auto published = test::publish_launcher(signer, bundle, 101, dir / "site");

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "release/manifest.hpp"
#include "support/releases.hpp"

namespace kv::test {

// A program that says it is `build`, trusts `key_text`, and appends "<folder> <argument count>"
// to `record` whenever it starts.
std::string launcher_script(std::uint64_t build, std::string_view key_text,
                            const std::filesystem::path& record);

// FOLDER/Kestrine Vell Launcher.app with Contents/Info.plist and the executable; returns the
// bundle.
std::filesystem::path make_launcher_bundle(const std::filesystem::path& folder,
                                           const std::string& executable);

struct PublishedLauncher {
  std::filesystem::path package;  // the published ZIP
  std::string document;           // the signed launcher manifest, byte for byte
  release::Release manifest;
};

// Runs kvl-publish launcher-package with the signer's secret key into `output`.
PublishedLauncher publish_launcher(const Signer& signer, const std::filesystem::path& bundle,
                                   std::uint64_t build, const std::filesystem::path& output);
// The same with a secret key file (the build tree's test release key).
PublishedLauncher publish_launcher(const std::filesystem::path& secret_file,
                                   const std::filesystem::path& bundle, std::uint64_t build,
                                   const std::filesystem::path& output);

// Unpacks the package into `folder`, emptied first, with the launcher's own unpack and
// puts it beside as package.zip.
void install_build(const PublishedLauncher& published, const std::filesystem::path& folder);

// This build's tools (kv-codesign, kv-open) and the given running build number.
Config launcher_config(std::uint64_t build);

// Waits up to a few seconds for a started build to write its record; the record's text.
std::string wait_for_record(const std::filesystem::path& record);

}  // namespace kv::test
