#pragma once
// The command lines of the operating system's tools the launcher runs: the
// code-signature check (/usr/bin/codesign) and the application opener (/usr/bin/open).
// Which programs they are comes from Config, so the Linux stand-ins and the tests'
// recording tools take the same arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kv::platform {

// `codesign_tool` --verify --deep --strict BUNDLE.
Command signature_check_command(const std::string& codesign_tool,
                                const std::filesystem::path& bundle);

// `open_tool` -n -W BUNDLE --args ARGS…: a new instance, waited for until it quits.
Command open_command(const std::string& open_tool, const std::filesystem::path& bundle,
                     std::vector<std::string> args);

}  // namespace kv::platform
