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

// The bundle game_command starts and the executable its Info.plist names, not yet
// checked to be a file that can start.
struct GameBundle {
  std::filesystem::path bundle;
  std::filesystem::path home;        // the folder holding the bundle: a bridge may sit there
  std::filesystem::path executable;  // bundle/Contents/MacOS/<CFBundleExecutable>
};

// The first bundle in `game` or one folder below it, as game_command looks for it; fails
// with the same notices for a missing bundle or an unusable CFBundleExecutable.
Result<GameBundle> find_game_bundle(const std::filesystem::path& game);

// The bundle's CFBundleExecutable, read from Contents/Info.plist (XML or binary).
// "Missing CFBundleExecutable" when the key is absent or not a string.
Result<std::string> bundle_executable(const std::filesystem::path& bundle);

// A regular file (links not followed) with at least one execute bit.
bool executable_file(const std::filesystem::path& path);

// A regular file (links not followed) without any execute bit: there, yet not startable.
// Players are told such a file is not found; whoever publishes the game needs the difference.
bool lacks_execute_permission(const std::filesystem::path& path);

}  // namespace kv::install
