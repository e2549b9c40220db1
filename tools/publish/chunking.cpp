#include "publish/chunking.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "install/zip.hpp"

namespace kv::publish {
namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): part of the format of
// our cuts, so it never changes, or every block of the next release would move.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4b56'6c61'756e'6368ull;
  for (auto& word : table) {
    std::uint64_t z = (state += 0x9e37'79b9'7f4a'7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebull;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// After `fp = (fp << 1) + gear[byte]`, bit k of fp depends on the last k + 1 bytes: the
// whole value on the last 64, whatever came before.
//
// A point is a candidate when fp < threshold, with probability p = threshold / 2^64
// per byte. With candidates at rate p and a window of 2 * reach around each, a
// candidate survives as the strongest of its window with probability (1 - e^-m) / m,
// m = 2 * reach * p, so content cuts come at a rate (1 - e^-m) / (2 * reach). With
// m = ln 16 that is one per 2 * reach * 16/15 bytes: 1.3 averages for reach = 39/64 of
// one, and p = ln 16 / (2 * 39/64) / avg = 2.2749 / avg. The even splits of the
// stretches over 1.5 averages then bring the mean block to the average (0.99 to 1.01 of
// it, measured over noise at 64 KiB to 640 KiB).
std::uint64_t candidate_threshold(std::uint64_t avg) {
  return UINT64_MAX / (10'000 * avg) * 22'749;
}

// kGear[b] << 1, so that two steps of the hash can be taken from the same value.
constexpr std::array<std::uint64_t, 256> shifted(const std::array<std::uint64_t, 256>& table) {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = table[i] << 1;
  return out;
}
constexpr std::array<std::uint64_t, 256> kGearShifted = shifted(kGear);

// Rolls the hash over data[i, end) and returns the first position after which
// fp < threshold, or `end` + 1 when there is none. Two bytes per round, both hash
// values computed from the one before them ((fp << 2) + (gear[a] << 1) + gear[b] is the
// second step), so the two checks do not wait on each other; the hits are those of the
// byte-wise loop.
std::uint64_t scan(const unsigned char* data, std::uint64_t i, std::uint64_t end,
                   std::uint64_t threshold, std::uint64_t& fp) {
  for (; i + 2 <= end; i += 2) {
    std::uint64_t first = (fp << 1) + kGear[data[i]];
    std::uint64_t second = (fp << 2) + kGearShifted[data[i]] + kGear[data[i + 1]];
    if (first < threshold) {
      fp = first;
      return i + 1;
    }
    fp = second;
    if (second < threshold) return i + 2;
  }
  if (i < end) {
    fp = (fp << 1) + kGear[data[i]];
    if (fp < threshold) return i + 1;
  }
  return end + 1;
}

// [from, to) in blocks of at most `max` bytes, as even as they come.
void even_blocks(std::uint64_t from, std::uint64_t to, std::uint64_t max,
                 std::vector<std::uint64_t>& out) {
  const std::uint64_t length = to - from, count = (length + max - 1) / max;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(length / count + (i < length % count));
}

// The limits of a segment between the layout's cuts. The central directory, and an entry
// too short to hold a content cut at the archive's average (under two reaches), get
// blocks of about `small` bytes, as small entries share: a changed record then costs a
// small block and not the directory, and an edit near one end of a short entry leaves
// the blocks of its other end.
ChunkLimits segment_limits(const ZipLayout& layout, const ChunkLimits& limits, std::uint64_t from,
                           std::uint64_t to) {
  if (from < layout.directory && to - from >= 2 * limits.reach()) return limits;
  ChunkLimits finer = limits;
  finer.avg = std::min(limits.small, limits.avg);
  return finer;
}

void cut_segment(std::string_view bytes, std::uint64_t from, std::uint64_t to, bool whole,
                 const ChunkLimits& limits, std::vector<std::uint64_t>& out) {
  if (whole) return even_blocks(from, to, limits.max, out);
  CutFinder finder(limits);
  finder.feed(bytes.substr(from, to - from));
  std::ranges::copy(finder.blocks(), std::back_inserter(out));
}

// Whether a block of smaller entries starts at this one: a pure function of the entry's
// name and length, taken for about one entry in every `small` bytes.
bool starts_small_block(std::string_view name, std::uint64_t span, std::uint64_t small) {
  std::uint64_t hash = 0xcbf2'9ce4'8422'2325ull;  // FNV-1a, then a splitmix64 finish
  for (unsigned char c : name) hash = (hash ^ c) * 0x100'0000'01b3ull;
  hash ^= span * 0x9e37'79b9'7f4a'7c15ull;
  hash = (hash ^ (hash >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d0'49bb'1331'11ebull;
  hash ^= hash >> 31;
  // hash / 2^64 < span / small, in 32 bits: spans here are below `small`.
  return span >= small || (hash >> 32) < ((span << 32) / small);
}

// The restart points of a deflated entry's data: right after each restart marker.
std::vector<std::uint64_t> restarts(std::string_view data, std::uint64_t offset) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = data.find(kRestartMarker); at != std::string_view::npos;
       at = data.find(kRestartMarker, at + kRestartMarker.size()))
    if (at + kRestartMarker.size() < data.size())
      out.push_back(offset + at + kRestartMarker.size());
  return out;
}

std::uint64_t digits(std::uint64_t value) {
  std::uint64_t count = 1;
  while (value >= 10) value /= 10, ++count;
  return count;
}

// {"size":N,"hash":"<64 digits>"} without N, and the comma before the next.
constexpr std::uint64_t kListedFixed = std::string_view(R"({"size":,"hash":""},)").size() + 64;
// What the rest of a manifest takes besides its block list, with room to spare.
constexpr std::uint64_t kManifestFrame = 1024;

// The blocks a level's layout would give, by the layout's cuts and the average: each
// content segment one block and one more per average, each whole span its even split.
std::uint64_t expected_blocks(const ZipLayout& layout, const ChunkLimits& limits,
                              std::uint64_t size) {
  std::uint64_t count = 0, from = 0;
  auto whole = layout.whole.begin();
  auto segment = [&](std::uint64_t to) {
    while (whole != layout.whole.end() && whole->second <= from) ++whole;
    const std::uint64_t length = to - from;
    bool inside = whole != layout.whole.end() && whole->first <= from && to <= whole->second;
    const std::uint64_t avg = segment_limits(layout, limits, from, to).avg;
    count += inside ? (length + limits.max - 1) / limits.max : 1 + length / avg;
    from = to;
  };
  for (std::uint64_t to : layout.forced) segment(to);
  if (from < size) segment(size);
  return count;
}

std::uint64_t expected_manifest(const ZipLayout& layout, const ChunkLimits& limits,
                                std::uint64_t size) {
  return expected_blocks(layout, limits, size) * (kListedFixed + digits(limits.avg)) +
         kManifestFrame;
}

}  // namespace

CutFinder::CutFinder(const ChunkLimits& limits)
    : limits_(limits), threshold_(candidate_threshold(limits.avg)) {}

void CutFinder::feed(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::uint64_t at = 0; (at = scan(data, at, bytes.size(), threshold_, fp_)) <= bytes.size();)
    found_.push_back({length_ + at, fp_});
  length_ += bytes.size();
}

// Whether a stronger candidate lies within `reach` of candidate `index`.
bool CutFinder::outdone(std::size_t index) const {
  const Candidate& here = found_[index];
  const std::uint64_t reach = limits_.reach();
  for (std::size_t j = index; j-- > 0 && here.at - found_[j].at < reach;)
    if (found_[j].stronger_than(here)) return true;
  for (std::size_t j = index + 1; j < found_.size() && found_[j].at - here.at < reach; ++j)
    if (found_[j].stronger_than(here)) return true;
  return false;
}

// The candidates at least `reach` bytes from both ends that no stronger candidate
// within `reach` outdoes: each depends on the bytes around it alone.
std::vector<std::uint64_t> CutFinder::cuts() const {
  const std::uint64_t edge = limits_.reach();
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < found_.size(); ++i) {
    const std::uint64_t at = found_[i].at;
    if (at >= edge && length_ - at >= edge && !outdone(i)) out.push_back(at);
  }
  return out;
}

