#pragma once
// Entry names as the target file system compares them. APFS and HFS+ find a name
// whatever its Unicode normalisation and letter case, so two entries whose names differ
// only so are one file there. Every name is compared in one form, decomposed (NFD) and
// case folded, on every platform, so a release installs the same everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/zip.hpp"

namespace kv::install {

using Segments = std::vector<std::string>;

// The name decomposed and case folded (UTF-8 in, UTF-8 out).
std::string folded(std::string_view name);

// The path an entry is written to, as it is spelled: empty and "." segments vanish.
Segments segments_of(std::string_view name);
// The same path with every segment folded: the key the file system finds it under.
Segments folded_segments(std::string_view name);

// A folder entry: a name ending in a slash, or the Unix folder type.
bool folder_entry(const zip::Entry& entry);

// Refuses ("Invalid path in ZIP") two entries that land at the same key, a file or
// link that another entry's path would have to pass through as a folder, and a file or
// link with no name to land at. A folder entry's data, if it has any, is never written.
Result<void> check_names(const std::vector<zip::Entry>& entries);

}  // namespace kv::install
