#include "main/play.hpp"

#include "base/messages.hpp"

namespace kv {

Result<void> run_installed_game(const install::Install& install) {
  KV_TRY(auto record, install.current());
  if (!record) return fail(Error(msg::game_not_installed));
  KV_TRY(auto command, install.game(*record));
  auto status = platform::run(command);
  if (!status) return fail(std::move(status).error().with(Notice(msg::cannot_start_game)));
  if (!status->success())
    return fail(Error(Notice::format(msg::game_exited_with_error, status->describe())));
  return {};
}

}  // namespace kv
