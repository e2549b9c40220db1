// Validating an unpacked build folder before its launcher may run: the package on
// disk is the one the manifest names, the unpacked executable is the one inside it,
// and the platform's code-signature check accepts the whole bundle.
#include <sys/stat.h>

#include "launcher/updater.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tools.hpp"

namespace kv::launcher {
namespace {

namespace fs = std::filesystem;

Result<void> check_signature(const Config& config, const fs::path& bundle) {
  KV_TRY(platform::ExitStatus status,
         platform::run(platform::signature_check_command(config.codesign_tool, bundle)));
  if (!status.success()) return fail(Error::plain("Invalid launcher app signature"));
  return {};
}

// The unpacked executable must be a plain file with exactly the package's bytes: a
// link, even to an identical file, could be retargeted after this check.
Result<void> check_executable(const fs::path& path, std::string_view expected) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(Error::last_system("stat " + path.string()));
  if (!S_ISREG(info.st_mode)) return fail(Error::plain("Launcher executable mismatch"));
  KV_TRY(std::uint64_t length, platform::file_length(path));
  if (length != expected.size()) return fail(Error::plain("Launcher executable mismatch"));
  KV_TRY(std::string bytes, platform::read_file(path, kMaxPackage, platform::FinalLink::refused));
  if (bytes != expected) return fail(Error::plain("Launcher executable mismatch"));
  return {};
}

}  // namespace

Result<fs::path> Updater::validate(const fs::path& folder, const release::Release& manifest) const {
  fs::path package_path = folder / kPackageFile;
  KV_TRY(std::uint64_t length, platform::file_length(package_path));
  if (length != manifest.size) return fail(Error::plain("Wrong launcher ZIP size"));
  KV_TRY(std::string package,
         platform::read_file(package_path, kMaxPackage, platform::FinalLink::refused));
  if (release::hash(package) != manifest.hash)
    return fail(Error::plain("Launcher checksum mismatch"));
  KV_TRY(std::string executable, check_package(package, manifest.version, key.text()));
  fs::path executable_path = folder / kExecutable;
  KV_CHECK(check_executable(executable_path, executable));
  KV_CHECK(check_signature(config, folder / kBundle));
  return executable_path;
}

}  // namespace kv::launcher
