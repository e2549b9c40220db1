#include "main/player_settings.hpp"

#include <system_error>

#include "base/json_nesting.hpp"
#include "install/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Result<Json> read_player_settings(const fs::path& settings) {
  std::error_code error;
  auto status = fs::symlink_status(settings, error);
  if (status.type() == fs::file_type::not_found) return Json::object();
  if (error) return fail(Error::system(error.value(), "look for " + settings.string()));
  // Read at every look of a running download: a FIFO, a device or a huge file here must
  // cost that look nothing but its failure.
  KV_TRY(std::string bytes,
         platform::read_file(settings, platform::kMaxSettingsFile, platform::FinalLink::refused));
  Json value = parse_json<Json>(bytes);
  if (value.is_discarded() || !value.is_object())
    return fail(Error::plain(settings.string() + " does not hold a JSON object"));
  return value;
}

Result<void> write_player_setting(const fs::path& settings, std::string_view member, Json value) {
  Json all = read_player_settings(settings).value_or(Json::object());
  all[std::string(member)] = std::move(value);
  return install::atomic_write(settings, all.dump());
}

Result<fs::path> player_settings_file(const Config& config, const AppHandle& app) {
  KV_TRY(fs::path app_folder, app.app_config_dir());
  auto data = platform::DataFolder::in_app_folder(config, app_folder);
  std::error_code error;
  fs::create_directories(data.path(), error);
  if (error) return fail(Error::system(error.value(), "create " + data.path().string()));
  return data.player_settings();
}

}  // namespace kv