// Between two content cuts the split is even, so it depends on those two cuts alone.
std::vector<std::uint64_t> CutFinder::blocks() const {
  std::vector<std::uint64_t> out;
  std::uint64_t start = 0;
  for (std::uint64_t at : cuts()) {
    even_blocks(start, at, limits_.longest(), out);
    start = at;
  }
  even_blocks(start, length_, limits_.longest(), out);
  return out;
}

// Level 0 averages 64 KiB; every four levels double it. The entry thresholds follow
// the same scale past the largest average (2 MiB, whose stretches between content cuts
// are split at 3 MiB), so that more entries share blocks.
ChunkLimits limits_at(int level) {
  constexpr std::array<std::uint64_t, 4> kQuarterOctaves = {64 << 10, 76 << 10, 90 << 10,
                                                            108 << 10};
  const int clamped = std::clamp(level, 0, kMaxLevel);
  const std::uint64_t scale = kQuarterOctaves[clamped % 4] << (clamped / 4);
  return {.avg = std::min<std::uint64_t>(scale, 2 << 20),
          .max = release::kMaxBlock,
          .large = scale / 4,
          .small = std::min<std::uint64_t>(scale / 4, 1 << 20)};
}

Result<ArchivePlaces> archive_places(std::string_view archive) {
  KV_TRY(auto zip, install::zip::Archive::open_memory(archive));
  ArchivePlaces places{.directory = zip.directory_start(), .size = archive.size()};
  places.entries.reserve(zip.entries().size());
  for (std::size_t index = 0; index < zip.entries().size(); ++index) {
    const auto& entry = zip.entries()[index];
    KV_TRY(std::uint64_t data, zip.open_entry(index));
    EntryPlace place{.header = entry.local_offset,
                     .data = data,
                     .end = data + entry.compressed_size,
                     .name = entry.raw_name};
    if (entry.method == 8)
      place.restarts = restarts(archive.substr(data, entry.compressed_size), data);
    places.entries.push_back(std::move(place));
  }
  std::ranges::sort(places.entries, {}, &EntryPlace::header);
  return places;
}

