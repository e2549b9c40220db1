#pragma once
// Reading a whole file of the launcher folder into memory, under a bound.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace kv::launcher {

// The file's bytes; fails when it holds more than `limit`.
Result<std::string> read_bytes(const std::filesystem::path& path, std::uint64_t limit);

// The length of the file a path names, links followed.
Result<std::uint64_t> file_length(const std::filesystem::path& path);

}  // namespace kv::launcher
