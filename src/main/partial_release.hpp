#pragma once
// Which release the partial download belongs to. Its signed manifest is kept beside it
// ("download.json"), so that when the offer changes while a download waits (a hotfix
// published during a pause), the blocks already verified are not thrown away: the old
// partial is set aside and serves the new download by digest, like the previous
// build's archive, until the new download is whole.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "install/records.hpp"
#include "release/manifest.hpp"

namespace kv {

// Before downloading `offer` into the partial download: a partial of another release
// (as its kept manifest proves) is set aside with its manifest as the superseded
// download, replacing one set aside before; then `offer` is recorded as the partial's
// release. A partial without a manifest stays as it is (its blocks count where they sit).
// Under the launcher lock; best effort: a failure only costs blocks to fetch again.
void supersede_other_release(const install::Install& install, const release::Signed& offer);

// The release of the superseded download, when one is set aside and its manifest verifies.
std::optional<release::Signed> superseded_release(const install::Install& install);

// Removes the superseded download and its manifest.
void drop_superseded(const install::Install& install);

// What "download.partial" holds of its release: the bytes of its blocks written whole,
// by the manifest kept beside it (download::bytes_written_whole). Blocks are written in
// any order, so its length also counts the holes between them. A partial without a
// verified manifest counts every byte it holds written; none at all is 0.
std::uint64_t partial_held(const install::Install& install);

// The bytes of `release`'s blocks that "download.partial" holds written whole: for a
// caller that already has the partial's release in hand, without reading its manifest.
std::uint64_t partial_held(const install::Install& install, const release::Release& release);

// What of the first `size` bytes of the file at `partial` already takes room on disk:
// its written stretches (platform::data_bytes). The holes between blocks written out of
// order still need room once their blocks arrive. 0 when there is no such file.
std::uint64_t partial_allocated(const std::filesystem::path& partial, std::uint64_t size);

}  // namespace kv
