#include "publish/chunking.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// The `bits` highest bits: after `fp = (fp << 1) + gear[byte]` they depend on the
// last 64 bytes, the widest window the 64-bit hash has.
constexpr std::uint64_t top_bits(int bits) {
  return bits <= 0 ? 0 : ~0ull << (64 - bits);
}

// Candidates need the top log2(avg) - 3 bits zero: about eight of them within the `min`
// bytes on either side of a point, so the strongest among them is a cut about once every
// `avg` bytes.
std::uint64_t candidate_mask(std::uint64_t avg) {
  return top_bits(std::bit_width(avg) - 1 - 3);
}

// kGear[b] << 1, so that two steps of the hash can be taken from the same value.
constexpr std::array<std::uint64_t, 256> shifted(const std::array<std::uint64_t, 256>& table) {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = table[i] << 1;
  return out;
}
constexpr std::array<std::uint64_t, 256> kGearShifted = shifted(kGear);

// Rolls the hash over data[i, end) and returns the first position after which
// (fp & mask) == 0, or `end` + 1 when there is none. Two bytes per round, both hash
// values computed from the one before them ((fp << 2) + (gear[a] << 1) + gear[b] is the
// second step), so the two checks do not wait on each other; the hits are those of the
// byte-wise loop.
std::uint64_t scan(const unsigned char* data, std::uint64_t i, std::uint64_t end,
                   std::uint64_t mask, std::uint64_t& fp) {
  for (; i + 2 <= end; i += 2) {
    std::uint64_t first = (fp << 1) + kGear[data[i]];
    std::uint64_t second = (fp << 2) + kGearShifted[data[i]] + kGear[data[i + 1]];
    if ((first & mask) == 0) {
      fp = first;
      return i + 1;
    }
    fp = second;
    if ((second & mask) == 0) return i + 2;
  }
  if (i < end) {
    fp = (fp << 1) + kGear[data[i]];
    if ((fp & mask) == 0) return i + 1;
  }
  return end + 1;
}

// [from, to) in blocks of at most `max` bytes, as even as they come.
void even_blocks(std::uint64_t from, std::uint64_t to, std::uint64_t max,
                 std::vector<std::uint64_t>& out) {
  const std::uint64_t length = to - from, count = (length + max - 1) / max;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(length / count + (i < length % count));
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
void restarts(std::string_view data, std::uint64_t offset, std::vector<std::uint64_t>& out) {
  for (std::size_t at = data.find(kRestartMarker); at != std::string_view::npos;
       at = data.find(kRestartMarker, at + kRestartMarker.size()))
    if (at + kRestartMarker.size() < data.size())
      out.push_back(offset + at + kRestartMarker.size());
}

std::uint64_t digits(std::uint64_t value) {
  std::uint64_t count = 1;
  while (value >= 10) value /= 10, ++count;
  return count;
}

// What the rest of a manifest takes besides its block list, with room to spare.
constexpr std::uint64_t kManifestFrame = 1024;

}  // namespace

CutFinder::CutFinder(const ChunkLimits& limits)
    : limits_(limits), mask_(candidate_mask(limits.avg)) {}

void CutFinder::feed(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::uint64_t at = 0; (at = scan(data, at, bytes.size(), mask_, fp_)) <= bytes.size();)
    found_.push_back({length_ + at, fp_});
  length_ += bytes.size();
}

// The candidates at least `min` / 2 bytes from both ends that no stronger candidate
// within `min` bytes outdoes: each depends on the bytes around it alone.
std::vector<std::uint64_t> CutFinder::blocks() const {
  const std::uint64_t edge = limits_.min / 2;
  std::vector<std::uint64_t> out;
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < found_.size(); ++i) {
    const Candidate& here = found_[i];
    if (here.at < edge || length_ - here.at < edge) continue;
    bool outdone = false;
    for (std::size_t j = i; !outdone && j-- > 0 && here.at - found_[j].at < limits_.min;)
      outdone = found_[j].stronger_than(here);
    for (std::size_t j = i + 1;
         !outdone && j < found_.size() && found_[j].at - here.at < limits_.min; ++j)
      outdone = found_[j].stronger_than(here);
    if (outdone) continue;
    even_blocks(start, here.at, limits_.max, out);
    start = here.at;
  }
  even_blocks(start, length_, limits_.max, out);
  return out;
}

ChunkLimits limits_at(int level) {
  if (level <= 0) return {};
  if (level == 1)
    return {.min = 1 << 20,
            .avg = 2 << 20,
            .max = release::kMaxBlock,
            .large = 1 << 20,
            .small = 256 << 10};
  // The average cannot rise much further under the maximum; from here fewer entries
  // get blocks of their own (at first those of a whole largest block) and smaller
  // entries share larger blocks.
  return {.min = 1 << 20,
          .avg = 2 << 20,
          .max = release::kMaxBlock,
          .large = release::kMaxBlock << (2 * (level - 2)),
          .small = std::uint64_t{1 << 20} << std::min(level - 2, 1)};
}

