#pragma once
// Writes a game's .app folder as a release archive in the one layout every launcher
// accepts and every release can share blocks with the last:
// - every size is in its local header and no entry has a data descriptor (launchers
//   refuse those: they cannot check the sizes before unpacking);
// - entries in a stable order (each folder's names sorted by their bytes, a folder
//   before what it holds), stored or deflated as Info-ZIP's `zip -X` would (deflated
//   at level 6 unless that does not make the entry smaller);
// - no extra fields but ZIP64 where sizes or offsets need it, and one fixed time stamp
//   for all entries, so an unchanged file yields the same bytes in every release even
//   when the build wrote it afresh;
// - Unix modes kept (the executable bits matter), links kept as links.
// Compression runs on all cores: one pass learns each entry's CRC and size, so every
// entry's place is known, and a second writes all entries at their places at once.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace kv::publish {

struct WrittenArchive {
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;  // the entries' uncompressed sizes added up
};

// `app` is the bundle folder; its entries are named "<app's name>/…". `archive` is
// created or replaced and flushed.
Result<WrittenArchive> write_app_archive(const std::filesystem::path& app,
                                         const std::filesystem::path& archive);

}  // namespace kv::publish
