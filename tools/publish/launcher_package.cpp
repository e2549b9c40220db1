#include "publish/launcher_package.hpp"

#include <system_error>

#include "install/atomic.hpp"
#include "install/zip.hpp"
#include "kv-codesign/seal.hpp"
#include "launcher/updater.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/staging_folder.hpp"
#include "release/canonical.hpp"

namespace kv::publish {
namespace {

// The launcher reports its own download block by block, and a package is often smaller
// than one block of a game: in blocks of 64 KiB the page's bar moves through the whole
// download (a package of 128 MiB, the most one may be, is 2048 blocks).
constexpr std::uint64_t kLauncherBlock = 64 * 1024;

namespace fs = std::filesystem;

// The bundle under its fixed name, links kept as links, modes kept.
Result<void> copy_bundle(const fs::path& app, const fs::path& into) {
  std::error_code error;
  fs::copy(app, into, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return fail(Error::system(error.value(), "copy " + app.string()));
  return {};
}

// zip -y keeps links as links, -X leaves out extra attributes; writing to a file, zip
// announces every size before the data, so no entry needs a data descriptor.
Result<void> zip_bundle(const fs::path& folder, const fs::path& archive) {
  platform::Command zip{
      "zip", {"-q", "-r", "-y", "-X", archive.string(), std::string(launcher::kBundle)}, folder};
  KV_TRY(platform::ExitStatus status, platform::run(zip));
  if (!status.success()) return fail(Error::plain("zip " + status.describe()));
  return {};
}

Result<std::uint64_t> unpacked_size(std::string_view package) {
  KV_TRY(auto archive, install::zip::Archive::open_memory(package));
  auto total = install::zip::announced_size(archive.entries());
  if (!total) return fail(Error::plain("the package does not announce its unpacked size"));
  return *total;
}

}  // namespace

Result<LauncherPackage> publish_launcher(const Config& config, const SecretKey& key,
                                         std::uint64_t version, const fs::path& app_folder,
                                         const fs::path& output_folder) {
  // Absolute: zip runs in the scratch folder.
  std::error_code error;
  fs::path app = fs::absolute(app_folder, error);
  fs::path output = fs::absolute(output_folder, error);
  if (error) return fail(Error::system(error.value(), "resolve " + output_folder.string()));
  KV_CHECK(seal::write(app));
  fs::create_directories(output, error);
  if (error) return fail(Error::system(error.value(), "create " + output.string()));
  KV_TRY(platform::StagingFolder scratch, platform::StagingFolder::create(output, ".tmp"));
  fs::path bundle = scratch.path() / launcher::kBundle;
  KV_CHECK(copy_bundle(app, bundle));
  KV_CHECK(context(seal::check(bundle), "the copied bundle"));
  fs::path zipped = scratch.path() / "package.zip";
  KV_CHECK(zip_bundle(scratch.path(), zipped));
  KV_TRY(std::string bytes,
         platform::read_file(zipped, launcher::kMaxPackage, platform::FinalLink::refused));

  KV_TRY(std::uint64_t unpacked, unpacked_size(bytes));
  std::string name = launcher::package_name(config.platform, version);
  release::Release release = describe_bytes(bytes, {.platform = config.launcher_platform(),
                                                    .version = version,
                                                    .unpacked = unpacked,
                                                    .block_size = kLauncherBlock,
                                                    .name = name});
  KV_TRY(release::Signed signed_release, sign_checked(release, key));
  std::string document = release::canonical(signed_release);
  // What the launcher would refuse is refused now.
  release::Key public_key = key.public_key();
  auto updater = launcher::Updater::make(config, output, public_key);
  KV_CHECK(updater.verify(document));
  KV_CHECK(launcher::check_package(bytes, version, public_key.text()));

  LauncherPackage published{output / name, output / (config.launcher_platform() + ".json")};
  for (const auto& [path, content] : {std::pair{published.package, std::string_view(bytes)},
                                      std::pair{published.manifest, std::string_view(document)}}) {
    KV_CHECK(install::atomic_write(path, content));
    // Records are private; published files are for the web server to read.
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    error);
    if (error) return fail(Error::system(error.value(), "make " + path.string() + " readable"));
  }
  return published;
}

}  // namespace kv::publish
