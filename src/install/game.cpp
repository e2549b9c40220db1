#include "install/game.hpp"

#include <sys/stat.h>

#include <vector>

#include "base/messages.hpp"
#include "install/plist.hpp"
#include "install/zip.hpp"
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

// U+FFFD for every byte sequence that is not well-formed UTF-8.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = 1;
    for (; length <= 4 && i + length <= bytes.size(); ++length)
      if (zip::valid_utf8(bytes.substr(i, length))) break;
    if (length <= 4 && i + length <= bytes.size()) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

bool executable_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<std::string> bundle_executable(const fs::path& bundle) {
  KV_TRY(Plist info, read_plist(bundle / "Contents" / "Info.plist"));
  auto name = string_value(info.get(), "CFBundleExecutable");
  if (!name) return fail(Error(msg::missing_bundle_executable));
  return *name;
}

Result<platform::Command> game_command(const fs::path& game, const std::string& open_tool) {
  KV_TRY(auto candidates, candidate_folders(game));
  auto found = find_bundle(candidates);
  if (!found) return fail(Error(msg::game_app_not_found));
  KV_TRY(std::string name, bundle_executable(found->bundle));
  if (name.find_first_of("/\\") != std::string::npos)
    return fail(Error(msg::game_executable_not_found));
  auto macos = found->bundle / "Contents" / "MacOS";
  if (!executable_file(macos / name)) return fail(Error(msg::game_executable_not_found));

  std::vector<std::string> args;
  if (!executable_file(macos / "uebridge")) {
    auto beside = found->home / "uebridge";
    if (!executable_file(beside)) return fail(Error(msg::uebridge_not_found));
    args.push_back("-RoomBridgePath=" + lossy_utf8(beside.string()));
  }
  args.push_back("-game");
  args.push_back("-NoSplash");
  return platform::open_command(open_tool, found->bundle, std::move(args));
}

}  // namespace kv::install
