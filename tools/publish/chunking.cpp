#include "publish/chunking.hpp"

#include <algorithm>
#include <array>
#include <bit>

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

struct Masks {
  std::uint64_t strict;  // before the average: harder to cut
  std::uint64_t loose;   // after it: easier, so few blocks run to the maximum
};

// Normalised chunking, level 2: two bits more and two bits fewer than log2(avg).
Masks masks_for(std::uint64_t avg) {
  int bits = std::bit_width(avg) - 1;
  return {top_bits(bits + 2), top_bits(bits - 2)};
}

// kGear[b] << 1, so that two steps of the hash can be taken from the same value.
constexpr std::array<std::uint64_t, 256> shifted(const std::array<std::uint64_t, 256>& table) {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = table[i] << 1;
  return out;
}
constexpr std::array<std::uint64_t, 256> kGearShifted = shifted(kGear);

// Rolls the hash over data[i, end) and returns the first position after which
// (fp & mask) == 0, or `end`. Two bytes per round, both hash values computed from the
// one before them ((fp << 2) + (gear[a] << 1) + gear[b] is the second step), so the
// two checks do not wait on each other; the cuts are those of the byte-wise loop.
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
  return end;
}

// The length of the next block of `data` (n bytes): FastCDC with cut-point skipping
// (nothing is hashed in the first `min` bytes, a block is never shorter).
std::uint64_t next_cut(const unsigned char* data, std::uint64_t n, const ChunkLimits& limits,
                       const Masks& masks) {
  if (n <= limits.min) return n;
  const std::uint64_t limit = std::min(n, limits.max);
  const std::uint64_t normal = std::min(limits.avg, limit);
  std::uint64_t fp = 0;
  std::uint64_t cut = scan(data, limits.min, normal, masks.strict, fp);
  if (cut < normal) return cut;
  return scan(data, normal, limit, masks.loose, fp);
}

// Among smaller entries a cut moves forward to the next local header, or back to the
// last one that keeps the block within the maximum; with neither it stays.
std::uint64_t snap(std::uint64_t start, std::uint64_t cut, std::uint64_t end,
                   const std::vector<std::uint64_t>& candidates, const ChunkLimits& limits) {
  auto next = std::lower_bound(candidates.begin(), candidates.end(), cut);
  std::uint64_t forward = next == candidates.end() || *next > end ? end : *next;
  if (forward - start <= limits.max) return forward;
  auto back = std::upper_bound(candidates.begin(), candidates.end(), start + limits.max);
  if (back != candidates.begin() && *std::prev(back) >= start + limits.min) return *std::prev(back);
  return cut;
}

void cut_segment(std::string_view bytes, std::uint64_t from, std::uint64_t to,
                 const std::vector<std::uint64_t>& candidates, const ChunkLimits& limits,
                 const Masks& masks, std::vector<std::uint64_t>& out) {
  auto first = std::lower_bound(candidates.begin(), candidates.end(), from);
  bool among_small_entries = first != candidates.end() && *first < to;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::uint64_t start = from; start < to;) {
    std::uint64_t cut = start + next_cut(data + start, to - start, limits, masks);
    if (among_small_entries && cut < to) cut = snap(start, cut, to, candidates, limits);
    out.push_back(cut - start);
    start = cut;
  }
}

std::uint64_t digits(std::uint64_t value) {
  std::uint64_t count = 1;
  while (value >= 10) value /= 10, ++count;
  return count;
}

// What the rest of a manifest takes besides its block list, with room to spare.
constexpr std::uint64_t kManifestFrame = 1024;

}  // namespace

ChunkLimits limits_at(int level) {
  if (level <= 0) return {};
  if (level == 1) return {.min = 512 << 10, .avg = 2 << 20, .max = 4 << 20, .large = 1 << 20};
  // The average cannot rise much further under the 4 MiB maximum; from here fewer
  // entries get blocks of their own.
  return {.min = 1 << 20,
          .avg = 2 << 20,
          .max = 4 << 20,
          .large = std::uint64_t{4 << 20} << (2 * (level - 2))};
}

Result<ZipLayout> zip_layout(std::string_view archive, std::uint64_t large) {
  KV_TRY(auto zip, install::zip::Archive::open_memory(archive));
  ZipLayout layout;
  for (std::size_t index = 0; index < zip.entries().size(); ++index) {
    const auto& entry = zip.entries()[index];
    KV_TRY(std::uint64_t data, zip.open_entry(index));
    if (entry.compressed_size >= large) {
      layout.forced.insert(layout.forced.end(),
                           {entry.local_offset, data, data + entry.compressed_size});
    } else {
      layout.candidates.push_back(entry.local_offset);
    }
  }
  layout.forced.push_back(zip.directory_start());
  for (auto* points : {&layout.forced, &layout.candidates}) {
    std::erase_if(*points, [&](std::uint64_t at) { return at == 0 || at >= archive.size(); });
    std::ranges::sort(*points);
    points->erase(std::unique(points->begin(), points->end()), points->end());
  }
  return layout;
}

std::vector<std::uint64_t> content_cuts(std::string_view bytes, const ZipLayout& layout,
                                        const ChunkLimits& limits) {
  std::vector<std::uint64_t> blocks;
  blocks.reserve(bytes.size() / limits.avg + layout.forced.size() + 1);
  const Masks masks = masks_for(limits.avg);
  std::uint64_t from = 0;
  for (std::uint64_t to : layout.forced) {
    cut_segment(bytes, from, to, layout.candidates, limits, masks, blocks);
    from = to;
  }
  cut_segment(bytes, from, bytes.size(), layout.candidates, limits, masks, blocks);
  return blocks;
}

Result<std::vector<std::uint64_t>> archive_blocks(std::string_view archive) {
  for (int level = 0; level <= kMaxLevel; ++level) {
    ChunkLimits limits = limits_at(level);
    KV_TRY(ZipLayout layout, zip_layout(archive, limits.large));
    auto blocks = content_cuts(archive, layout, limits);
    if (listed_bytes(blocks) + kManifestFrame <= kManifestBudget) return blocks;
  }
  return fail(Error::plain("the archive has more entries than a manifest of " +
                           std::to_string(kManifestBudget >> 20) + " MiB can list blocks for"));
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
