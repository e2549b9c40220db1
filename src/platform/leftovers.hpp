#pragma once
// Sweeping up what a killed process of ours left behind: staging folders, folders
// marked for removal, temporary record files. Only names of ours are touched: exactly
// a known prefix followed by the 6 letters or digits our writers draw, of the kind our
// writers make (a real folder, or a regular file), never anything through a link.

#include <filesystem>
#include <span>
#include <string_view>

namespace kv::platform {

struct Leftover {
  std::string_view prefix;
  bool folder;  // a folder removed with its contents; else a regular file
};

// Whether `name` is `prefix` followed by exactly 6 ASCII letters or digits.
bool drawn_name(std::string_view name, std::string_view prefix);

// Removes every entry of `folder` that is one of `kinds`. Failures are ignored: the
// next sweep tries again.
void remove_leftovers(const std::filesystem::path& folder, std::span<const Leftover> kinds);

}  // namespace kv::platform
