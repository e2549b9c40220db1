#include "main/context.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/json_nesting.hpp"
#include "base/messages.hpp"
#include "install/staging.hpp"
#include "main/cancel.hpp"
#include "main/move.hpp"
#include "platform/files.hpp"
#include "platform/leftovers.hpp"
#include "release/verify.hpp"

namespace kv {
namespace fs = std::filesystem;
namespace {

Result<void> create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);  // 0777 before the umask
  if (error) return fail(Error::system(error.value(), "create " + folder.string()));
  return {};
}

Result<fs::path> game_folder(const platform::DataFolder& data) {
  fs::path settings = data.settings();
  std::error_code error;
  // The setting's own entry: a link there is refused by the read, not taken for absence.
  auto status = fs::symlink_status(settings, error);
  if (status.type() == fs::file_type::not_found) return data.default_game();
  if (error) return fail(Error::system(error.value(), "look for " + settings.string()));
  auto bytes =
      platform::read_file(settings, platform::kMaxSettingsFile, platform::FinalLink::refused);
  if (!bytes) return fail(std::move(bytes).error().with(msg::invalid_installation_path));
  return parse_folder_setting(*bytes);
}

// What killed commands of ours left behind, swept by every command under the lock
// before its work, so that none waits for the next install to go and no disk check
// counts it: temporaries of record writes in the data folder ("folder.json", the move
// journal), staging folders of launcher packages, and in the game folder staging
// folders, marked builds, record temporaries and builds nothing will use again. Under
// the lock no writer of ours is using any of them. After the kept download is back,
// so that the build it is to become is known.
void sweep_leftovers(const platform::DataFolder& data, const install::Install& install) {
  const platform::Leftover record_temporaries[] = {{".tmp", false}};
  platform::remove_leftovers(data.path(), record_temporaries);
  const platform::Leftover launcher_staging[] = {{".tmp", true}};
  platform::remove_leftovers(data.launcher(), launcher_staging);
  install::remove_leftovers(install.root);
  install::remove_orphaned_builds(install);
}

}  // namespace

Result<LockFile> LockFile::take(const fs::path& path) {
  // Never through a link: one planted at "lock" would have us create or lock its target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ELOOP)
    return fail(Error::system(ELOOP, path.string() + " is a symbolic link, not a lock file"));
  if (fd < 0) return fail(Error::last_system("open " + path.string()));
  LockFile file{platform::Descriptor(fd)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail(Error::last_system("lock " + path.string()).with(msg::launcher_busy));
  return file;
}

Result<LauncherContext> LauncherContext::open(const Config& config, const AppHandle& app) {
  KV_TRY(release::Key key, release::load_release_key(config.release_key));
  KV_TRY(fs::path app_folder, app.app_config_dir());
  auto data = platform::DataFolder::in_app_folder(config, app_folder);
  KV_CHECK(create_folders(data.path()));
  KV_TRY(LockFile lock, LockFile::take(data.lock()));
  // A move the last command could not finish is settled before the setting is read.
  settle_interrupted_move(data.path(), key, config);
  KV_TRY(fs::path root, game_folder(data));
  install::Install install{root, key, &config};
  restore_kept_download(install);  // a repair killed while a paused download waited aside
  sweep_leftovers(data, install);
  return LauncherContext{data.settings(), std::move(install), std::move(lock)};
}

Result<fs::path> configured_game_folder(const Config& config, const AppHandle& app) {
  KV_TRY(fs::path app_folder, app.app_config_dir());
  return game_folder(platform::DataFolder::in_app_folder(config, app_folder));
}

Result<fs::path> parse_folder_setting(std::string_view bytes) {
  // The parser stops silently at a NUL byte; a setting never holds one.
  auto damaged = [](std::string why) {
    return fail(Error::plain("folder.json " + why).with(msg::invalid_installation_path));
  };
  if (bytes.find('\0') != std::string_view::npos) return damaged("holds a NUL byte");
  // The parser skips a leading byte-order mark, which is no JSON whitespace.
  if (bytes.starts_with("\xEF\xBB\xBF")) return damaged("begins with a byte-order mark");
  auto value = parse_json(bytes);
  if (value.is_discarded()) return damaged("is not valid JSON");
  if (!value.is_string()) return damaged("does not hold a JSON string");
  const auto& text = value.get_ref<const std::string&>();
  fs::path folder(text);
  if (text.find('\0') != std::string::npos || !folder.is_absolute())
    return fail(msg::invalid_installation_path);
  return folder;
}

Result<std::string> folder_setting_bytes(const fs::path& folder) {
  try {
    return nlohmann::json(folder.string()).dump();
  } catch (const nlohmann::json::exception&) {
    return fail(Error::plain("path contains invalid UTF-8 characters")
                    .with(msg::invalid_installation_path));
  }
}

std::string display_path(const fs::path& path) {
  // Serialising with replacement and reading back gives the text with U+FFFD in place
  // of every invalid sequence.
  auto quoted =
      nlohmann::json(path.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace kv
