#include "platform/leftovers.hpp"

#include <algorithm>
#include <vector>

namespace kv::platform {

namespace fs = std::filesystem;

bool drawn_name(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kDrawn = 6;
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kDrawn) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

void remove_leftovers(const fs::path& folder, std::span<const Leftover> kinds) {
  std::error_code error;
  std::vector<fs::path> found;
  for (fs::directory_iterator listing(folder, error); !error && listing != fs::directory_iterator();
       listing.increment(error)) {
    std::string name = listing->path().filename().string();
    std::error_code ignored;
    auto type = listing->symlink_status(ignored).type();  // a link is never ours to follow
    for (const Leftover& kind : kinds)
      if (drawn_name(name, kind.prefix) &&
          type == (kind.folder ? fs::file_type::directory : fs::file_type::regular))
        found.push_back(listing->path());
  }
  for (const auto& path : found) fs::remove_all(path, error);
}

}  // namespace kv::platform
