#include "base/messages.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"

namespace kv {

Result<void> repair_game(const Config& config, AppHandle& app, const ProgressSink&) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  KV_TRY(auto record, context.install.current());
  if (!record) return fail(Error(msg::game_not_installed));
  return fail(Error::plain("repair is not built yet"));
}

}  // namespace kv
