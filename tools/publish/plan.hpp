#pragma once
// What an update from one release to the next costs a player, worked out as the
// launcher's block download will do it: a block whose digest the installed build's
// archive also holds is copied from there, a digest the new release lists more than
// once is fetched at its first place and copied from there to the others, the rest is
// fetched. Each run of consecutive fetched blocks takes at least one range request: a
// long run spread over several connections is asked for in more pieces.

#include <cstdint>
#include <string>

#include "release/manifest.hpp"

namespace kv::publish {

struct UpdatePlan {
  std::uint64_t from = 0, to = 0;  // build numbers
  std::uint64_t blocks = 0;        // of the new release
  std::uint64_t reused_blocks = 0, reused_bytes = 0;
  std::uint64_t repeated_blocks = 0, repeated_bytes = 0;  // copies of a block fetched before
  std::uint64_t fetched_blocks = 0, fetched_bytes = 0;
  std::uint64_t requests = 0;  // the least number of range requests for the fetched blocks
  std::uint64_t size = 0;      // the new archive's size
  // The leading blocks both releases list alike, at the same offsets: the whole previous
  // archive when the new one was appended to it. Where the game folder clones, the
  // download starts from a clone of the installed archive and leaves them unread.
  std::uint64_t in_place_blocks = 0, in_place_bytes = 0;
  bool appended = false;  // the new archive begins with the whole installed one
};

UpdatePlan plan_update(const release::Release& installed, const release::Release& next);

// One paragraph in words, and one JSON object.
std::string describe_plan(const UpdatePlan& plan);
std::string plan_json(const UpdatePlan& plan);

// "1.5 MB", "830 kB", "12 bytes": decimal units, as download sizes are usually given.
std::string readable_bytes(std::uint64_t bytes);

}  // namespace kv::publish
