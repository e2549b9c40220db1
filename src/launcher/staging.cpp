#include "launcher/staging.hpp"

#include <system_error>

#include "download/blocks.hpp"
#include "install/atomic.hpp"
#include "install/extract.hpp"
#include "platform/process.hpp"
#include "platform/staging_folder.hpp"

namespace kv::launcher {
namespace {

namespace fs = std::filesystem;

Result<void> create_root(const fs::path& root) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return fail(Error::system(error.value(), "create " + root.string()));
  return {};
}

// A former attempt at the same build (failed, or superseded) leaves its folder behind.
Result<void> clear_target(const fs::path& target) {
  std::error_code error;
  bool present = fs::exists(fs::symlink_status(target, error));
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(Error::system(error.value(), "look for " + target.string()));
  if (!present) return {};
  fs::remove_all(target, error);
  if (error) return fail(Error::system(error.value(), "remove " + target.string()));
  return {};
}

Result<void> download_package(const download::Source& source, const release::Release& manifest,
                              const fs::path& package, const PackageProgress& on_progress) {
  on_progress(0, manifest.size);
  // No previous build is offered for block reuse: launcher packages are small.
  return download::download_archive(
      source, manifest, package, nullptr,
      [&](std::uint64_t done, std::uint64_t) { on_progress(done, manifest.size); });
}

}  // namespace

Result<void> start(const fs::path& executable) {
  // Absolute, since the child resolves the program after changing its folder.
  std::error_code error;
  fs::path program = fs::absolute(executable, error);
  if (error) return fail(Error::system(error.value(), "resolve " + executable.string()));
  return platform::start_detached({program.string(), {}, program.parent_path()});
}

Result<fs::path> stage_and_start(const Updater& updater, const download::Source& source,
                                 const release::Release& manifest, std::string_view document,
                                 const PackageProgress& on_progress) {
  KV_CHECK(create_root(updater.root));
  KV_TRY(platform::StagingFolder staging, platform::StagingFolder::create(updater.root, ".tmp"));
  fs::path package = staging.path() / kPackageFile;
  KV_CHECK(download_package(source, manifest, package, on_progress));
  KV_CHECK(install::extract_archive(package, staging.path(), manifest.unpacked));
  KV_CHECK(updater.validate(staging.path(), manifest));

  fs::path target = updater.folder(manifest);
  KV_CHECK(clear_target(target));
  KV_CHECK(staging.move_to(target));
  // The build is complete and validated before a receipt names it, and the receipt
  // exists before the build starts, so the new launcher finds itself pending.
  KV_CHECK(install::atomic_write(updater.root / kPendingReceipt, document));
  fs::path executable = target / kExecutable;
  KV_CHECK(start(executable));
  return executable;
}

}  // namespace kv::launcher