Result<ZipLayout> zip_layout(std::string_view archive, const ChunkLimits& limits) {
  KV_TRY(auto zip, install::zip::Archive::open_memory(archive));
  std::vector<std::size_t> order(zip.entries().size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) { return zip.entries()[i].local_offset; });

  ZipLayout layout;
  std::optional<std::uint64_t> run;  // where the current block of smaller entries began
  std::uint64_t run_end = 0;
  auto close_run = [&] {
    if (run) layout.whole.emplace_back(*run, run_end);
    run.reset();
  };
  for (std::size_t index : order) {
    const auto& entry = zip.entries()[index];
    KV_TRY(std::uint64_t data, zip.open_entry(index));
    const std::uint64_t end = data + entry.compressed_size;
    if (entry.compressed_size >= limits.large) {
      close_run();
      layout.forced.insert(layout.forced.end(), {entry.local_offset, data, end});
      if (entry.method != 8) continue;
      std::vector<std::uint64_t> points;
      restarts(archive.substr(data, entry.compressed_size), data, points);
      if (points.empty()) continue;
      for (std::uint64_t from = data; std::uint64_t point : points) {
        layout.whole.emplace_back(from, point);
        from = point;
      }
      layout.whole.emplace_back(points.back(), end);
      layout.forced.insert(layout.forced.end(), points.begin(), points.end());
      continue;
    }
    const std::uint64_t span = end - entry.local_offset;
    if (!run || entry.local_offset != run_end || end - *run > limits.max ||
        starts_small_block(entry.raw_name, span, limits.small)) {
      close_run();
      run = entry.local_offset;
      layout.forced.push_back(entry.local_offset);
    }
    run_end = end;
  }
  close_run();
  layout.forced.push_back(zip.directory_start());
  std::erase_if(layout.forced, [&](std::uint64_t at) { return at == 0 || at >= archive.size(); });
  std::ranges::sort(layout.forced);
  layout.forced.erase(std::unique(layout.forced.begin(), layout.forced.end()), layout.forced.end());
  std::ranges::sort(layout.whole);
  return layout;
}

std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits) {
  std::vector<std::uint64_t> blocks;
  blocks.reserve(bytes.size() / limits.avg + layout.forced.size() + 1);
  auto whole = layout.whole.begin();
  auto segment = [&](std::uint64_t from, std::uint64_t to) {
    while (whole != layout.whole.end() && whole->second <= from) ++whole;
    bool inside = whole != layout.whole.end() && whole->first <= from && to <= whole->second;
    cut_segment(bytes, from, to, inside, limits, blocks);
  };
  std::uint64_t from = 0;
  for (std::uint64_t to : layout.forced) {
    segment(from, to);
    from = to;
  }
  if (from < bytes.size() || bytes.empty()) segment(from, bytes.size());
  std::erase(blocks, 0);
  return blocks;
}

Result<std::vector<std::uint64_t>> archive_blocks(std::string_view archive) {
  for (int level = 0; level <= kMaxLevel; ++level) {
    ChunkLimits limits = limits_at(level);
    KV_TRY(ZipLayout layout, zip_layout(archive, limits));
    auto blocks = content_cuts(archive, layout, limits);
    if (listed_bytes(blocks) + kManifestFrame <= kManifestBudget) return blocks;
  }
  return fail(Error::plain("the archive has more entries than a manifest of " +
                           std::to_string(kManifestBudget >> 20) + " MiB can list blocks for"));
}

Result<std::vector<std::uint64_t>> appended_blocks(std::string_view archive, std::uint64_t from,
                                                   std::uint64_t listed) {
  if (from >= archive.size()) return fail(Error::plain("nothing was appended to cut"));
  const std::string_view appended = archive.substr(from);
  for (int level = 0; level <= kMaxLevel; ++level) {
    ChunkLimits limits = limits_at(level);
    KV_TRY(ZipLayout whole, zip_layout(archive, limits));
    // The layout's cuts within the appended bytes, counted from their start; the
    // earlier entries' cuts lie in blocks already made.
    ZipLayout layout;
    for (std::uint64_t at : whole.forced)
      if (at > from) layout.forced.push_back(at - from);
    for (auto [first, end] : whole.whole)
      if (first >= from) layout.whole.emplace_back(first - from, end - from);
    auto blocks = content_cuts(appended, layout, limits);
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
  // {"size":N,"hash":"<64 digits>"} and a comma between two.
  constexpr std::uint64_t kFixed = std::string_view(R"({"size":,"hash":""})").size() + 64;
  std::uint64_t total = blocks.empty() ? 0 : blocks.size() - 1;
  for (std::uint64_t size : blocks) total += kFixed + digits(size);
  return total;
}

}  // namespace kv::publish
