#pragma once
// The window size the player gave the launcher, kept in the data folder's
// "window.json" ({"width":W,"height":H}, logical pixels) for the next start. Only the
// window shell reads and writes it, from the one process that holds the window.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/description.hpp"

namespace kv::shell {

inline constexpr std::string_view kWindowRecord = "window.json";

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The stored size when the record holds one the window can take (at least its minimum,
// at most 16384 either way); anything else counts as no record.
std::optional<WindowSize> parse_window_size(std::string_view bytes,
                                            const app::WindowSettings& window);
std::optional<WindowSize> stored_window_size(const std::filesystem::path& data_folder,
                                             const app::WindowSettings& window);

// Writes the record atomically; a failure only means the next start opens at the
// default size, so it is dropped.
void store_window_size(const std::filesystem::path& data_folder, WindowSize size);

}  // namespace kv::shell
