#pragma once
// Which release the partial download belongs to. Its signed manifest is kept beside it
// ("download.json"), so that when the offer changes while a download waits (a hotfix
// published during a pause), the blocks already verified are not thrown away: the old
// partial is set aside and serves the new download by digest, like the previous
// build's archive, until the new download is whole.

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

}  // namespace kv
