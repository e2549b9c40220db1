// Launcher manifests and receipts: a receipt is trusted no more than a download, so
// both go through the same verification every time they are read.
#include "launcher/updater.hpp"

#include <system_error>

#include "install/records.hpp"
#include "release/record.hpp"

namespace kv::launcher {

namespace fs = std::filesystem;

Result<release::Release> Updater::verify(std::string_view document) const {
  KV_TRY(release::Release manifest, release::verified(document, key, config.launcher_platform()));
  if (manifest.archive != package_name(config.platform, manifest.version) ||
      manifest.size > kMaxPackage || manifest.unpacked > kMaxPackage)
    return fail(Error::plain("Invalid launcher package"));
  return manifest;
}

Result<std::optional<Receipt>> Updater::read_receipt(std::string_view receipt) const {
  KV_TRY(std::optional<std::string> found,
         release::read_record(root / receipt, Error::plain("Invalid launcher receipt")));
  if (!found) return std::nullopt;
  std::string document = std::move(*found);
  KV_TRY(release::Release manifest, verify(document));
  return Receipt{std::move(document), std::move(manifest)};
}

Result<std::optional<release::Release>> Updater::read(std::string_view receipt) const {
  KV_TRY(std::optional<Receipt> found, read_receipt(receipt));
  if (!found) return std::nullopt;
  return std::move(found->manifest);
}

fs::path Updater::folder(const release::Release& manifest) const {
  return root / install::build_folder_name(manifest);
}

}  // namespace kv::launcher
