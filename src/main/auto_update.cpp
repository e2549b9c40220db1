#include "main/auto_update.hpp"

#include "base/messages.hpp"
#include "main/commands.hpp"
#include "main/player_settings.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMember = "auto_update";

}  // namespace

Result<bool> read_auto_update(const fs::path& settings) {
  KV_TRY(nlohmann::ordered_json value, read_player_settings(settings));
  auto found = value.find(kMember);
  if (found == value.end()) return true;
  if (!found->is_boolean())
    return fail(Error::plain(settings.string() + ": \"auto_update\" is not true or false"));
  return found->get<bool>();
}

Result<void> write_auto_update(const fs::path& settings, bool on) {
  return write_player_setting(settings, kMember, on);
}

Result<void> set_auto_update(const Config& config, AppHandle& app, bool on) {
  return on_player_settings(
      config, app, Notice(msg::settings_not_saved),
      [&](const fs::path& settings) { return write_auto_update(settings, on); });
}

Result<bool> auto_update(const Config& config, AppHandle& app) {
  return on_player_settings(config, app, Notice(msg::settings_unreadable),
                            [](const fs::path& settings) { return read_auto_update(settings); });
}

}  // namespace kv
