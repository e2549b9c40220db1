#pragma once
// Where a release archive is cut into blocks. A launcher reuses a block of its previous
// build only when a block with the same digest exists there, so boundaries must follow
// the content, not fixed offsets: with fixed blocks one entry that grows by a byte
// shifts every later block.
//
// Inside entries a boundary never depends on where the block began. A gear hash (as in
// FastCDC, Xia et al., USENIX ATC 2016) over the last 64 bytes marks candidate points,
// the lower the hash the stronger, and a candidate is a content cut when no stronger one
// lies within `reach` of it: a content cut depends only on the bytes within `reach` of
// it, and content cuts are at least `reach` apart. Content cuts alone give blocks of
// widely spread sizes, and an edit costs the block it falls in, on average its size
// weighted by itself: 1.9 times the mean when the reach is an eighth of a block. So the
// reach is long (content cuts come about 1.3 averages apart, never closer than 0.6) and
// a stretch between two content cuts longer than `longest` (1.5 averages) is split
// evenly, by those two cuts alone: blocks stay within 0.6 to 1.5 averages, and an edit
// costs about 1.2 times the mean. Replacing a stretch of bytes changes only the blocks
// between the content cuts beyond `reach` of it on each side; every other block stays.
//
// Around entries the ZIP layout adds cuts of its own:
// - every entry whose data is at least `large` bytes gets a boundary at its local header,
//   right after it and right after its data, so the entry's data blocks do not depend on
//   its name, CRC or place: a renamed, moved or changed entry costs its header's few
//   bytes besides the data that changed;
// - a deflated entry is cut after each of its restart markers (the empty stored block a
//   sync flush leaves): the writer restarts deflate there, so the compressed bytes after
//   a restart depend only on the uncompressed bytes after it;
// - smaller entries share blocks of about `small` bytes; whether a block begins at an
//   entry's local header depends on that entry's name and size alone, so a renamed or
//   changed small entry costs its own block and no more;
// - the central directory starts its own blocks, of about `small` bytes: it is the part
//   every release changes, and a changed entry changes only its own record there;
// - so is the data of an entry too short for a content cut at the average (under two
//   reaches): an edit near one end of it leaves the blocks of the other.
//
// The block size is chosen per archive (chunk_limits): the smallest whose manifest fits
// the budget, so small games get small blocks. The cut is a pure function of the bytes
// and the limits: the same archive always gives the same blocks, and any range of it
// between two cuts is cut alone as it is within the whole.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "release/limits.hpp"

namespace kv::publish {

struct ChunkLimits {
  std::uint64_t avg = 1 << 20;             // content-defined blocks' mean
  std::uint64_t max = release::kMaxBlock;  // the most a manifest allows
  std::uint64_t large = 256 << 10;         // entries with data of this size get blocks of their own
  std::uint64_t small = 64 << 10;          // the blocks smaller entries share, on average
  // How far a content cut's decision looks, and the least distance between two of them.
  std::uint64_t reach() const { return avg * 39 / 64; }
  // The longest block between two content cuts; a longer stretch is split evenly.
  std::uint64_t longest() const { return std::min(avg * 3 / 2, max); }
};

// Every check fetches the manifest whole and launchers refuse one over 4 MiB
// (release::kMaxDocument). The block size is the smallest that keeps the manifest
// within kManifestBudget; a game too large for that at any size gets the smallest that
// keeps it within kManifestCeiling.
inline constexpr std::uint64_t kManifestBudget = 1 << 20;
inline constexpr std::uint64_t kManifestCeiling = 3 << 20;

// The limits of size level `level`: averages from 64 KiB rising by a quarter octave a
// level up to 2 MiB, entry thresholds rising on beyond it.
ChunkLimits limits_at(int level);
inline constexpr int kMaxLevel = 40;

// An entry's place in the archive, as the ZIP layout's cuts need it.
struct EntryPlace {
  std::uint64_t header = 0;  // its local header
  std::uint64_t data = 0;    // its data
  std::uint64_t end = 0;     // right after its data
  std::string name;          // raw, as in the archive
  // Deflated entries: the points right after each restart marker inside the data.
  std::vector<std::uint64_t> restarts;
};
struct ArchivePlaces {
  std::vector<EntryPlace> entries;  // by local header
  std::uint64_t directory = 0;
  std::uint64_t size = 0;
};
// Reads the archive's directory with the launcher's own ZIP reader.
Result<ArchivePlaces> archive_places(std::string_view archive);

// Where the ZIP layout demands a cut.
struct ZipLayout {
  std::vector<std::uint64_t> forced;  // ascending: block starts that must be
  // Ascending, disjoint [first, end) spans cut only where they exceed the maximum: the
  // runs of smaller entries and the restart pieces of deflated entries.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> whole;
  // Where the central directory starts; from there on blocks average `small`.
  std::uint64_t directory = UINT64_MAX;
};
ZipLayout zip_layout(const ArchivePlaces& places, const ChunkLimits& limits);
Result<ZipLayout> zip_layout(std::string_view archive, const ChunkLimits& limits);

// The content-defined blocks of a stream fed piece by piece: the same blocks however the
// stream is split into pieces, and those content_cuts finds for the bytes as one segment.
class CutFinder {
 public:
  explicit CutFinder(const ChunkLimits& limits);
  void feed(std::string_view bytes);
  // The content cuts in everything fed so far, ascending, from its start.
  std::vector<std::uint64_t> cuts() const;
  // The block sizes of everything fed so far, content cuts and the even splits between
  // them; they add up to its length.
  std::vector<std::uint64_t> blocks() const;

 private:
  struct Candidate {
    std::uint64_t at;  // a cut here ends the block before `at`
    std::uint64_t fp;  // the lower, the stronger
    bool stronger_than(const Candidate& other) const {
      return fp < other.fp || (fp == other.fp && at < other.at);
    }
  };
  bool outdone(std::size_t index) const;

  ChunkLimits limits_;
  std::uint64_t threshold_;
  std::uint64_t fp_ = 0;
  std::uint64_t length_ = 0;
  std::vector<Candidate> found_;
};

// Content-defined block sizes of bytes [first, end) between the layout's cuts; `first`
// and `end` are cuts themselves. They add up to end - first and each is 1 to limits.max
// bytes. A range that starts and ends at cuts of the whole gets the whole's blocks there.
std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits, std::uint64_t first,
                                        std::uint64_t end);
std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits);

// The limits for a ZIP archive: the smallest level whose manifest, by the layout's cuts
// and the average, would fit the budget (or else the ceiling).
Result<ChunkLimits> chunk_limits(const ArchivePlaces& places);

// The block sizes of a ZIP archive, cut with chunk_limits(); refused when even the
// ceiling cannot hold them.
Result<std::vector<std::uint64_t>> archive_blocks(std::string_view archive);
// The blocks of archive[first, end) alone with the given limits, for a range that starts
// at a cut (an entry's local header: an earlier release's archive that this one extends).
Result<std::vector<std::uint64_t>> range_blocks(std::string_view archive, std::uint64_t first,
                                                std::uint64_t end, const ChunkLimits& limits);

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
