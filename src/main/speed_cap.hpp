#pragma once
// The player's speed cap: the most bytes per second the launcher's downloads take
// together, kept in the data folder's "settings.json" as {"speed": N} (0 or absent: no
// cap). A download under way follows a change within half a second, so the cap can be
// set while the launcher lock is held by the download itself.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/config.hpp"
#include "base/error.hpp"
#include "download/source.hpp"

namespace kv {

// The cap in `settings` ("settings.json"); 0 when the file does not exist.
Result<std::uint64_t> read_speed_cap(const std::filesystem::path& settings);
// Stores the cap through atomic_write, keeping the file's other members.
Result<void> write_speed_cap(const std::filesystem::path& settings, std::uint64_t bytes_per_second);

// A rate in bytes per second: decimal digits, optionally followed by K, M or G (10^3,
// 10^6 or 10^9 times, as the page counts megabytes), in either case.
Result<std::uint64_t> parse_rate(std::string_view text);

// Reads the cap in `settings` at once and then twice a second, and hands every value
// that differs from the last one to `apply`, until it is destroyed. A file that cannot
// be read or holds no valid cap leaves the last value in force.
class SpeedCapWatch {
 public:
  SpeedCapWatch(std::filesystem::path settings, std::function<void(std::uint64_t)> apply);
  SpeedCapWatch(const SpeedCapWatch&) = delete;
  SpeedCapWatch& operator=(const SpeedCapWatch&) = delete;

 private:
  void look();
  std::filesystem::path settings_;
  std::function<void(std::uint64_t)> apply_;
  std::uint64_t applied_ = 0;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread watcher_;  // last: stopped and joined before the rest goes
};

// Caps `source` for as long as the result lives: at the configuration's own cap when it
// sets one (nothing to watch then), else at the player's, followed as it changes.
// `settings` is the data folder's "settings.json".
std::unique_ptr<SpeedCapWatch> cap_downloads(const Config& config,
                                             const std::filesystem::path& settings,
                                             const download::Source& source);

}  // namespace kv
