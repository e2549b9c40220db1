#pragma once
// Checking a release archive and having the platform's unpack tool unpack it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/config.hpp"
#include "base/error.hpp"
#include "install/zip.hpp"

namespace kv::install {

// The name rules every entry must pass ("Invalid path in ZIP" otherwise): no leading
// slash, no "." as the first segment, no ".." segment, no backslash, no colon.
bool safe_entry_name(std::string_view name);

// Checks, before anything is written: the entries' uncompressed sizes add up to
// `expected` with no size deferred to a data descriptor ("Incorrect ZIP size"); every
// local header is sound; no entry is disguised (zip::Archive::disguise: a control
// byte in its name, an extra field the checks do not apply); every name is safe; and
// no entry can land outside
// `destination` through a symbolic link ("Invalid path in ZIP"). Then runs
// `config.unpack_tool` on the archive, with our standard streams, and waits for it
// ("Could not extract the app" on a non-zero exit).
// `on_unpacked` gets the bytes of the entries that have landed while the tool runs,
// rising to `expected` when it has succeeded. A request of `stop` ends the tool at once
// and fails with an Error::stopped(); what it unpacked stays for the caller to remove.
using OnUnpacked = std::function<void(std::uint64_t done)>;

Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& destination, std::uint64_t expected,
                             const Config& config, const OnUnpacked& on_unpacked = {},
                             std::stop_token stop = {});

// The checks of extract_archive alone, on an archive already open.
Result<void> check_archive(zip::Archive& archive, std::uint64_t expected);

}  // namespace kv::install
