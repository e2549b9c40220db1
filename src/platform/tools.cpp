#include "platform/tools.hpp"

namespace kv::platform {

Command unpack_command(std::span<const std::string> unpack_tool,
                       const std::filesystem::path& archive,
                       const std::filesystem::path& destination) {
  // An unpack that outlived us would write on into a staging folder the next run removes.
  Command command{.ends_with_caller = true};
  for (const auto& word : unpack_tool) {
    // Whole-word placeholders only: a path is never searched for placeholders itself.
    std::string arg = word == "{archive}"       ? archive.string()
                      : word == "{destination}" ? destination.string()
                                                : word;
    if (command.program.empty())
      command.program = std::move(arg);
    else
      command.args.push_back(std::move(arg));
  }
  return command;
}

Command signature_check_command(const std::string& codesign_tool,
                                const std::filesystem::path& bundle) {
  return Command{codesign_tool, {"--verify", "--deep", "--strict", bundle.string()}, std::nullopt};
}

Command open_command(const std::string& open_tool, const std::filesystem::path& bundle,
                     std::vector<std::string> args) {
  Command command{.program = open_tool, .args = {"-n", "-W", bundle.string(), "--args"}};
  for (auto& arg : args) command.args.push_back(std::move(arg));
  return command;
}

}  // namespace kv::platform
