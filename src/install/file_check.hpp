#pragma once
// Comparing an installed build with the archive it came from. The kept archive's
// directory is the reference: its bytes are covered by the signed block list, so once
// those blocks verify, every entry's size and CRC-32 is what the release announced.
// CRC-32 is compared because it is what the archive holds for each entry: it finds a
// damaged file, not an edit made to keep it (four chosen bytes do), which is why an
// update never takes an installed file on its CRC-32 but only on its untouched stamp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/records.hpp"
#include "release/manifest.hpp"

namespace kv::install {

enum class Difference {
  changed,  // present, but another kind, size or content than the archive holds
  missing,  // named by the archive, absent from the build
  extra,    // in the build, not in the archive: the player's own, never removed by us
};

std::string_view difference_name(Difference kind);

// Where an entry named `name` lands below the folder it is unpacked into, as the unpack
// tool writes it: empty and repeated slashes and "." segments collapse. Empty for a
// name that names the folder itself.
std::filesystem::path entry_path(std::string_view name);

struct FileDifference {
  Difference kind;
  std::filesystem::path path;  // relative to the build's "game" folder
};

struct FileCheck {
  std::filesystem::path game;  // the build's "game" folder
  std::vector<FileDifference> differences;

  // Whether every file of the archive is in place as it was unpacked; extra files of
  // the player's do not make a build damaged.
  bool intact() const;
};

// Bytes of file content compared so far, out of the release's unpacked size.
using OnChecked = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Compares every entry of `record`'s kept archive with the build's game folder: kind,
// size and CRC-32 of each file and link, presence of each folder; then lists what the
// folder holds beyond the archive. Fails with "kept archive damaged" when the archive's
// directory does not verify against the record's blocks (or the archive is missing).
Result<FileCheck> check_files(const Install& install, const release::Signed& record,
                              const OnChecked& on_checked);

// The same check of sizes and kinds alone, without reading any content: fast enough to
// decide whether a folder holds a complete install of ours before adopting it.
Result<FileCheck> check_file_sizes(const Install& install, const release::Signed& record);

}  // namespace kv::install
