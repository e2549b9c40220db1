// Which build is in force. "current.json" changes only here, when the pending build
// itself runs and so has proven that it starts; a build that never gets this far
// leaves the previous state in force, which is all the rollback there is.
#include <system_error>

#include "install/atomic.hpp"
#include "launcher/updater.hpp"
#include "platform/files.hpp"

namespace kv::launcher {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> Updater::cached() const {
  KV_TRY(std::optional<release::Release> current, read(kCurrentReceipt));
  if (!current || current->version <= version) return std::nullopt;
  KV_TRY(fs::path executable, validate(folder(*current), *current));
  return executable;
}

Result<bool> Updater::confirm(const fs::path& running) const {
  KV_TRY(std::optional<Receipt> receipt, read_receipt(kPendingReceipt));
  if (!receipt || receipt->manifest.version != version) return false;
  const release::Release& pending = receipt->manifest;
  KV_TRY(fs::path pending_executable, platform::canonical(folder(pending) / kExecutable));
  KV_TRY(fs::path running_executable, platform::canonical(running));
  if (pending_executable != running_executable) return false;

  std::optional<release::Release> current;
  if (auto read_current = read(kCurrentReceipt)) current = std::move(*read_current);
  if (current && current->version > pending.version)
    return fail(Error::plain("Launcher downgrade"));

  KV_CHECK(install::atomic_write(root / kCurrentReceipt, receipt->document));
  std::error_code ignored;  // a stale receipt or folder costs only disk space
  fs::remove(root / kPendingReceipt, ignored);
  // An equal build number is the build just confirmed, installed again: keep it.
  if (current && current->version < pending.version) fs::remove_all(folder(*current), ignored);
  return true;
}

}  // namespace kv::launcher
