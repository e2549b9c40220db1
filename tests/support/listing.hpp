#pragma once
// The names in a folder that start with a prefix: how tests find the staging and
// temporary folders a run must not leave behind.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

// Sorted, so two listings compare equal whatever order the folder is read in; a folder
// that does not exist has none.
inline std::vector<std::string> names_starting_with(const std::filesystem::path& folder,
                                                    std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    if (it->path().filename().string().starts_with(prefix)) names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The game installer's staging folders ("kv-stage-…") in a game folder.
inline std::vector<std::string> staging_folders(const std::filesystem::path& root) {
  return names_starting_with(root, "kv-stage-");
}

}  // namespace kv::test
