#pragma once
// The content seal that stands in for a code signature on Linux: a list of every
// file, folder and link of an application bundle with its type, permission bits and
// SHA-256 (a link: its target), kept inside the bundle at kSealPath. Checking the
// seal walks the bundle again and compares, so a changed, added or removed entry,
// a missing or damaged seal, and a seal naming paths outside the bundle all fail.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::seal {

inline constexpr std::string_view kSealPath = "Contents/_CodeSignature/seal";

struct SealEntry {
  enum class Type { file, folder, link };
  std::string path;  // relative to the bundle, parts joined with "/"
  Type type = Type::file;
  std::uint32_t mode = 0;  // permission bits (07777); 0 for links
  std::string content;     // file: digest text; link: target; folder: empty
  friend bool operator==(const SealEntry&, const SealEntry&) = default;
};

// Every entry of the bundle except the seal itself, sorted by path. Links are listed,
// never followed.
Result<std::vector<SealEntry>> describe(const std::filesystem::path& bundle);

// The seal document for `entries`, and its strict reader.
std::string document(const std::vector<SealEntry>& entries);
Result<std::vector<SealEntry>> read_document(std::string_view text);

// Writes the seal of the bundle as it is now (creating Contents/_CodeSignature).
Result<void> write(const std::filesystem::path& bundle);

// Succeeds when the bundle is exactly as sealed. Permission bits may have lost group
// and other bits (the unpacking user's file-creation mask takes those) but may never
// gain a bit, and the owner's bits must be the sealed ones.
Result<void> check(const std::filesystem::path& bundle);

}  // namespace kv::seal