ZipLayout zip_layout(const ArchivePlaces& places, const ChunkLimits& limits) {
  ZipLayout layout;
  std::optional<std::uint64_t> run;  // where the current block of smaller entries began
  std::uint64_t run_end = 0;
  auto close_run = [&] {
    if (run) layout.whole.emplace_back(*run, run_end);
    run.reset();
  };
  for (const EntryPlace& entry : places.entries) {
    if (entry.end - entry.data >= limits.large) {
      close_run();
      layout.forced.insert(layout.forced.end(), {entry.header, entry.data, entry.end});
      if (entry.restarts.empty()) continue;
      for (std::uint64_t from = entry.data; std::uint64_t point : entry.restarts) {
        layout.whole.emplace_back(from, point);
        from = point;
      }
      layout.whole.emplace_back(entry.restarts.back(), entry.end);
      layout.forced.insert(layout.forced.end(), entry.restarts.begin(), entry.restarts.end());
      continue;
    }
    const std::uint64_t span = entry.end - entry.header;
    if (!run || entry.header != run_end || entry.end - *run > limits.max ||
        starts_small_block(entry.name, span, limits.small)) {
      close_run();
      run = entry.header;
      layout.forced.push_back(entry.header);
    }
    run_end = entry.end;
  }
  close_run();
  layout.forced.push_back(places.directory);
  layout.directory = places.directory;
  std::erase_if(layout.forced, [&](std::uint64_t at) { return at == 0 || at >= places.size; });
  std::ranges::sort(layout.forced);
  layout.forced.erase(std::unique(layout.forced.begin(), layout.forced.end()), layout.forced.end());
  std::ranges::sort(layout.whole);
  return layout;
}

Result<ZipLayout> zip_layout(std::string_view archive, const ChunkLimits& limits) {
  KV_TRY(ArchivePlaces places, archive_places(archive));
  return zip_layout(places, limits);
}

