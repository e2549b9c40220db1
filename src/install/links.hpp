#pragma once
// The checks that keep an unpack inside its destination, judged on the names as the
// target file system compares them (install/names). Before anything is written we
// refuse every archive in which
// - an entry lies at or below the path of a link entry (it would be written through
//   the link, or replace it),
// - a link's target is empty or absolute, or climbs out of the destination with
//   "..", followed as the system will follow it (through the archive's other links),
//   or does not resolve within kMaxLinkHops links (a loop, or a longer chain): such a
//   link is good for nothing but making whoever follows it walk in circles,
// - an entry is a device, a FIFO or a socket.

#include <cstdint>

#include "base/error.hpp"
#include "install/zip.hpp"

namespace kv::install {

// The longest link target an archive may give: the system follows none longer.
inline constexpr std::uint64_t kMaxLinkTarget = 4096;
// The most links one path may pass through before it counts as a loop, as the system
// itself judges (Linux's limit).
inline constexpr int kMaxLinkHops = 40;

// Fails with "Invalid path in ZIP" for any such entry. Reads the targets of link
// entries (a link's target is its data, a few bytes).
Result<void> check_links(zip::Archive& archive);

}  // namespace kv::install
