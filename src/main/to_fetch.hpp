#pragma once
// How many bytes a download will still take from the network, told before it starts so
// that time left counts only those: an update that takes most of its blocks from the
// installed build's archive is as short as what it fetches. An estimate: a block on disk
// that fails its check is fetched after all.

#include <cstdint>
#include <span>

#include "release/manifest.hpp"

namespace kv {

// The bytes of `offered`'s blocks after its first `held` (in the partial file already)
// that none of `sources` holds, a digest listed twice counted once.
std::uint64_t bytes_to_fetch(const release::Release& offered, std::size_t held,
                             std::span<const release::Release* const> sources);

}  // namespace kv
