#pragma once
// Blocks that a release lists more than once (the same digest at several places, such
// as runs of zeros or files stored twice): each is fetched once, at its first place,
// and copied from there to the others.

#include <cstdint>
#include <optional>
#include <vector>

#include "release/manifest.hpp"

namespace kv::download {

class Repeats {
 public:
  explicit Repeats(const std::vector<release::Chunk>& chunks);

  // The archive offset of the first block before block `index` with the same digest.
  std::optional<std::uint64_t> earlier(std::size_t index) const {
    if (index >= first_.size() || first_[index] == kNone) return std::nullopt;
    return first_[index];
  }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  std::vector<std::uint64_t> first_;  // by block; empty when nothing repeats
};

}  // namespace kv::download
