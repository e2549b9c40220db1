#include "platform/tools.hpp"

namespace kv::platform {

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