std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits, std::uint64_t first,
                                        std::uint64_t end) {
  std::vector<std::uint64_t> blocks;
  blocks.reserve((end - first) / limits.avg + layout.forced.size() + 1);
  auto whole = layout.whole.begin();
  auto segment = [&](std::uint64_t from, std::uint64_t to) {
    while (whole != layout.whole.end() && whole->second <= from) ++whole;
    bool inside = whole != layout.whole.end() && whole->first <= from && to <= whole->second;
    cut_segment(bytes, from, to, inside, segment_limits(layout, limits, from, to), blocks);
  };
  std::uint64_t from = first;
  for (auto to = std::ranges::upper_bound(layout.forced, first);
       to != layout.forced.end() && *to < end; ++to) {
    segment(from, *to);
    from = *to;
  }
  if (from < end || first == end) segment(from, end);
  std::erase(blocks, 0);
  return blocks;
}

std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits) {
  return content_cuts(bytes, layout, limits, 0, bytes.size());
}

Result<ChunkLimits> chunk_limits(const ArchivePlaces& places) {
  std::optional<int> within_ceiling;
  for (int level = 0; level <= kMaxLevel; ++level) {
    const ChunkLimits limits = limits_at(level);
    const std::uint64_t expected =
        expected_manifest(zip_layout(places, limits), limits, places.size);
    if (expected <= kManifestBudget) return limits;
    if (!within_ceiling && expected <= kManifestCeiling) within_ceiling = level;
  }
  if (within_ceiling) return limits_at(*within_ceiling);
  return fail(Error::plain("the archive has more entries than a manifest of " +
                           std::to_string(kManifestCeiling >> 20) + " MiB can list blocks for"));
}

Result<std::vector<std::uint64_t>> archive_blocks(std::string_view archive) {
  KV_TRY(ArchivePlaces places, archive_places(archive));
  KV_TRY(ChunkLimits limits, chunk_limits(places));
  auto blocks = content_cuts(archive, zip_layout(places, limits), limits);
  if (listed_bytes(blocks) + kManifestFrame > kManifestCeiling)
    return fail(Error::plain("the archive's blocks do not fit a manifest of " +
                             std::to_string(kManifestCeiling >> 20) + " MiB"));
  return blocks;
}

Result<std::vector<std::uint64_t>> range_blocks(std::string_view archive, std::uint64_t first,
                                                std::uint64_t end, const ChunkLimits& limits) {
  if (first > end || end > archive.size())
    return fail(Error::plain("the range " + std::to_string(first) + "-" + std::to_string(end) +
                             " lies outside the archive of " + std::to_string(archive.size()) +
                             " bytes"));
  KV_TRY(ZipLayout layout, zip_layout(archive, limits));
  return content_cuts(archive, layout, limits, first, end);
}

Result<std::vector<std::uint64_t>> appended_blocks(std::string_view archive, std::uint64_t from,
                                                   std::uint64_t listed) {
  if (from >= archive.size()) return fail(Error::plain("nothing was appended to cut"));
  for (int level = 0; level <= kMaxLevel; ++level) {
    KV_TRY(auto blocks, range_blocks(archive, from, archive.size(), limits_at(level)));
    if (listed + 1 + listed_bytes(blocks) + kManifestFrame <= kManifestBudget) return blocks;
  }
  return fail(Error::plain("the appended archive has more blocks than a manifest of " +
                           std::to_string(kManifestBudget >> 20) + " MiB can list"));
}

std::vector<std::uint64_t> fixed_blocks(std::uint64_t size, std::uint64_t block) {
  std::vector<std::uint64_t> blocks;
  for (std::uint64_t offset = 0; offset < size; offset += block)
    blocks.push_back(std::min(block, size - offset));
  return blocks;
}

std::uint64_t listed_bytes(const std::vector<std::uint64_t>& blocks) {
  std::uint64_t total = 0;
  for (std::uint64_t size : blocks) total += kListedFixed + digits(size);
  return blocks.empty() ? 0 : total - 1;  // no comma after the last
}

}  // namespace kv::publish
