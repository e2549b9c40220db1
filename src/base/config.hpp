#pragma once
// Everything the launcher is configured with, fixed when it is built. The shipped
// value comes from CMake (shipped_config()); tests and tools construct their own.

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct Config {
  std::string app_id;          // names the per-user application folder
  std::string data_subfolder;  // "alpha"
  std::string platform;        // "macos-arm64"
  std::uint64_t launcher_build = 0;
  std::string release_key;    // 64 hexadecimal digits, or empty in a build without one
  std::string download_base;  // HTTPS origin of the download server
  std::string event_origin;   // HTTPS origin of the install event endpoint

  // Programs that take the macOS tools' arguments: codesign --verify …, open -n -W ….
  std::string codesign_tool;
  std::string open_tool;

  // Development only, empty in a release build.
  std::string extra_ca_file;         // trusted besides the system's store
  std::string local_release_folder;  // selects the local-folder source

  // "launcher-" + platform: the platform of launcher manifests and receipts.
  std::string launcher_platform() const { return "launcher-" + platform; }
  // "Launcher " + build number, the text every launcher executable carries.
  std::string version_marker() const { return "Launcher " + std::to_string(launcher_build); }
};

// The configuration this executable was built with.
const Config& shipped_config();

// The marker and key text as they stand in the executable's bytes.
extern const char shipped_version_marker[];
extern const char shipped_release_key[];

}  // namespace kv
