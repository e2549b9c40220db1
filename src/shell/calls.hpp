#pragma once
// What the page may ask of the shell, checked before any work starts. A message from
// the page is either one of the command calls with its arguments in the right
// JSON types, or the registration of a progress channel; anything else is refused
// with a plain text that the page receives as the rejection.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "main/commands.hpp"

namespace kv::shell {

inline constexpr std::size_t kMaxNotifyTitle = 200;
inline constexpr std::size_t kMaxNotifyBody = 1000;

struct ChooseFolderCall {
  std::string lang;
};
struct SynchronizeCall {
  SyncFlags flags;
  std::uint64_t channel = 0;
};
struct PlayCall {};
// Whether the game still runs; no arguments.
struct GameRunningCall {};
// Pause and cancel the running download; neither takes arguments.
struct PauseCall {};
struct CancelCall {};
// The player's tools for the installed game; the ones that report progress get a
// channel of the page's, checked like synchronize's.
struct VerifyFilesCall {
  std::uint64_t channel = 0;
};
struct RepairGameCall {
  std::uint64_t channel = 0;
};
struct UninstallGameCall {};
struct MoveGameCall {
  std::string lang;  // of the folder dialog's title, as for choose_folder
  std::uint64_t channel = 0;
};
// A desktop notification, in the page's language: shown only while the window is not
// the active one.
struct NotifyCall {
  std::string title;
  std::string body;
};
// The player's download speed cap in bytes per second, 0 for none: read and set.
struct SpeedCapCall {};
struct SetSpeedCapCall {
  std::uint64_t bytes_per_second = 0;
};
// The player's choice whether checks update the game by themselves.
struct SetAutoUpdateCall {
  bool on = true;
};
// The page created a channel (the bridge script announces each one).
struct ChannelOpened {
  std::uint64_t channel = 0;
};

using PageMessage =
    std::variant<ChooseFolderCall, SynchronizeCall, PlayCall, GameRunningCall, PauseCall,
                 CancelCall, VerifyFilesCall, RepairGameCall, UninstallGameCall, MoveGameCall,
                 NotifyCall, SpeedCapCall, SetSpeedCapCall, SetAutoUpdateCall, ChannelOpened>;

// Whether the current page created the channel with this number.
using ChannelKnown = std::function<bool(std::uint64_t)>;

// Parses one message of the bridge script: {"command": name, "args": {...}} or
// {"channel": number}. The error is the refusal text for the page.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text,
                                                           const ChannelKnown& known);

// "__CHANNEL__:<number>" → the number.
std::expected<std::uint64_t, std::string> parse_channel_reference(std::string_view text);

}  // namespace kv::shell
