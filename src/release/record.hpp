#pragma once
// Signed records kept on disk (the game's install record, the launcher's receipts) are
// trusted no more than a download: each is read under the bound of any manifest
// document and then verified like one.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kv::release {

// The bytes of the record at `path`, or nothing when no such file exists. A file over
// kMaxDocument is refused with `oversized` without being read whole.
Result<std::optional<std::string>> read_record(const std::filesystem::path& path, Error oversized);

}  // namespace kv::release
