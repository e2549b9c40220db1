#pragma once
// The one way records are written: a reader, in this process or another, sees
// either the whole old content or the whole new one, also after a power failure.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace kv::install {

// Writes `bytes` to a fresh ".tmpXXXXXX" file (mode 0600) beside `target`, flushes it
// to the device and renames it onto `target`. On failure the temporary file is gone
// and `target` is untouched.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kv::install
