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
// - over a previous release (WriteOptions::previous), the archive grows by appending:
//   it begins with the previous archive byte for byte, entries whose local header and
//   data would be the same bytes keep them where they are, and the new and changed
//   entries follow, then the new central directory. The previous archive's blocks are
//   then the new one's first blocks, so a launcher keeps them in place. What the new
//   directory no longer references (replaced entries, the old directory) stays behind;
//   once that would pass the bound, the archive is written fresh instead.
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
  std::uint64_t size = 0;
  // Appended after the previous archive (which is then its first `prefix` bytes), or
  // written fresh (prefix 0).
  bool appended = false;
  std::uint64_t prefix = 0;
  std::uint64_t unreferenced = 0;  // bytes no entry and no directory record covers
  std::uint64_t kept_entries = 0;  // of those appended after: entries left in place
};

// The most of an archive its unreferenced bytes may take before a release is written
// fresh: an eighth, so a fresh install fetches at most 8/7 of what it uses.
inline constexpr double kDefaultUnreferencedShare = 0.125;

struct WriteOptions {
  unsigned cores = 0;  // threads to compress on; 0: every core the process may use
  // The previous release's archive file to append after; none: written fresh.
  const std::filesystem::path* previous = nullptr;
  double unreferenced_share = kDefaultUnreferencedShare;
};

// `app` is the bundle folder; its entries are named "<app's name>/…". `archive` is
// created or replaced and flushed.
Result<WrittenArchive> write_app_archive(const std::filesystem::path& app,
                                         const std::filesystem::path& archive,
                                         const WriteOptions& options = {});

}  // namespace kv::publish
