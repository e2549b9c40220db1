#pragma once
// What every pass of the block download works from, shared by its stages: the job, where
// a pass begins, the index of blocks to take from other archives, and the arena's size.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "download/blocks.hpp"
#include "download/line.hpp"
#include "download/repeats.hpp"
#include "download/source.hpp"
#include "platform/descriptor.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::download {

// Bytes of blocks in flight between the stages. Six blocks let the fill, check and
// digest stages each hold one with one more in reserve for each; small blocks get at
// least 4 MiB, so the stages still work in long stretches between hand-overs; and
// three of the largest blocks a manifest may list (4 MiB) are the most there is.
constexpr std::size_t kArenaBlocks = 6;
constexpr std::size_t kArenaFloor = 4 << 20;
constexpr std::size_t kArenaBudget = 12 << 20;
// With several connections, each needs room for the piece it fetches and for one it has
// finished while an older piece is still coming: two pieces per connection, within
// 32 MiB whatever the number of connections, so the whole download stays within 64 MiB
// (measured: 28 MiB besides the arena with eight connections).
constexpr std::size_t kSpreadBudget = 32 << 20;

// Where an archive to take blocks from holds a block: which one, at what offset.
struct Location {
  std::uint32_t source = 0;  // index into the job's sources
  std::uint64_t offset = 0;
};

// Digest → where that block sits in the archives to take blocks from (its last
// occurrence, in the last archive listing it), held compactly: a manifest near its size
// limit lists some 44,000 blocks. Digest texts that are not digests of anything (kept as
// written) sit in a map of their own.
class ReuseIndex {
 public:
  explicit ReuseIndex(std::span<const Previous> sources) {
    for (std::uint32_t source = 0; source < sources.size(); ++source) {
      std::uint64_t offset = 0;
      for (const auto& chunk : sources[source].release.chunks) {
        if (const auto* bytes = chunk.hash.bytes())
          entries_.push_back({*bytes, {source, offset}});
        else
          others_[chunk.hash.text()] = {source, offset};
        offset += chunk.size;
      }
    }
    // Sorted by digest, equal digests in list order (stable); then only the last of
    // each stays. Sorting in place: no second copy of the index, even for a moment.
    std::ranges::stable_sort(entries_,
                             [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
    auto last = std::unique(entries_.rbegin(), entries_.rend(),
                            [](const Entry& a, const Entry& b) { return a.digest == b.digest; });
    entries_.erase(entries_.begin(), last.base());
    entries_.shrink_to_fit();
  }

  std::optional<Location> find(const release::Digest& digest) const {
    if (const auto* bytes = digest.bytes()) {
      auto found = std::ranges::lower_bound(entries_, *bytes, {}, &Entry::digest);
      if (found == entries_.end() || found->digest != *bytes) return std::nullopt;
      return found->at;
    }
    auto found = others_.find(digest.text());
    if (found == others_.end()) return std::nullopt;
    return found->second;
  }
  bool contains(const release::Digest& digest) const { return find(digest).has_value(); }

 private:
  struct Entry {
    release::DigestBytes digest;
    Location at;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, Location> others_;
};

inline std::string_view bytes_of(std::span<const char> buffer) {
  return {buffer.data(), buffer.size()};
}

// What every pass over the blocks works from; all of it outlives the stage threads.
struct Job {
  const Source& source;
  const release::Release& release;
  const std::filesystem::path& partial;
  const platform::Descriptor& file;
  std::span<const Previous> sources;  // archives to take unchanged blocks from
  const ReuseIndex& reuse;
  const Repeats& repeats;
  VerifiedCount* verified = nullptr;  // fetched bytes checked so far, for the player's speed

  // Whether block `i` may come from somewhere else than the source, so a run of blocks
  // to fetch ends before it.
  bool elsewhere(std::size_t i) const {
    return reuse.contains(release.chunks[i].hash) || repeats.earlier(i).has_value();
  }
};

// Where a pass begins, and what the one before it found out there.
struct Resume {
  std::size_t first = 0;    // block index
  std::uint64_t start = 0;  // its archive offset
  // The first block's bytes did not verify when taken from this origin last time, so
  // this pass takes it from a later one: the previous build, then the source.
  std::optional<Origin> missed;
};

// Whether `file` holds exactly buffer.size() bytes at `offset`, now in the buffer.
inline bool read_whole(const platform::Descriptor& file, std::uint64_t offset,
                       std::span<char> buffer) {
  auto count = file.read_at(offset, buffer);
  return count && *count == buffer.size();
}

inline std::uint64_t largest_block(const release::Release& release) {
  std::uint64_t largest = 0;
  for (const auto& chunk : release.chunks) largest = std::max(largest, chunk.size);
  return largest;
}

// Never less than the largest block, never more than the archive needs.
inline std::size_t within_archive(const release::Release& release, std::uint64_t wanted) {
  return static_cast<std::size_t>(std::max(largest_block(release), std::min(wanted, release.size)));
}

inline std::uint64_t one_stream_bytes(const release::Release& release) {
  return std::clamp<std::uint64_t>(kArenaBlocks * largest_block(release), kArenaFloor,
                                   kArenaBudget);
}

// The arena for a download on one stream.
inline std::size_t one_stream_arena(const release::Release& release) {
  return within_archive(release, one_stream_bytes(release));
}

inline std::size_t arena_size(const release::Release& release, const Source& source) {
  std::uint64_t wanted = one_stream_bytes(release);
  if (source.connections() > 1) {
    const std::uint64_t pieces =
        2 * source.connections() * (source.piece_bytes() + largest_block(release));
    wanted = std::clamp<std::uint64_t>(pieces, wanted, kSpreadBudget);
  }
  return within_archive(release, wanted);
}

}  // namespace kv::download
