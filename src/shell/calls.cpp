#include "shell/calls.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

namespace kv::shell {
namespace {

using nlohmann::json;
using Refusal = std::unexpected<std::string>;

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

Refusal refuse(std::string text) {
  return Refusal(std::move(text));
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(what);
}

// Arguments are looked up with find(): the const operator[] on a missing key is
// undefined behaviour, and these objects come from the page.
std::expected<bool, std::string> boolean(const json& args, std::string_view command,
                                         std::string_view key) {
  auto found = args.find(key);
  if (found == args.end()) return refuse(argument_error(command, key, "missing required key"));
  if (!found->is_boolean()) return refuse(argument_error(command, key, "expected a boolean"));
  return found->get<bool>();
}

std::expected<std::string, std::string> text(const json& args, std::string_view command,
                                             std::string_view key) {
  auto found = args.find(key);
  if (found == args.end()) return refuse(argument_error(command, key, "missing required key"));
  if (!found->is_string()) return refuse(argument_error(command, key, "expected a string"));
  return found->get<std::string>();
}

std::expected<std::uint64_t, std::string> count(const json& args, std::string_view command,
                                                std::string_view key) {
  auto found = args.find(key);
  if (found == args.end()) return refuse(argument_error(command, key, "missing required key"));
  if (!found->is_number_unsigned())
    return refuse(argument_error(command, key, "expected a whole number, 0 or more"));
  return found->get<std::uint64_t>();
}

// The channel argument of a command: "__CHANNEL__:<number>" of a channel this page made.
std::expected<std::uint64_t, std::string> channel_argument(const json& args,
                                                           std::string_view command,
                                                           const ChannelKnown& known) {
  auto reference = text(args, command, "channel");
  if (!reference) return refuse(reference.error());
  auto channel = parse_channel_reference(*reference);
  if (!channel) return refuse(argument_error(command, "channel", channel.error()));
  if (!known(*channel))
    return refuse(argument_error(command, "channel", "no channel with this number on the page"));
  return *channel;
}

// The player's tools for the installed game.
std::optional<std::expected<PageMessage, std::string>> game_tool_call(const std::string& command,
                                                                      const json& args,
                                                                      const ChannelKnown& known) {
  if (command == "uninstall_game") return UninstallGameCall{};
  if (command != "verify_files" && command != "repair_game" && command != "move_game")
    return std::nullopt;
  std::string lang;
  if (command == "move_game") {
    auto given = text(args, command, "lang");
    if (!given) return refuse(given.error());
    lang = *given;
  }
  auto channel = channel_argument(args, command, known);
  if (!channel) return refuse(channel.error());
  if (command == "verify_files") return VerifyFilesCall{*channel};
  if (command == "repair_game") return RepairGameCall{*channel};
  return MoveGameCall{lang, *channel};
}

// A notification's texts: one line of title, a short body, never empty.
std::expected<PageMessage, std::string> notify_call(const json& args) {
  constexpr std::string_view command = "notify";
  NotifyCall call;
  for (auto [key, limit, out] : {std::tuple{"title", kMaxNotifyTitle, &call.title},
                                 std::tuple{"body", kMaxNotifyBody, &call.body}}) {
    auto given = text(args, command, key);
    if (!given) return refuse(given.error());
    if (given->empty() || given->size() > limit)
      return refuse(argument_error(command, key,
                                   "expected 1 to " + std::to_string(limit) + " bytes of text"));
    *out = std::move(*given);
  }
  return call;
}

std::expected<PageMessage, std::string> synchronize_call(const json& args,
                                                         const ChannelKnown& known) {
  constexpr std::string_view command = "synchronize";
  auto requested = boolean(args, command, "requested");
  if (!requested) return refuse(requested.error());
  auto manual = boolean(args, command, "manual");
  if (!manual) return refuse(manual.error());
  auto count_install = boolean(args, command, "countInstall");
  if (!count_install) return refuse(count_install.error());
  auto channel = channel_argument(args, command, known);
  if (!channel) return refuse(channel.error());
  return SynchronizeCall{{*requested, *manual, *count_install}, *channel};
}

std::expected<PageMessage, std::string> command_call(const json& message,
                                                     const ChannelKnown& known) {
  auto name = message.find("command");
  if (name == message.end() || !name->is_string())
    return refuse("invalid message: no command name");
  const auto& command = name->get_ref<const std::string&>();

  static const json no_arguments = json::object();
  auto found = message.find("args");
  const json& args = found == message.end() ? no_arguments : *found;
  if (!args.is_object())
    return refuse("invalid args for command `" + command + "`: expected an object");

  if (command == "choose_folder") {
    auto lang = text(args, command, "lang");
    if (!lang) return refuse(lang.error());
    return ChooseFolderCall{*lang};
  }
  if (command == "synchronize") return synchronize_call(args, known);
  if (command == "play") return PlayCall{};
  if (command == "game_running") return GameRunningCall{};
  if (command == "pause") return PauseCall{};
  if (command == "cancel") return CancelCall{};
  if (command == "notify") return notify_call(args);
  if (command == "speed_cap") return SpeedCapCall{};
  if (command == "set_speed_cap") {
    auto cap = count(args, command, "bytesPerSecond");
    if (!cap) return refuse(cap.error());
    return SetSpeedCapCall{*cap};
  }
  if (command == "set_auto_update") {
    auto on = boolean(args, command, "on");
    if (!on) return refuse(on.error());
    return SetAutoUpdateCall{*on};
  }
  if (auto tool = game_tool_call(command, args, known)) return std::move(*tool);
  return refuse("command `" + command + "` not found");
}

std::expected<std::uint64_t, std::string> channel_number(const json& value) {
  if (!value.is_number_unsigned()) return refuse("invalid message: channel number expected");
  return value.get<std::uint64_t>();
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_channel_reference(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return refuse("expected a channel");
  auto digits = text.substr(kChannelPrefix.size());
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return refuse("expected a channel");
  return number;
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text,
                                                           const ChannelKnown& known) {
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object())
    return refuse("invalid message: not a JSON object");
  if (auto channel = message.find("channel"); channel != message.end()) {
    auto number = channel_number(*channel);
    if (!number) return refuse(number.error());
    return ChannelOpened{*number};
  }
  return command_call(message, known);
}

}  // namespace kv::shell
