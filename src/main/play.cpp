#include "main/play.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/messages.hpp"
#include "platform/files.hpp"

namespace kv {
namespace {

std::filesystem::path playing_lock(const install::Install& install) {
  return install.root / install::kPlayingLock;
}

// Locks the playing lock (opened close-on-exec, so no other child inherits it: the
// game's open tool is given it explicitly) for the game about to start.
Result<void> lock_for_play(const platform::Descriptor& fd, const std::filesystem::path& path) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(Error::last_system("lock " + path.string()).with(msg::launcher_busy));
  return {};
}

}  // namespace

bool game_running(const install::Install& install) {
  return game_running_in(install.root);
}

bool game_running_in(const std::filesystem::path& game_folder) {
  // Asked by every status: a FIFO or a link put in the lock's place cannot hold it.
  auto fd =
      platform::open_regular(game_folder / install::kPlayingLock, platform::FinalLink::refused);
  if (!fd) return false;  // never played here
  return ::flock(fd->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Result<void> refuse_while_running(const install::Install& install) {
  if (game_running(install)) return fail(Error::refused(msg::game_running));
  return {};
}

Result<void> run_installed_game(const install::Install& install) {
  KV_TRY(auto record, install.current());
  if (!record) return fail(Error(msg::game_not_installed));
  KV_TRY(auto command, install.game(*record));
  const auto lock = playing_lock(install);
  KV_TRY(platform::Descriptor running,
         platform::open_regular(lock, platform::FinalLink::refused, O_WRONLY | O_CREAT, 0666));
  KV_CHECK(lock_for_play(running, lock));
  command.inherited_fd = running.get();
  auto status = platform::run(command);
  if (!status) return fail(std::move(status).error().with(Notice(msg::cannot_start_game)));
  if (!status->success())
    return fail(Error(Notice::format(msg::game_exited_with_error, status->describe())));
  return {};
}

}  // namespace kv
