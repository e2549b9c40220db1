#include "main/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "base/guarded.hpp"
#include "base/messages.hpp"
#include "install/atomic.hpp"
#include "install/removal.hpp"
#include "main/context.hpp"
#include "main/pipeline.hpp"
#include "main/play.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kv {
namespace fs = std::filesystem;
namespace {

// A plain metadata query; a failure of the query counts as absence.
bool exists_quietly(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Any entry at all, hidden ones included, makes the folder taken.
Result<bool> has_entries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail(Error::system(error.value(), "list " + folder.string()));
  return entries != fs::directory_iterator();
}

bool adoptable(const LauncherContext& context, const fs::path& folder) {
  const install::Install found{folder, context.install.key, context.install.config};
  return install::complete_install(found).has_value();
}

// The game folder is created only by the next download; a place it cannot be created
// in (a file, a folder nobody may write to or enter, a read-only disk) is refused now,
// by making and removing a folder there, which is the one test that cannot disagree.
Result<void> can_create_in(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return fail(Error::plain(folder.string() + " is not a folder").with(msg::folder_not_usable));
  auto probe = platform::create_unique(
      folder, ".kv-probe-", [](const fs::path& name) { return ::mkdir(name.c_str(), 0700) == 0; });
  if (!probe) return fail(std::move(probe).error().with(msg::folder_not_usable));
  ::rmdir(probe->c_str());
  return {};
}

Result<void> store_folder(const LauncherContext& context, const fs::path& chosen) {
  fs::path target = chosen / platform::kDefaultGameFolder;
  // A folder still missing is created with its parents by the download: what counts is
  // the nearest one that exists.
  fs::path existing = target;
  while (!exists_quietly(existing) && existing.has_relative_path())
    existing = existing.parent_path();
  KV_CHECK(can_create_in(existing));
  if (exists_quietly(target)) {
    KV_TRY(bool taken, has_entries(target));
    // A folder holding a complete install of ours is that game, found again: adopted.
    if (taken && !adoptable(context, target)) return fail(msg::folder_not_empty);
  }
  KV_TRY(std::string bytes, folder_setting_bytes(target));
  return install::atomic_write(context.settings, bytes);
}

// What the dialog needs: its texts and start, and the context whose lock stays held
// while the dialog is open, travelling with the reply.
struct OpenDialog {
  std::shared_ptr<LauncherContext> held;
  FolderRequest request;
};

Result<OpenDialog> open_dialog(const Config& config, AppHandle& app, const std::string& lang) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  if (exists_quietly(context.install.root / install::kCurrentRecord))
    return fail(msg::game_already_installed);
  FolderRequest request = folder_request(msg::folder_dialog_title, lang, context.install.root);
  return OpenDialog{std::make_shared<LauncherContext>(std::move(context)), std::move(request)};
}

}  // namespace

void choose_folder(const Config& config, AppHandle& app, FolderDialog& dialog,
                   const std::string& lang, std::function<void(Result<void>)> reply) {
  auto opened = guarded([&] { return open_dialog(config, app, lang); });
  if (!opened) return reply(fail(std::move(opened).error()));
  dialog.choose(opened->request, [held = std::move(opened->held),
                                  reply = std::move(reply)](std::optional<fs::path> chosen) {
    if (!chosen) return reply({});
    reply(guarded([&] { return store_folder(*held, *chosen); }));
  });
}

Result<Status> synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                           const ProgressSink& progress) {
  const StopControl never;
  return synchronize(config, app, flags, progress, never);
}

Result<Status> synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                           const ProgressSink& progress, const StopControl& stop) {
  // A progress sink must never disturb the work; a throwing one is silenced here.
  ProgressSink quiet = [&progress](const Progress& message) {
    try {
      if (progress) progress(message);
    } catch (...) {
    }
  };
  return guarded([&] { return run_synchronize(config, app, flags, quiet, stop); });
}

Result<void> play(const Config& config, AppHandle& app) {
  return guarded([&]() -> Result<void> {
    KV_TRY(LauncherContext context, LauncherContext::open(config, app));
    return run_installed_game(context.install);  // the lock is held until the game has quit
  });
}

Result<bool> game_running(const Config& config, AppHandle& app) {
  return guarded([&]() -> Result<bool> {
    KV_TRY(std::filesystem::path folder, configured_game_folder(config, app));
    return game_running_in(folder);
  });
}

}  // namespace kv
