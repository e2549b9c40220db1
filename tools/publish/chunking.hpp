#pragma once
// Where a release archive is cut into blocks. A launcher reuses a block of its previous
// build only when a block with the same digest exists there, so boundaries must follow
// the content, not fixed offsets: with fixed blocks one entry that grows by a byte
// shifts every later block. Inside entries the cut is content-defined (FastCDC: a gear
// hash with normalised chunking, Xia et al., USENIX ATC 2016); around entries the ZIP
// layout adds cuts of its own:
// - every entry whose data is at least `large` bytes gets a block boundary at its local
//   header, at its data and right after its data, so a changed header (time stamp, CRC,
//   size) costs its own few bytes and the entry's data its own blocks;
// - smaller entries share blocks, so a game of many small files keeps a small manifest;
//   a content-defined cut among them moves on to the next local header, so each block
//   still begins where an entry begins;
// - the central directory starts its own blocks: it is the part every release changes.
// The cut is a pure function of the bytes: the same archive always gives the same blocks.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::publish {

struct ChunkLimits {
  std::uint64_t min = 256 << 10;
  std::uint64_t avg = 1 << 20;  // a power of two
  std::uint64_t max = 4 << 20;  // the most a manifest allows
  std::uint64_t large = 256 << 10;
};

// The limits for an archive: the defaults, with the average (and with it the minimum
// and the size from which entries get blocks of their own) raised step by step while
// the manifest would list too many blocks. Every check fetches the manifest whole and
// launchers refuse one over 4 MiB; we stay under `manifest_budget` bytes.
inline constexpr std::uint64_t kManifestBudget = 3 << 20;
ChunkLimits limits_at(int level);
inline constexpr int kMaxLevel = 6;

// Where the ZIP layout demands or allows a cut, read from the archive's directory.
struct ZipLayout {
  std::vector<std::uint64_t> forced;      // ascending: block starts that must be
  std::vector<std::uint64_t> candidates;  // ascending: local headers of smaller entries
};
// Reads the archive's directory with the launcher's own ZIP reader.
Result<ZipLayout> zip_layout(std::string_view archive, std::uint64_t large);

// Content-defined block sizes of `bytes` between the layout's cuts; they add up to
// bytes.size() and each is 1 to limits.max bytes.
std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits);

// The block sizes of a ZIP archive at the lowest level whose manifest fits the budget.
Result<std::vector<std::uint64_t>> archive_blocks(std::string_view archive);

// Blocks of `block` bytes, the last one shorter.
std::vector<std::uint64_t> fixed_blocks(std::uint64_t size, std::uint64_t block);

// The bytes the block list takes in a manifest ({"size":…,"hash":"…"}, separated by commas).
std::uint64_t listed_bytes(const std::vector<std::uint64_t>& blocks);

}  // namespace kv::publish
