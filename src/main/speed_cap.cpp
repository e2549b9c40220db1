#include "main/speed_cap.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/guarded.hpp"
#include "base/messages.hpp"
#include "main/commands.hpp"
#include "main/player_settings.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr auto kLookEvery = std::chrono::milliseconds(500);
constexpr std::string_view kMember = "speed";

}  // namespace

Result<void> set_speed_cap(const Config& config, AppHandle& app, std::uint64_t bytes_per_second) {
  return on_player_settings(
      config, app, Notice(msg::settings_not_saved),
      [&](const fs::path& settings) { return write_speed_cap(settings, bytes_per_second); });
}

Result<std::uint64_t> speed_cap(const Config& config, AppHandle& app) {
  return on_player_settings(config, app, Notice(msg::settings_unreadable),
                            [](const fs::path& settings) { return read_speed_cap(settings); });
}

Result<std::uint64_t> read_speed_cap(const fs::path& settings) {
  KV_TRY(Json value, read_player_settings(settings));
  auto found = value.find(kMember);
  if (found == value.end()) return 0;
  if (!found->is_number_unsigned())
    return fail(Error::plain(settings.string() + ": \"speed\" is not a count of bytes"));
  return found->get<std::uint64_t>();
}

Result<void> write_speed_cap(const fs::path& settings, std::uint64_t bytes_per_second) {
  return write_player_setting(settings, kMember, bytes_per_second);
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
