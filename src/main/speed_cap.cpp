#include "main/speed_cap.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/guarded.hpp"
#include "base/json_nesting.hpp"
#include "base/messages.hpp"
#include "install/atomic.hpp"
#include "main/commands.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr auto kLookEvery = std::chrono::milliseconds(500);
constexpr std::string_view kMember = "speed";

// The file's JSON object; an empty one when there is no file.
Result<Json> read_settings(const fs::path& settings) {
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

// The data folder's "settings.json", the folder made when it is missing.
Result<fs::path> player_settings(const Config& config, const AppHandle& app) {
  KV_TRY(fs::path app_folder, app.app_config_dir());
  auto data = platform::DataFolder::in_app_folder(config, app_folder);
  std::error_code error;
  fs::create_directories(data.path(), error);
  if (error) return fail(Error::system(error.value(), "create " + data.path().string()));
  return data.player_settings();
}

}  // namespace

Result<void> set_speed_cap(const Config& config, AppHandle& app, std::uint64_t bytes_per_second) {
  auto stored = [&]() -> Result<void> {
    KV_TRY(fs::path settings, player_settings(config, app));
    return write_speed_cap(settings, bytes_per_second);
  };
  // A throw stays the launcher's error; a failure to store is told as the settings'.
  return guarded([&] { return context(stored(), Notice(msg::settings_not_saved)); });
}

Result<std::uint64_t> speed_cap(const Config& config, AppHandle& app) {
  auto read = [&]() -> Result<std::uint64_t> {
    KV_TRY(fs::path settings, player_settings(config, app));
    return read_speed_cap(settings);
  };
  return guarded([&] { return context(read(), Notice(msg::settings_unreadable)); });
}

Result<std::uint64_t> read_speed_cap(const fs::path& settings) {
  KV_TRY(Json value, read_settings(settings));
  auto found = value.find(kMember);
  if (found == value.end()) return 0;
  if (!found->is_number_unsigned())
    return fail(Error::plain(settings.string() + ": \"speed\" is not a count of bytes"));
  return found->get<std::uint64_t>();
}

Result<void> write_speed_cap(const fs::path& settings, std::uint64_t bytes_per_second) {
  // A damaged file is replaced rather than kept: the cap is the player's to set.
  Json value = read_settings(settings).value_or(Json::object());
  value[kMember] = bytes_per_second;
  return install::atomic_write(settings, value.dump());
}

Result<std::uint64_t> parse_rate(std::string_view text) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data())
    return fail(Error::plain("not a rate: \"" + std::string(text) + "\""));
  std::string_view unit(end, text.data() + text.size() - end);
  std::uint64_t scale = 1;
  if (unit == "k" || unit == "K")
    scale = 1'000;
  else if (unit == "m" || unit == "M")
    scale = 1'000'000;
  else if (unit == "g" || unit == "G")
    scale = 1'000'000'000;
  else if (!unit.empty())
    return fail(Error::plain("not a rate: \"" + std::string(text) + "\""));
  if (number > UINT64_MAX / scale)
    return fail(Error::plain("rate too large: \"" + std::string(text) + "\""));
  return number * scale;
}

SpeedCapWatch::SpeedCapWatch(fs::path settings, std::function<void(std::uint64_t)> apply)
    : settings_(std::move(settings)), apply_(std::move(apply)) {
  look();  // the first request already goes out under the cap
  try {
    watcher_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, stop, kLookEvery, [] { return false; })) {
        if (stop.stop_requested()) return;
        look();
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the cap read now stays in force for this download.
  }
}

std::unique_ptr<SpeedCapWatch> cap_downloads(const Config& config, const fs::path& settings,
                                             const download::Source& source) {
  if (config.max_speed) {
    source.cap_speed(*config.max_speed);
    return nullptr;
  }
  // The source outlives the watch: both belong to the same command.
  return std::make_unique<SpeedCapWatch>(settings,
                                         [&source](std::uint64_t cap) { source.cap_speed(cap); });
}

void SpeedCapWatch::look() {
  // On the watcher's own thread too: whatever the file holds, a look only fails.
  auto cap = guarded([&] { return read_speed_cap(settings_); });
  if (!cap || *cap == applied_) return;
  applied_ = *cap;
  apply_(applied_);
}

}  // namespace kv
