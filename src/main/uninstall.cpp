#include "base/guarded.hpp"
#include "base/messages.hpp"
#include "install/removal.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"
#include "main/play.hpp"

namespace kv {

namespace {

Result<void> run_uninstall(const Config& config, AppHandle& app) {
  KV_TRY(LauncherContext opened, LauncherContext::open(config, app));
  KV_CHECK(refuse_while_running(opened.install));
  // "folder.json" stays: the next install goes where the player chose.
  return context(install::remove_install(opened.install), Notice(msg::cannot_uninstall));
}

}  // namespace

Result<void> uninstall_game(const Config& config, AppHandle& app) {
  return guarded([&] { return run_uninstall(config, app); });
}

}  // namespace kv
