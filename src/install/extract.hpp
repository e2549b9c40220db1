#pragma once
// Checking a release archive and unpacking it with the same reader.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "install/unpack.hpp"
#include "install/zip.hpp"

namespace kv::install {

// The name rules every entry must pass ("Invalid path in ZIP" otherwise): no leading
// slash, no "." as the first segment, no ".." segment, no backslash, no colon.
bool safe_entry_name(std::string_view name);

// Checks, before anything is written: the entries' uncompressed sizes add up to
// `expected` with no size deferred to a data descriptor ("Incorrect ZIP size"); every
// local header is sound and no two entries share bytes (zip::Archive::check_disjoint,
// an error of the reader); no entry is disguised (zip::Archive::disguise: a control
// byte in its name, an extra field the checks do not apply); every name is safe; no two
// names are one file on the target (check_names); and no entry can land outside
// `destination` through a symbolic link ("Invalid path in ZIP"). Then unpacks it into
// `destination`, an existing empty folder (see unpack). A rejected archive leaves
// `destination` untouched.
Result<UnpackTally> extract_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination,
                                    std::uint64_t expected, const UnpackOptions& options = {});
// The same for an archive already open.
Result<UnpackTally> extract_archive(zip::Archive& archive, const std::filesystem::path& destination,
                                    std::uint64_t expected, const UnpackOptions& options = {});

// The checks of extract_archive alone, on an archive already open.
Result<void> check_archive(zip::Archive& archive, std::uint64_t expected);

}  // namespace kv::install
