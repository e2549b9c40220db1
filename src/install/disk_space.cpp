#include "install/disk_space.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <string>

#include "base/messages.hpp"
#include "platform/files.hpp"

namespace kv::install {

std::uint64_t space_needed(std::uint64_t size, std::uint64_t unpacked, std::uint64_t had) {
  return size - std::min(had, size) + unpacked + kDiskReserve;
}

std::uint64_t unpacked_to_write(const release::Release& offered, const release::Release* installed,
                                bool clones) {
  if (!clones || !installed || offered.size == 0) return offered.unpacked;
  std::set<std::string> known;
  for (const auto& chunk : installed->chunks) known.insert(chunk.hash.text());
  std::uint64_t fresh = 0;
  for (const auto& chunk : offered.chunks)
    if (!known.contains(chunk.hash.text())) fresh += chunk.size;
  // In floating point: the product of two sizes can pass 64 bits; one byte more
  // covers its rounding.
  long double share = static_cast<long double>(offered.unpacked) *
                      static_cast<long double>(std::min(fresh, offered.size)) /
                      static_cast<long double>(offered.size);
  return std::min(offered.unpacked, static_cast<std::uint64_t>(std::ceil(share)) + 1);
}

std::uint64_t megabytes_rounded_up(std::uint64_t bytes) {
  return bytes / kMegabyte + (bytes % kMegabyte != 0);
}

Notice space_notice(std::uint64_t need) {
  return Notice::format(msg::not_enough_space, std::to_string(megabytes_rounded_up(need)));
}

Error told_as_space(Error error, std::uint64_t need) {
  if (error.code() != ENOSPC && error.code() != EDQUOT) return error;
  return std::move(error).with(space_notice(need));
}

Result<void> require_space(const std::filesystem::path& folder, std::uint64_t need) {
  KV_TRY(std::uint64_t available, platform::free_space(folder));
  if (available < need) return fail(Error::refused(space_notice(need)));
  return {};
}

}  // namespace kv::install
