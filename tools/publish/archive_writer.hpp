#pragma once
// Writes a game's .app folder as a release archive in the one layout every launcher
// accepts and every release can share blocks with the last:
// - every size is in its local header and no entry has a data descriptor (launchers
//   refuse those: they cannot check the sizes before unpacking);
// - entries in a stable order (each folder's names sorted by their bytes, a folder
//   before what it holds), stored, or deflated at level 6 where that saves at least a
//   twentieth of the entry, so a mostly incompressible file stays stored;
// - deflate restarts with no history at content-defined points of a file's data, a
//   sync flush's restart marker before each, so a local change in a file changes only
//   the compressed bytes around it (the stream stays plain deflate);
// - no extra fields but ZIP64 where sizes or offsets need it, and one fixed time stamp
//   for all entries, so an unchanged file yields the same bytes in every release even
//   when the build wrote it afresh;
// - Unix modes kept (the executable bits matter), links kept as links.
// Compression runs on every core the process may use, a restart piece at a time, in four
// passes: one finds the pieces, one learns their CRCs and deflates a sample of each, one
// deflates the pieces of the files whose samples shrink to learn their lengths, so every
// entry's method and place are known, and a last one writes all pieces at their places
// at once. The bytes do not depend on the number of cores.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace kv::publish {

struct WrittenArchive {
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;  // the entries' uncompressed sizes added up
};

struct WriteOptions {
  unsigned cores = 0;  // threads to compress on; 0: every core the process may use
};

// `app` is the bundle folder; its entries are named "<app's name>/…". `archive` is
// created or replaced and flushed.
Result<WrittenArchive> write_app_archive(const std::filesystem::path& app,
                                         const std::filesystem::path& archive,
                                         const WriteOptions& options = {});

}  // namespace kv::publish
