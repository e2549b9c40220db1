#pragma once
// What an install knew of the archive it kept as "cache.zip", kept beside it in
// "cache.json": the file's stamp once the verified download had become "cache.zip",
// its size and release digest, and the archive digest's state after its last byte.
// While the stamp is unchanged the file holds exactly those verified bytes, so the next
// update may start from a clone of it without reading it, and its digest goes on from
// that state over the appended bytes alone. A missing, damaged or foreign record only
// means the archive is read and hashed again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/descriptor.hpp"
#include "platform/stamp.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::install {

inline constexpr const char* kCacheRecord = "cache.json";

struct CacheRecord {
  platform::FileStamp stamp;
  std::uint64_t size = 0;
  std::string hash;           // the release's archive digest text
  release::HashState digest;  // after the archive's last byte
  bool operator==(const CacheRecord&) const = default;
};

std::string cache_document(const CacheRecord& record);
// Nothing when the record is missing, no regular file, too long or not one of ours.
std::optional<CacheRecord> read_cache_record(const std::filesystem::path& path);

// Whether `record` describes the open `archive` as `release`'s verified archive, untouched
// since: the same stamp, size and digest.
bool describes(const CacheRecord& record, const platform::Descriptor& archive,
               const release::Release& release);

// Writes the record of the archive `folder`/"cache.zip", just made from `release`'s
// verified download whose digest ended in `digest`, once its stamp is settled (a file
// system that keeps whole seconds would not settle it soon: then there is no record).
// Not flushed: a record lost to a power failure only costs the next update a read.
Result<void> write_cache_record(const std::filesystem::path& folder,
                                const release::Release& release, const release::HashState& digest);

}  // namespace kv::install
