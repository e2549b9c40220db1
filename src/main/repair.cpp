#include <unistd.h>

#include <cstdio>

#include "base/guarded.hpp"
#include "base/messages.hpp"
#include "download/source.hpp"
#include "install/staging.hpp"
#include "main/cancel.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"
#include "main/partial_release.hpp"
#include "main/pipeline.hpp"
#include "main/play.hpp"
#include "main/speed_cap.hpp"
#include "platform/copy.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// What the player put into the game folder beyond the archive goes along into the
// repaired build: everything in the old game folder that the freshly unpacked one does
// not have. A file of the archive that differs is the damage being repaired; it stays
// behind with the old build.
Result<void> carry_extras(const fs::path& old_game, const fs::path& staged_game) {
  std::error_code error;
  fs::recursive_directory_iterator walk(old_game, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path staged = staged_game / walk->path().lexically_relative(old_game);
    std::error_code missing;
    if (fs::symlink_status(staged, missing).type() != fs::file_type::not_found) continue;
    KV_CHECK(platform::copy_tree(walk->path(), staged, {}));
    walk.disable_recursion_pending();
  }
  if (error && error.value() != ENOENT)
    return fail(Error::system(error.value(), "list " + old_game.string()));
  return {};
}

Result<void> set_aside_download(const install::Install& install) {
  std::error_code ignored;
  if (fs::symlink_status(install.partial_download(), ignored).type() != fs::file_type::regular)
    return {};
  // The release first (see restore_kept_download).
  const fs::path release = install.root / install::kPartialRelease;
  if (fs::symlink_status(release, ignored).type() == fs::file_type::regular &&
      ::rename(release.c_str(), (install.root / install::kKeptRelease).c_str()) != 0)
    return fail(Error::last_system("set aside " + release.string()));
  if (::rename(install.partial_download().c_str(), install.kept_download().c_str()) != 0)
    return fail(Error::last_system("set aside " + install.partial_download().string()));
  return {};
}

Result<void> reinstall(const install::Install& install, const download::Source& source,
                       const release::Signed& record, const ProgressSink& progress) {
  // The whole figure, without probing the folder: the repair rewrites what it cannot
  // prove, and takes no clone of the archive it is checking.
  KV_CHECK(check_space(install, record.release, std::nullopt, false));
  KV_CHECK(fetch_archive(install, source, record, record, progress));
  const fs::path old_game = install.build(record) / install::kGameFolder;
  return install::install_release(
      install, record, record,
      [&](std::uint64_t done, std::uint64_t total) {
        if (progress) progress(Progress{"extract", done, total, 0});
      },
      [&](const fs::path& staged_game) { return carry_extras(old_game, staged_game); },
      {.clones = false});
}

Result<void> run_repair(const Config& config, AppHandle& app, const ProgressSink& progress) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  const install::Install& install = context.install;
  KV_TRY(auto record, install.current());
  if (!record) return fail(Error(msg::game_not_installed));
  KV_CHECK(refuse_while_running(install));
  // The source serves only blocks the kept archive lost; an intact one needs no request.
  KV_TRY(download::Source source, download::Source::configured(config));
  auto speed_cap = cap_downloads(
      config, platform::DataFolder::of_settings(context.settings).player_settings(), source);
  // A paused update's download waits aside while the repair downloads into the partial,
  // and comes back whatever the repair's outcome; a kill meanwhile is mended by the next
  // command's restore_kept_download.
  KV_CHECK(set_aside_download(install));
  auto repaired = reinstall(install, source, *record, progress);
  if (repaired) ::unlink((install.root / install::kPartialRelease).c_str());
  if (!repaired) {
    const std::uint64_t size = record->release.size;
    std::uint64_t need = install::space_needed(size, record->release.unpacked,
                                               partial_allocated(install.partial_download(), size));
    repaired = fail(install::told_as_space(std::move(repaired).error(), need));
  }
  restore_kept_download(install);
  return repaired;
}

}  // namespace

Result<void> repair_game(const Config& config, AppHandle& app, const ProgressSink& progress) {
  return guarded([&] { return run_repair(config, app, progress); });
}

}  // namespace kv
