#pragma once
// Every check the self-update makes before a launcher build may run, and the launcher
// folder's layout: receipts ("current.json", "pending.json") holding signed launcher
// manifests byte for byte, and one build folder per installed launcher build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::launcher {

inline constexpr std::uint64_t kMaxPackage =
    134'217'728;  // 128 MiB: package, unpacked sum, executable
inline constexpr std::uint64_t kMaxReceipt = release::kMaxDocument;  // as any manifest document

inline constexpr std::string_view kBundle = "Kestrine Vell Launcher.app";
inline constexpr std::string_view kExecutable =
    "Kestrine Vell Launcher.app/Contents/MacOS/kestrine-vell-launcher";
inline constexpr std::string_view kPreviewMarker =
    "Kestrine Vell Launcher.app/Contents/Resources/preview";
inline constexpr std::string_view kResourceForks =
    "__MACOSX";  // what macOS archivers add beside the bundle
inline constexpr std::string_view kPackageFile = "package.zip";
inline constexpr std::string_view kCurrentReceipt = "current.json";
inline constexpr std::string_view kPendingReceipt = "pending.json";

// The running launcher's own build number.
inline std::uint64_t version(const Config& config) {
  return config.launcher_build;
}

// "ZizarovoDevi-Launcher-<platform>-<build>.zip": the only acceptable package name.
std::string package_name(std::string_view platform, std::uint64_t build);

// Decides whether the bytes of a launcher package are acceptable for `build` and
// returns the uncompressed launcher executable inside it. The executable must carry
// "Launcher <build>" and `key_text` literally, so that a package can only install a
// launcher that says it is that build and that trusts the same release key.
Result<std::string> check_package(std::string_view package, std::uint64_t build,
                                  std::string_view key_text);

// A receipt's signed document and the manifest it verified to.
struct Receipt {
  std::string document;
  release::Release manifest;
};

// Built where it is needed, for one task. `key` and `config` are borrowed.
struct Updater {
  std::filesystem::path root;  // the launcher folder
  const release::Key& key;
  std::uint64_t version;  // the running launcher's build number
  const Config& config;   // platform key and the platform's tools

  static Updater make(const Config& config, std::filesystem::path root, const release::Key& key) {
    return Updater{std::move(root), key, launcher::version(config), config};
  }

  // A signed launcher manifest whose package name and sizes this launcher accepts.
  Result<release::Release> verify(std::string_view document) const;
  // A receipt of the launcher folder, verified again as if just downloaded; nothing
  // when the file does not exist.
  Result<std::optional<release::Release>> read(std::string_view receipt) const;
  // The same, with the document's bytes, which the confirmation copies as they are.
  Result<std::optional<Receipt>> read_receipt(std::string_view receipt) const;

  // Checks an unpacked build folder: package file, package contents, the unpacked
  // executable, and the platform's code signature of the bundle. Returns the
  // executable's path.
  Result<std::filesystem::path> validate(const std::filesystem::path& folder,
                                         const release::Release& manifest) const;

  // root / install::build_folder_name(manifest). Touches nothing.
  std::filesystem::path folder(const release::Release& manifest) const;

  // The executable of a newer, validated build named by "current.json", or nothing.
  Result<std::optional<std::filesystem::path>> cached() const;

  // Promotes the pending build to current when `running` is it: true when promoted,
  // false when there is nothing to confirm.
  Result<bool> confirm(const std::filesystem::path& running) const;
};

}  // namespace kv::launcher
