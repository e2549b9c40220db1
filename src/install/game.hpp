#pragma once
// Finding the game's application bundle and bridge in an unpacked build, and the
// command that starts it. Doubles as the test that a build is complete.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace kv::install {

// Bundle names, tried in this order in every candidate folder.
inline constexpr const char* kBundleNames[] = {"Kestrine Vell.app", "ZizarovoDevi.app",
                                               "ZizarovoDevi-Mac-Shipping.app", "Brannock.app"};

// `open_tool` -n -W BUNDLE --args [-RoomBridgePath=BRIDGE] -game -NoSplash, for the
// first bundle found in `game` or one folder below it (never in "__MACOSX"). Reads
// only; fails with the catalogue's notices for a missing bundle, executable or bridge.
Result<platform::Command> game_command(const std::filesystem::path& game,
                                       const std::string& open_tool);

// The bundle's CFBundleExecutable, read from Contents/Info.plist (XML or binary).
// "Missing CFBundleExecutable" when the key is absent or not a string.
Result<std::string> bundle_executable(const std::filesystem::path& bundle);

// A regular file (links not followed) with at least one execute bit.
bool executable_file(const std::filesystem::path& path);

}  // namespace kv::install
