#include "shell/window_size.hpp"

#include <nlohmann/json.hpp>

#include "base/json_nesting.hpp"
#include "install/atomic.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kv::shell {
namespace {

constexpr int kLargest = 16384;

std::optional<int> dimension(const nlohmann::json& record, const char* key, int smallest) {
  auto found = record.find(key);
  if (found == record.end() || !found->is_number_integer()) return std::nullopt;
  auto value = found->get<std::int64_t>();
  if (value < smallest || value > kLargest) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<WindowSize> parse_window_size(std::string_view bytes,
                                            const app::WindowSettings& window) {
  auto record = parse_json(bytes);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  auto width = dimension(record, "width", window.min_width);
  auto height = dimension(record, "height", window.min_height);
  if (!width || !height) return std::nullopt;
  return WindowSize{*width, *height};
}

std::optional<WindowSize> stored_window_size(const std::filesystem::path& data_folder,
                                             const app::WindowSettings& window) {
  auto bytes = platform::read_file(data_folder / kWindowRecord, platform::kMaxSettingsFile,
                                   platform::FinalLink::refused);
  if (!bytes) return std::nullopt;
  return parse_window_size(*bytes, window);
}

void store_window_size(const std::filesystem::path& data_folder, WindowSize size) {
  nlohmann::ordered_json record;
  record["width"] = size.width;
  record["height"] = size.height;
  std::error_code ignored;
  std::filesystem::create_directories(data_folder, ignored);
  (void)install::atomic_write(data_folder / kWindowRecord, record.dump());
}

}  // namespace kv::shell
