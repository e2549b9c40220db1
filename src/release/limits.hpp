#pragma once
// The bounds of a manifest's values. The launcher refuses what lies outside them and
// the publisher signs nothing that does: one set of numbers for both, so a publisher
// cannot sign what every launcher refuses.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv::release {

inline constexpr std::size_t kMaxDocument = 4'194'304;  // bytes of a manifest document
inline constexpr std::uint64_t kMaxVersion = 99'999'999'999'999;
inline constexpr std::uint64_t kMaxArchive = 68'719'476'736;    // 64 GiB
inline constexpr std::uint64_t kMaxUnpacked = 137'438'953'472;  // 128 GiB
inline constexpr std::uint64_t kMaxBlock = 4'194'304;           // 4 MiB
// The most bytes each language's patch notes may hold.
inline constexpr std::size_t kMaxNotes = 16'384;
// A game archive's name: the prefix, a name of printable ASCII, the suffix.
inline constexpr std::string_view kArchivePrefix = "ZizarovoDevi-";
inline constexpr std::string_view kArchiveSuffix = ".zip";

}  // namespace kv::release
