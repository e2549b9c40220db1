// Feeds arbitrary bytes as a bundle's Info.plist to the game command: libplist reads
// them (XML or binary), the executable name is taken from them and judged. Anything
// may be refused; nothing may crash, and a command is only built for the one
// executable the bundle really holds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "install/game.hpp"
#include "install/plist.hpp"

namespace {

namespace fs = std::filesystem;

// A game folder with one bundle holding the executable "Game" and the bridge; only
// its Info.plist changes from input to input. In memory-backed storage when there is.
struct GameFolder {
  fs::path game;
  fs::path plist;

  GameFolder() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    game = base / ("kv-plist-fuzz-" + std::to_string(::getpid())) / "game";
    fs::path macos = game / "Kestrine Vell.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    for (const char* name : {"Game", "uebridge"}) {
      std::ofstream(macos / name) << "#!/bin/sh\n";
      fs::permissions(macos / name, fs::perms::owner_all);
    }
    plist = game / "Kestrine Vell.app" / "Contents" / "Info.plist";
  }
  ~GameFolder() {
    std::error_code ignored;
    fs::remove_all(game.parent_path(), ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static GameFolder folder;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto parsed = kv::install::parse_plist(bytes);
  std::optional<std::string> name;
  if (parsed) name = kv::install::string_value(parsed->get(), "CFBundleExecutable");

  std::ofstream(folder.plist, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  auto command = kv::install::game_command(folder.game, "/usr/bin/open");
  if (command && name != "Game" && name != "uebridge") std::abort();
  return 0;
}
