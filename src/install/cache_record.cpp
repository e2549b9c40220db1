#include "install/cache_record.hpp"

#include <fcntl.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json_nesting.hpp"
#include "install/records.hpp"
#include "platform/files.hpp"

namespace kv::install {
namespace {

using json = nlohmann::json;

// A record is a few hundred bytes; anything much longer is not one of ours.
constexpr std::uint64_t kMostRecordBytes = 4096;
constexpr std::chrono::milliseconds kMostWait{20};

std::string words_text(const std::array<std::uint32_t, 8>& words) {
  std::string bytes;
  for (std::uint32_t word : words)
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((word >> shift) & 0xFF);
  return release::to_hex(bytes);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lowercase hexadecimal back into bytes.
std::optional<std::string> bytes_of(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]), low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::optional<std::array<std::uint32_t, 8>> words_of(const std::string& text) {
  auto bytes = bytes_of(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < 32; ++i)
    words[i / 4] = words[i / 4] << 8 | static_cast<unsigned char>((*bytes)[i]);
  return words;
}

}  // namespace

std::string cache_document(const CacheRecord& record) {
  json document{{"inode", record.stamp.inode},
                {"seconds", record.stamp.changed_seconds},
                {"nanoseconds", record.stamp.changed_nanoseconds},
                {"size", record.size},
                {"hash", record.hash},
                {"length", record.digest.length},
                {"state", words_text(record.digest.words)},
                {"tail", release::to_hex(record.digest.tail)}};
  return document.dump();
}

std::optional<CacheRecord> read_cache_record(const std::filesystem::path& path) {
  auto text = platform::read_file(path, kMostRecordBytes, platform::FinalLink::refused);
  if (!text) return std::nullopt;
  auto document = parse_json(*text);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  for (const char* key : {"inode", "size", "length"})
    if (!document.value(key, json()).is_number_unsigned()) return std::nullopt;
  for (const char* key : {"seconds", "nanoseconds"})
    if (!document.value(key, json()).is_number_integer()) return std::nullopt;
  for (const char* key : {"hash", "state", "tail"})
    if (!document.value(key, json()).is_string()) return std::nullopt;
  auto words = words_of(document["state"].get<std::string>());
  auto tail = bytes_of(document["tail"].get<std::string>());
  if (!words || !tail) return std::nullopt;
  CacheRecord record{
      .stamp = {document["inode"].get<std::uint64_t>(), document["seconds"].get<std::int64_t>(),
                document["nanoseconds"].get<std::int64_t>()},
      .size = document["size"].get<std::uint64_t>(),
      .hash = document["hash"].get<std::string>(),
      .digest = {document["length"].get<std::uint64_t>(), *words, std::move(*tail)}};
  // A state that cannot be one, or one that is not after the archive's last byte.
  if (record.digest.length != record.size || !release::Hasher::resumed(record.digest))
    return std::nullopt;
  return record;
}

bool describes(const CacheRecord& record, const platform::Descriptor& archive,
               const release::Release& release) {
  auto stamp = platform::stamp_of(archive.get());
  auto length = archive.length();
  return stamp && length && *stamp == record.stamp && *length == record.size &&
         record.size == release.size && record.hash == release.hash;
}

Result<void> write_cache_record(const std::filesystem::path& folder,
                                const release::Release& release, const release::HashState& digest) {
  KV_TRY(platform::Descriptor archive,
         platform::open_regular(folder / kCachedArchive, platform::FinalLink::refused));
  KV_TRY(platform::FileStamp stamp, platform::stamp_of(archive.get()));
  platform::wait_until_settled(stamp, kMostWait);
  if (!platform::settled(stamp, platform::change_clock())) return {};
  CacheRecord record{.stamp = stamp, .size = release.size, .hash = release.hash, .digest = digest};
  const auto path = folder / kCacheRecord;
  KV_TRY(auto file,
         platform::Descriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  return file.write_all(cache_document(record), "write " + path.string());
}

}  // namespace kv::install
