// Finding and reading the central directory: the end record, the ZIP64 end record
// through its locator, and every directory entry with its ZIP64 extra field.
// Records that contradict each other are refused rather than guessed at, because
// another unpacker (a player's, a mirror's check) might resolve them differently.
#include <algorithm>
#include <limits>
#include <string>

#include "install/zip.hpp"
#include "install/zip_fields.hpp"

namespace kv::install::zip {
namespace {

using detail::Fields;
using detail::malformed;

constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t ends_at = 0;  // where the end records begin: the directory must end there
};

Result<std::string> read_bytes(Source& source, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  KV_CHECK(source.read_at(offset, bytes));
  return bytes;
}

// The end record sits at the very end, followed only by its comment. Scanning back
// from the end, the first signature whose comment length reaches exactly to the end
// of the file is the record; a signature inside a comment cannot satisfy that.
Result<std::uint64_t> find_end_record(Source& source) {
  if (source.size() < kEndSize) return fail(malformed("no end of central directory record"));
  std::size_t tail_length =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), kEndSize + kMaxComment));
  std::uint64_t tail_start = source.size() - tail_length;
  KV_TRY(std::string tail, read_bytes(source, tail_start, tail_length));
  for (std::size_t pos = tail_length - kEndSize + 1; pos-- > 0;) {
    if (detail::u32_at(tail, pos) != detail::kEndSignature) continue;
    std::size_t comment = Fields(std::string_view(tail).substr(pos + 20, 2)).u16();
    if (pos + kEndSize + comment == tail_length) return tail_start + pos;
  }
  return fail(malformed("no end of central directory record"));
}

Result<void> refuse_multi_disk(bool single) {
  if (!single) return fail(Error::plain("multi-disk ZIP archives are not supported"));
  return {};
}

// A classic field that is not saturated must agree with its ZIP64 counterpart.
Result<void> agree(std::uint64_t classic, std::uint64_t saturated, std::uint64_t zip64,
                   const char* what) {
  if (classic != saturated && classic != zip64)
    return fail(
        malformed(std::string("ZIP64 end record contradicts the end record (") + what + ")"));
  return {};
}

Result<Directory> read_zip64_end(Source& source, std::uint64_t locator_at, const Directory& classic,
                                 std::uint32_t classic_disk, std::uint32_t classic_cd_disk,
                                 std::uint64_t classic_disk_entries) {
  KV_TRY(std::string locator, read_bytes(source, locator_at, kLocatorSize));
  Fields loc(locator);
  loc.skip(4);
  std::uint32_t end_disk = loc.u32();
  std::uint64_t end_at = loc.u64();
  std::uint32_t disks = loc.u32();
  KV_CHECK(refuse_multi_disk(end_disk == 0 && disks <= 1));
  if (end_at > locator_at || locator_at - end_at < kZip64EndSize)
    return fail(malformed("ZIP64 end record out of place"));
  KV_TRY(std::string record, read_bytes(source, end_at, kZip64EndSize));
  Fields end(record);
  if (end.u32() != detail::kZip64EndSignature)
    return fail(malformed("no ZIP64 end record where the locator points"));
  std::uint64_t record_size = end.u64();
  if (record_size != locator_at - end_at - 12)
    return fail(malformed("ZIP64 end record size does not reach the locator"));
  end.skip(4);  // versions
  std::uint32_t disk = end.u32();
  std::uint32_t cd_disk = end.u32();
  std::uint64_t disk_entries = end.u64();
  Directory zip64{.entries = end.u64(), .size = end.u64(), .offset = end.u64(), .ends_at = end_at};
  KV_CHECK(refuse_multi_disk(disk == 0 && cd_disk == 0 && disk_entries == zip64.entries));
  KV_CHECK(agree(classic_disk, detail::kMax16, disk, "disk"));
  KV_CHECK(agree(classic_cd_disk, detail::kMax16, cd_disk, "directory disk"));
  KV_CHECK(agree(classic_disk_entries, detail::kMax16, disk_entries, "entries on disk"));
  KV_CHECK(agree(classic.entries, detail::kMax16, zip64.entries, "entries"));
  KV_CHECK(agree(classic.size, detail::kMax32, zip64.size, "directory size"));
  KV_CHECK(agree(classic.offset, detail::kMax32, zip64.offset, "directory offset"));
  return zip64;
}

Result<Directory> read_end_records(Source& source) {
  KV_TRY(std::uint64_t end_at, find_end_record(source));
  KV_TRY(std::string record, read_bytes(source, end_at, kEndSize));
  Fields end(record);
  end.skip(4);
  std::uint16_t disk = end.u16();
  std::uint16_t cd_disk = end.u16();
  std::uint16_t disk_entries = end.u16();
  Directory classic{
      .entries = end.u16(), .size = end.u32(), .offset = end.u32(), .ends_at = end_at};

  bool has_locator = false;
  if (end_at >= kLocatorSize) {
    KV_TRY(std::string signature, read_bytes(source, end_at - kLocatorSize, 4));
    has_locator = detail::u32_at(signature, 0) == detail::kZip64LocatorSignature;
  }
  if (has_locator)
    return read_zip64_end(source, end_at - kLocatorSize, classic, disk, cd_disk, disk_entries);

  bool saturated = disk == detail::kMax16 || cd_disk == detail::kMax16 ||
                   disk_entries == detail::kMax16 || classic.entries == detail::kMax16 ||
                   classic.size == detail::kMax32 || classic.offset == detail::kMax32;
  if (saturated) return fail(malformed("ZIP64 end record locator missing"));
  KV_CHECK(refuse_multi_disk(disk == 0 && cd_disk == 0 && disk_entries == classic.entries));
  return classic;
}

