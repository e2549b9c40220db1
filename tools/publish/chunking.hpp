#pragma once
// Where a release archive is cut into blocks. A launcher reuses a block of its previous
// build only when a block with the same digest exists there, so boundaries must follow
// the content, not fixed offsets: with fixed blocks one entry that grows by a byte
// shifts every later block.
//
// Inside entries a cut depends only on the bytes around it, never on where the block
// began, so after a change the very next unchanged cut is the old one again. A gear hash
// (as in FastCDC, Xia et al., USENIX ATC 2016) over the last 64 bytes marks candidate
// points; a candidate is a cut when no stronger candidate lies within `min` bytes on
// either side. That keeps cuts at least `min` apart and gathers the block sizes around
// the average, as normalised chunking does, without a search that starts at a block's
// beginning. Only a stretch with no candidate for `max` bytes (long runs of one byte) is
// split evenly, between the cuts around it.
//
// Around entries the ZIP layout adds cuts of its own:
// - every entry whose data is at least `large` bytes gets a boundary at its local header,
//   at its data and right after its data, so a changed header (CRC, size) costs its own
//   few bytes and the entry's data its own blocks;
// - a deflated entry is cut after each of its restart markers (the empty stored block a
//   sync flush leaves): the writer restarts deflate there, so the compressed bytes after
//   a restart depend only on the uncompressed bytes after it;
// - smaller entries share blocks of about `small` bytes; whether a block begins at an
//   entry's local header depends on that entry's name and size alone, so a renamed or
//   changed small entry costs its own block and no more;
// - the central directory starts its own blocks: it is the part every release changes.
// The cut is a pure function of the bytes: the same archive always gives the same blocks.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "release/limits.hpp"

namespace kv::publish {

struct ChunkLimits {
  std::uint64_t min = 512 << 10;           // no two content cuts closer; half the average
  std::uint64_t avg = 1 << 20;             // a power of two
  std::uint64_t max = release::kMaxBlock;  // the most a manifest allows
  std::uint64_t large = 256 << 10;
  std::uint64_t small = 64 << 10;  // the blocks smaller entries share, on average
};

// The limits for an archive: the defaults, with the sizes raised step by step while the
// manifest would list too many blocks. Every check fetches the manifest whole and
// launchers refuse one over 4 MiB; we stay under kManifestBudget bytes.
inline constexpr std::uint64_t kManifestBudget = 3 << 20;
ChunkLimits limits_at(int level);
inline constexpr int kMaxLevel = 6;

// Where the ZIP layout demands a cut, read from the archive's directory.
struct ZipLayout {
  std::vector<std::uint64_t> forced;  // ascending: block starts that must be
  // Ascending, disjoint [first, end) spans cut only where they exceed the maximum: the
  // runs of smaller entries and the restart pieces of deflated entries.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> whole;
};
// The content-defined blocks of a stream fed piece by piece: the same blocks however the
// stream is split into pieces, and those content_cuts finds for the bytes as one segment.
class CutFinder {
 public:
  explicit CutFinder(const ChunkLimits& limits);
  void feed(std::string_view bytes);
  // The block sizes of everything fed so far; they add up to its length.
  std::vector<std::uint64_t> blocks() const;

 private:
  struct Candidate {
    std::uint64_t at;  // a cut here ends the block before `at`
    std::uint64_t fp;  // the lower, the stronger
    bool stronger_than(const Candidate& other) const {
      return fp < other.fp || (fp == other.fp && at < other.at);
    }
  };
  ChunkLimits limits_;
  std::uint64_t mask_;
  std::uint64_t fp_ = 0;
  std::uint64_t length_ = 0;
  std::vector<Candidate> found_;
};

// Reads the archive's directory with the launcher's own ZIP reader.
Result<ZipLayout> zip_layout(std::string_view archive, const ChunkLimits& limits);

// Content-defined block sizes of `bytes` between the layout's cuts; they add up to
// bytes.size() and each is 1 to limits.max bytes.
std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits);

// The block sizes of a ZIP archive at the lowest level whose manifest fits the budget.
Result<std::vector<std::uint64_t>> archive_blocks(std::string_view archive);

// The block sizes of the bytes an archive appended after `from` (a previous archive, whose
// blocks stay as they were): cut as archive_blocks cuts, with a cut at `from`, at the
// lowest level whose blocks and the `listed` bytes of the earlier ones fit the budget.
Result<std::vector<std::uint64_t>> appended_blocks(std::string_view archive, std::uint64_t from,
                                                   std::uint64_t listed);

// Blocks of `block` bytes, the last one shorter.
std::vector<std::uint64_t> fixed_blocks(std::uint64_t size, std::uint64_t block);

// The bytes the block list takes in a manifest ({"size":…,"hash":"…"}, separated by commas).
std::uint64_t listed_bytes(const std::vector<std::uint64_t>& blocks);

// The four bytes that end a sync flush's empty stored block in a deflate stream.
inline constexpr std::string_view kRestartMarker{"\x00\x00\xff\xff", 4};

}  // namespace kv::publish
