#include "main/cancel.hpp"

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
  const fs::path partial = install.partial_download();
  if (kind_of(partial) == fs::file_type::regular) {
    std::error_code error;
    fs::remove(partial, error);
    if (error) return fail(Error::system(error.value(), "remove " + partial.string()));
  }
  install::remove_leftovers(install.root);
  if (folder == GameFolder::remove_if_empty && kind_of(install.root) == fs::file_type::directory) {
    // Removing a directory removes only an empty one: whatever the player keeps there
    // keeps the folder too.
    std::error_code not_empty;
    fs::remove(install.root, not_empty);
  }
  return {};
}

Result<void> cancel_download(const Config& config, AppHandle& app) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  KV_TRY(std::optional<release::Signed> record, context.install.current());
  return discard_download(context.install, folder_on_cancel(record));
}

}  // namespace kv
