#pragma once
// Entry names as the target file system compares them. APFS and HFS+ find a name
// whatever its Unicode normalisation and letter case, and HFS+ passes over a few
// invisible formatting characters besides, so two entries whose names differ only so
// are one file there. Every name is compared in one form, decomposed (NFD), case folded
// and without those characters, on every platform, so a release installs the same
// everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/zip.hpp"

namespace kv::install {

using Segments = std::vector<std::string>;

// The name decomposed, case folded and without the characters HFS+ ignores (UTF-8 in,
// UTF-8 out). A key to compare names by, never a name to write or to climb by: "..",
// with such a character in it, folds to "..".
std::string folded(std::string_view name);

// Whether HFS+ passes over the code point when it compares names. Apple's Technical Note
// TN1150, "HFS Plus Volume Format", lists them with its case-insensitive comparison: its
// case-folding table maps exactly these to zero, which the comparison skips.
bool hfs_ignorable(char32_t code);

// The path an entry is written to, as it is spelled: empty and "." segments vanish.
Segments segments_of(std::string_view name);
// The same path with every segment folded: the key the file system finds it under.
Segments folded_segments(std::string_view name);

// Refuses ("Invalid path in ZIP") two entries that land at the same key, a file or
// link that another entry's path would have to pass through as a folder, and a file or
// link with no name to land at. A folder entry's data, if it has any, is never written.
Result<void> check_names(const std::vector<zip::Entry>& entries);

}  // namespace kv::install
