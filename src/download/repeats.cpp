#include "download/repeats.hpp"

#include <algorithm>
#include <tuple>

namespace kv::download {

Repeats::Repeats(const std::vector<release::Chunk>& chunks) {
  struct Entry {
    release::DigestBytes digest;
    std::size_t index;
    std::uint64_t offset;
  };
  std::vector<Entry> entries;
  entries.reserve(chunks.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); offset += chunks[i].size, ++i) {
    // A text that is no digest never verifies, so its blocks are never copied.
    if (const auto* bytes = chunks[i].hash.bytes()) entries.push_back({*bytes, i, offset});
  }
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    return std::tie(a.digest, a.index) < std::tie(b.digest, b.index);
  });
  // Each group of equal digests is in list order, so its first entry is the first place
  // in the archive.
  for (std::size_t at = 1, group = 0; at < entries.size(); ++at) {
    if (entries[at].digest != entries[group].digest) {
      group = at;
      continue;
    }
    if (first_.empty()) first_.assign(chunks.size(), kNone);
    first_[entries[at].index] = entries[group].offset;
  }
}

}  // namespace kv::download
