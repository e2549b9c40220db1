#include "install/game.hpp"

#include <sys/stat.h>

#include <vector>

#include "base/messages.hpp"
#include "install/plist.hpp"
#include "platform/tools.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

// A folder that is not itself a symbolic link.
bool real_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() == fs::file_type::directory;
}

// `game` itself, then its sub-folders in listing order (their own type: a link to a
// folder is not one), "__MACOSX" excepted.
Result<std::vector<fs::path>> candidate_folders(const fs::path& game) {
  std::vector<fs::path> candidates{game};
  std::error_code error;
  fs::directory_iterator listing(game, error);
  if (error) return fail(Error::system(error.value(), "list " + game.string()));
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) return fail(Error::system(error.value(), "list " + game.string()));
    auto type = listing->symlink_status(error).type();
    if (error) return fail(Error::system(error.value(), "examine " + listing->path().string()));
    if (type == fs::file_type::directory && listing->path().filename() != "__MACOSX")
      candidates.push_back(listing->path());
  }
  if (error) return fail(Error::system(error.value(), "list " + game.string()));
  return candidates;
}

struct Found {
  fs::path bundle;
  fs::path home;
};

std::optional<Found> find_bundle(const std::vector<fs::path>& candidates) {
  for (const auto& folder : candidates)
    for (const char* name : kBundleNames)
      if (real_folder(folder / name)) return Found{folder / name, folder};
  return std::nullopt;
}

// The bytes a well-formed sequence starting with `lead` needs, and the range its
// second byte must lie in (the later ones are always 0x80 to 0xBF); 0 for a byte that
// never starts one.
struct Sequence {
  std::size_t length;
  unsigned char low, high;
};

Sequence sequence_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Well-formed UTF-8 kept, and one U+FFFD for each maximal subpart of an ill-formed
// sequence (the longest start of a well-formed sequence, or else a single byte), as
// Unicode recommends and as browsers decode: "\xE2\x82" is one character, not two.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    Sequence sequence = sequence_of(static_cast<unsigned char>(bytes[i]));
    std::size_t taken = 1;
    for (; taken < sequence.length && i + taken < bytes.size(); ++taken) {
      auto next = static_cast<unsigned char>(bytes[i + taken]);
      unsigned char low = taken == 1 ? sequence.low : 0x80;
      unsigned char high = taken == 1 ? sequence.high : 0xBF;
      if (next < low || next > high) break;
    }
    if (sequence.length != 0 && taken == sequence.length)
      out.append(bytes.substr(i, taken));
    else
      out.append("\xEF\xBF\xBD");
    i += taken;
  }
  return out;
}

}  // namespace

bool executable_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool lacks_execute_permission(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

Result<std::string> bundle_executable(const fs::path& bundle) {
  KV_TRY(Plist info, read_plist(bundle / "Contents" / "Info.plist"));
  auto name = string_value(info.get(), "CFBundleExecutable");
  if (!name) return fail(Error(msg::missing_bundle_executable));
  return *name;
}

Result<GameBundle> find_game_bundle(const fs::path& game) {
  KV_TRY(auto candidates, candidate_folders(game));
  auto found = find_bundle(candidates);
  if (!found) return fail(Error(msg::game_app_not_found));
  KV_TRY(std::string name, bundle_executable(found->bundle));
  if (name.find_first_of("/\\") != std::string::npos)
    return fail(Error(msg::game_executable_not_found));
  auto executable = found->bundle / "Contents" / "MacOS" / name;
  return GameBundle{std::move(found->bundle), std::move(found->home), std::move(executable)};
}

Result<platform::Command> game_command(const fs::path& game, const std::string& open_tool) {
  KV_TRY(GameBundle found, find_game_bundle(game));
  if (!executable_file(found.executable)) return fail(Error(msg::game_executable_not_found));

  std::vector<std::string> args;
  if (!executable_file(found.bundle / "Contents" / "MacOS" / "uebridge")) {
    auto beside = found.home / "uebridge";
    if (!executable_file(beside)) return fail(Error(msg::uebridge_not_found));
    args.push_back("-RoomBridgePath=" + lossy_utf8(beside.string()));
  }
  args.push_back("-game");
  args.push_back("-NoSplash");
  return platform::open_command(open_tool, found.bundle, std::move(args));
}

}  // namespace kv::install
