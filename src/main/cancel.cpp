#include "main/cancel.hpp"

#include <unistd.h>

#include "base/guarded.hpp"
#include "base/messages.hpp"
#include "install/atomic.hpp"
#include "install/staging.hpp"
#include "main/context.hpp"

namespace kv {
namespace fs = std::filesystem;
namespace {

fs::file_type kind_of(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type();
}

}  // namespace

GameFolder folder_on_cancel(const std::optional<release::Signed>& record) {
  return record ? GameFolder::keep : GameFolder::remove_if_empty;
}

Result<void> discard_download(const install::Install& install, GameFolder folder) {
  // The download, and a paused one a killed repair had set aside.
  for (const fs::path& download :
       {install.partial_download(), install.kept_download(), install.root / install::kKeptRelease,
        install.root / install::kPartialRelease, install.root / install::kSupersededDownload,
        install.root / install::kSupersededRelease}) {
    if (kind_of(download) != fs::file_type::regular) continue;
    std::error_code error;
    fs::remove(download, error);
    if (error) return fail(Error::system(error.value(), "remove " + download.string()));
  }
  ::unlink(install.pause_marker().c_str());
  install::remove_leftovers(install.root);
  if (folder == GameFolder::remove_if_empty && kind_of(install.root) == fs::file_type::directory) {
    // Removing a directory removes only an empty one: whatever the player keeps there
    // keeps the folder too.
    std::error_code not_empty;
    fs::remove(install.root, not_empty);
  }
  return {};
}

Status stopped(const install::Install& install, GameFolder folder, Status status,
               StopReason reason) {
  status.stopped = reason;
  status.error = Notice(msg::download_paused);
  status.failed = false;  // whatever broke once the stop was asked for, the stop is why
  if (reason == StopReason::pause) {
    // The pause outlasts the launcher: the next check that nobody asked for leaves the
    // download where it is. Should the marker not be written, the download only resumes.
    (void)install::atomic_write(install.pause_marker(), "");
  } else if (reason == StopReason::cancel) {
    auto discarded = discard_download(install, folder);
    status.error = discarded ? std::nullopt : std::optional(Notice::from(discarded.error()));
    status.failed = !discarded;
  }
  return status;
}

void restore_kept_download(const install::Install& install) {
  if (kind_of(install.kept_download()) != fs::file_type::regular) return;
  // The release first: a stop between the two leaves the kept pair's release with it.
  const fs::path kept_release = install.root / install::kKeptRelease;
  const fs::path partial_release = install.root / install::kPartialRelease;
  if (kind_of(kept_release) == fs::file_type::regular)
    ::rename(kept_release.c_str(), partial_release.c_str());
  else
    ::unlink(partial_release.c_str());  // the repair's own, which names another release
  ::rename(install.kept_download().c_str(), install.partial_download().c_str());
}

namespace {

Result<void> run_cancel(const Config& config, AppHandle& app) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  KV_TRY(std::optional<release::Signed> record, context.install.current());
  return discard_download(context.install, folder_on_cancel(record));
}

}  // namespace

Result<void> cancel_download(const Config& config, AppHandle& app) {
  return guarded([&] { return run_cancel(config, app); });
}

}  // namespace kv