// Applies the ZIP64 extra field: it holds, in this order, exactly those of the
// uncompressed size, compressed size, local header offset and disk number whose
// classic fields are saturated.
Result<void> apply_zip64_extra(Entry& entry, std::string_view extra, std::uint32_t& disk,
                               bool sizes_32, bool csize_32, bool offset_32, bool disk_16) {
  if (!sizes_32 && !csize_32 && !offset_32 && !disk_16) return {};
  auto field = detail::find_extra(extra, detail::kZip64ExtraId);
  std::size_t needed =
      (sizes_32 ? 8 : 0) + (csize_32 ? 8 : 0) + (offset_32 ? 8 : 0) + (disk_16 ? 4 : 0);
  if (!field || field->size() < needed)
    return fail(malformed("ZIP64 extra field missing or short for " + entry.name));
  Fields values(*field);
  if (sizes_32) entry.uncompressed_size = values.u64();
  if (csize_32) entry.compressed_size = values.u64();
  if (offset_32) entry.local_offset = values.u64();
  if (disk_16) disk = values.u32();
  return {};
}

Result<std::string> decoded_name(const std::string& raw, bool utf8) {
  if (!utf8) return decode_cp437(raw);
  if (!valid_utf8(raw)) return fail(malformed("entry name flagged UTF-8 is not valid UTF-8"));
  return raw;
}

// Reads one directory entry at `offset`; returns the offset just past it.
Result<std::uint64_t> read_entry(Source& source, std::uint64_t offset, Entry& entry) {
  KV_TRY(std::string fixed, read_bytes(source, offset, kCentralSize));
  Fields header(fixed);
  if (header.u32() != detail::kCentralSignature)
    return fail(malformed("central directory entry signature"));
  entry.made_by = header.u16();
  header.skip(2);  // version needed
  entry.flags = header.u16();
  entry.method = header.u16();
  entry.dos_time = header.u16();
  entry.dos_date = header.u16();
  entry.crc = header.u32();
  entry.compressed_size = header.u32();
  entry.uncompressed_size = header.u32();
  std::size_t name_length = header.u16();
  std::size_t extra_length = header.u16();
  std::size_t comment_length = header.u16();
  std::uint32_t disk = header.u16();
  header.skip(2);  // internal attributes
  entry.external_attributes = header.u32();
  entry.local_offset = header.u32();

  KV_TRY(entry.raw_name, read_bytes(source, offset + kCentralSize, name_length));
  KV_TRY(entry.name, decoded_name(entry.raw_name, entry.utf8()));
  KV_TRY(entry.extra, read_bytes(source, offset + kCentralSize + name_length, extra_length));
  KV_CHECK(apply_zip64_extra(entry, entry.extra, disk, entry.uncompressed_size == detail::kMax32,
                             entry.compressed_size == detail::kMax32,
                             entry.local_offset == detail::kMax32, disk == detail::kMax16));
  KV_CHECK(refuse_multi_disk(disk == 0));
  return offset + kCentralSize + name_length + extra_length + comment_length;
}

}  // namespace

Result<Archive> Archive::open(std::unique_ptr<Source> source) {
  KV_TRY(Directory directory, read_end_records(*source));
  // Offsets are taken as they stand: an archive with bytes before it whose offsets
  // were not adjusted has its directory elsewhere than the end record says.
  if (directory.offset > directory.ends_at ||
      directory.size != directory.ends_at - directory.offset)
    return fail(malformed("central directory is not where the end record says"));
  if (directory.entries > directory.size / kCentralSize)
    return fail(malformed("more entries announced than the central directory can hold"));

  std::vector<Entry> entries(static_cast<std::size_t>(directory.entries));
  std::uint64_t offset = directory.offset;
  for (Entry& entry : entries) {
    if (offset >= directory.ends_at)
      return fail(malformed("central directory shorter than its entries"));
    KV_TRY(offset, read_entry(*source, offset, entry));
    if (offset > directory.ends_at)
      return fail(malformed("central directory entry overruns the directory"));
    if (entry.local_offset >= directory.offset)
      return fail(malformed("local header of " + entry.name + " lies past the entry data"));
  }
  if (offset != directory.ends_at)
    return fail(malformed("central directory longer than its entries"));
  return Archive(std::move(source), std::move(entries), directory.offset);
}

std::optional<std::uint64_t> announced_size(const std::vector<Entry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (entry.data_descriptor()) return std::nullopt;
    if (entry.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - total)
      return std::nullopt;
    total += entry.uncompressed_size;
  }
  return total;
}

}  // namespace kv::install::zip
