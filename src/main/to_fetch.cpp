#include "main/to_fetch.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace kv {

std::uint64_t bytes_to_fetch(const release::Release& offered, std::size_t held,
                             std::span<const release::Release* const> sources) {
  // A block whose digest is held anywhere, earlier blocks of this archive included, is
  // copied rather than fetched.
  std::set<std::string> known;
  for (const release::Release* source : sources)
    for (const auto& chunk : source->chunks) known.insert(chunk.hash.text());
  held = std::min(held, offered.chunks.size());
  for (std::size_t i = 0; i < held; ++i) known.insert(offered.chunks[i].hash.text());
  std::uint64_t bytes = 0;
  for (std::size_t i = held; i < offered.chunks.size(); ++i)
    if (known.insert(offered.chunks[i].hash.text()).second) bytes += offered.chunks[i].size;
  return bytes;
}

}  // namespace kv
